/*
 * Switches the system's idle sleep off and on again, from the main thread only. An Awake ties the
 * switch to its own life: building it sends true, destroying it sends false. No holders are
 * counted here, and both ends are logged.
 */
#include "platform/awake.h"

#include "core/log.h"
#include "platform/keep_awake.h"
#include "platform/main_thread.h"

namespace varnel::awake {

namespace {

// The texts of the keep-awake guard.
constexpr const char* kOffMainThread = "veille de l'écran : hors du fil principal";
constexpr const char* kKeptOn = "écran gardé allumé pendant le stream";
constexpr const char* kSleepAllowed = "veille de l'écran de nouveau permise";

std::shared_ptr<spdlog::logger> log() { return core::logger("awake"); }

}  // namespace

void set(bool disabled) {
  if (!platform::on_main_thread()) {
    log()->warn(kOffMainThread);
    return;
  }
  platform::set_idle_sleep_disabled(disabled);
}

Awake::Awake() {
  log()->info(kKeptOn);
  set(true);
}

Awake::~Awake() {
  log()->info(kSleepAllowed);
  set(false);
}

}  // namespace varnel::awake
