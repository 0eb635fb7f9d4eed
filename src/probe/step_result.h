// What one step of a bandwidth probe measured, and whether the path carried
// it. The verdict is one function, used both to end a probe at its first
// failed step and by whoever turns the results into a usable rate, so the
// two can never disagree about a step.
#pragma once

#include <cstdint>

#include "proto/control.pb.h"

namespace varnel::probe {

// Limits of a step that passes.
inline constexpr float kMaxLoss = 0.02F;
inline constexpr double kMaxDelayGrowthUs = 5'000.0;

struct StepResult {
  uint32_t kbps = 0;       // the planned rate
  uint32_t recv_kbps = 0;  // what arrived, spread over the step's duration
  float loss = 0.0F;       // 0 to 1
  // Growth of the one-way delay, microseconds per second; positive when a
  // queue builds.
  int32_t delay_slope_us_per_s = 0;

  friend bool operator==(const StepResult&, const StepResult&) = default;
};

// Whether the path carried the step: a loss of at most 2 % and a one-way
// delay that grew by at most 5 ms over the step. Judged on the values as
// stored and reported (the f32 loss, the truncated i32 slope), the growth in
// floating point: a loss of exactly 0.02 passes, and a slope of 16,667 µs/s
// over 300 ms (5,000.1 µs) fails.
[[nodiscard]] bool passes(const StepResult& result, uint32_t step_ms);

// The report's form of a result.
[[nodiscard]] proto::control::ProbeStep to_message(const StepResult& result);

}  // namespace varnel::probe
