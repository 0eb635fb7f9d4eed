// Readings for the statistics report, built by helpers whose arguments
// name the case.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "stream/stats.h"

namespace varnel::client::stats_test {

using C = EventCounter;

// A network reading: byte total, round trip, and the counters named.
inline NetReading net_at(uint64_t bytes, uint64_t rtt_us = 0,
                         std::initializer_list<std::pair<EventCounter, uint64_t>> counts = {}) {
  NetReading r;
  r.rx_bytes = bytes;
  r.rtt_us = rtt_us;
  for (auto [which, n] : counts) r.counts[size_t(which)] = n;
  return r;
}

inline MsWindow samples(std::initializer_list<double> ms) {
  MsWindow w;
  for (double v : ms) w.add(v);
  return w;
}

// A second of display pacing with the tick buckets (none, one, two or
// more pictures) and pictures presented / arrived.
struct PacingCase {
  bool paced = true;
  uint32_t max_fps = 120;
  uint32_t ticks = 0;
  std::array<uint32_t, 3> per_tick{};
  uint32_t presented = 0;
  uint32_t arrived = 0;
  uint32_t replaced = 0;
  uint32_t fallback = 0;
  std::vector<float> refresh_ms;
  std::vector<float> durations_ms;
  std::vector<float> present_gaps_ms;
  std::vector<float> arrival_gaps_ms;

  PacingReading reading() const {
    PacingReading r;
    r.paced = paced;
    r.max_fps = max_fps;
    r.period.ticks = ticks;
    r.period.per_tick = per_tick;
    r.period.presented = presented;
    r.period.decoded = arrived;
    r.period.replaced = replaced;
    r.period.forced = fallback;
    r.period.vsync_ms = refresh_ms;
    r.period.age_ms = durations_ms;
    r.period.present_ms = present_gaps_ms;
    r.period.decode_ms = arrival_gaps_ms;
    return r;
  }
};

// The main thread with its display link, the window focused.
inline StallFacts main_thread_with_link(uint32_t links_made, bool paused, double timestamp_s, double duration_s,
                                        AppState app = AppState::Active,
                                        std::optional<std::string> window = std::string("SDL")) {
  StallFacts f;
  f.on_main_thread = true;
  f.links_made = links_made;
  f.link = pace::LinkFacts{paused, timestamp_s, duration_s};
  f.app = app;
  f.window_class = std::move(window);
  return f;
}

inline StallFacts main_thread_without_link(AppState app, std::optional<std::string> window) {
  StallFacts f;
  f.on_main_thread = true;
  f.app = app;
  f.window_class = std::move(window);
  return f;
}

inline StallFacts off_main_thread() { return StallFacts{}; }

inline AudioReading audio_second(audio::jitter::Counters counters, uint64_t depth, uint64_t target,
                                 uint64_t silence_samples = 0, uint64_t burst_samples = 0) {
  return AudioReading{counters, depth, target, silence_samples, burst_samples};
}

// The lines of a report over `elapsed_s` with no earlier totals.
inline StatsReport report_over(double elapsed_s, const NetReading& before, const NetReading& now,
                               const StatsInputs& inputs) {
  return compose_report(before, now, EventCounts{}, inputs, elapsed_s);
}

}  // namespace varnel::client::stats_test
