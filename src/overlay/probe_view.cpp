#include "overlay/probe_view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "overlay/page_texts.h"
#include "store/host_profile.h"

namespace varnel::overlay {
namespace {

namespace tx = texts::probe;

uint64_t secs_of(std::chrono::system_clock::time_point at) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return s > 0 ? uint64_t(s) : 0;
}

std::string rate(uint32_t kbps) { return fmt::format(tx::kRate, std::lround(kbps / 1000.0)); }

}  // namespace

std::string probe_text(const ProbeView& view, std::chrono::system_clock::time_point wall_now) {
  if (std::holds_alternative<ProbeView::None>(view.state)) return tx::kNone;
  if (const auto* running = std::get_if<ProbeView::Running>(&view.state)) {
    if (running->steps.empty()) return tx::kRunning;
    std::string out = std::string(tx::kRunning) + " ";
    for (size_t i = 0; i < running->steps.size(); ++i) {
      const ProbeView::Step& step = running->steps[i];
      if (i > 0) out += " · ";
      // Running steps are whole Mbit/s, cut down.
      out += fmt::format("{} {}", step.kbps / 1000, step.ok ? "✓" : "✗");
    }
    return out;
  }
  // The age of a measurement, in whole seconds of the wall clock, is
  // reckoned as the host's line reckons the age of the same measurement
  // kept in its profile.
  const uint64_t now = secs_of(wall_now);
  if (const auto* result = std::get_if<ProbeView::Result>(&view.state)) {
    if (!result->usable_kbps) return tx::kNoAnswer;
    const uint64_t measured = secs_of(result->built);
    std::string age;
    if (now >= measured + host_profile::kJustNowSecs)
      age = fmt::format(tx::kAge, host_profile::describe_age(measured, now));
    return fmt::format(tx::kMeasured, rate(*result->usable_kbps), age);
  }
  const auto& cached = std::get<ProbeView::Cached>(view.state);
  if (!cached.usable_kbps) return tx::kNoAnswer;
  return fmt::format(tx::kRemembered, rate(*cached.usable_kbps), host_profile::describe_age(cached.measured_at, now));
}

}  // namespace varnel::overlay
