// A window of millisecond samples (decode time, capture-to-screen latency):
// frame handling fills it, the statistics report reads the sum, the
// extremes and the count once a second.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>

namespace varnel::client {

struct MsWindow {
  double sum_ms = 0;
  double min_ms = 0;
  double max_ms = 0;
  uint32_t count = 0;

  // The first sample sets minimum and maximum; a NaN never replaces a number.
  void add(double ms) {
    if (count == 0) {
      min_ms = ms;
      max_ms = ms;
    } else {
      min_ms = std::fmin(min_ms, ms);
      max_ms = std::fmax(max_ms, ms);
    }
    sum_ms += ms;
    ++count;
  }
  // The average, none without samples.
  [[nodiscard]] std::optional<double> average() const {
    if (count == 0) return std::nullopt;
    return sum_ms / double(count);
  }
};

}  // namespace varnel::client
