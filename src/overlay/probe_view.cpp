#include "overlay/probe_view.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "overlay/page_texts.h"

namespace varnel::overlay {
namespace {

namespace tx = texts::probe;

// Whole seconds from `from` to `to`; none back in time.
uint64_t seconds_between(std::chrono::system_clock::time_point from, std::chrono::system_clock::time_point to) {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(to - from).count();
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
  if (const auto* result = std::get_if<ProbeView::Result>(&view.state)) {
    if (!result->usable_kbps) return tx::kNoAnswer;
    const uint64_t elapsed = seconds_between(result->built, wall_now);
    std::string age;
    if (elapsed >= 90) age = fmt::format(tx::kAge, (elapsed + 30) / 60);
    return fmt::format(tx::kMeasured, rate(*result->usable_kbps), age);
  }
  const auto& cached = std::get<ProbeView::Cached>(view.state);
  if (!cached.usable_kbps) return tx::kNoAnswer;
  const uint64_t seconds = cached.age_s + seconds_between(cached.built, wall_now);
  const uint64_t minutes = std::max<uint64_t>(1, (seconds + 59) / 60);
  return fmt::format(tx::kRemembered, rate(*cached.usable_kbps), minutes);
}

}  // namespace varnel::overlay
