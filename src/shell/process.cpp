/*
 * Brings the process up to a ready event loop, and ends it by writing out pending state before an
 * exit that skips normal teardown.
 */
#include "shell/process.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "core/clock.h"
#include "core/log.h"
#include "macros/model.h"
#include "macros/sync.h"
#include "platform/process.h"

namespace varnel::shell {

std::unique_ptr<platform::EventLoop> start_process() {
  platform::ignore_broken_pipes();
  core::start_process_clock();
  core::init_logging();
  auto loop = platform::create_event_loop();
  if (!loop) {
    std::fprintf(stderr, "%s\n", loop.error().one_line().c_str());
    return nullptr;
  }
  return std::move(*loop);
}

void end_process(int status) {
  (void)overlay::macros::wait_for_passes(std::chrono::seconds(2));
  overlay::macros::save_before_exit();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  // quick_exit runs neither atexit handlers nor static destructors and need not flush C streams,
  // so buffered output has to go out here.
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace varnel::shell
