/*
 * Judges a step's stored result against the loss and delay limits, and copies it into the report
 * message.
 */
#include "probe/step_result.h"

namespace varnel::probe {

bool passes(const StepResult& result, uint32_t step_ms) {
  // 10,000 µs/s over 300 ms is 3,000 µs; a shrinking delay is negative and passes.
  const double growth_us = static_cast<double>(result.delay_slope_us_per_s) * step_ms / 1000.0;
  return result.loss <= kMaxLoss && growth_us <= kMaxDelayGrowthUs;
}

proto::control::ProbeStep to_message(const StepResult& result) {
  proto::control::ProbeStep step;
  step.set_kbps(result.kbps);
  step.set_recv_kbps(result.recv_kbps);
  step.set_loss(result.loss);
  step.set_delay_slope_us_per_s(result.delay_slope_us_per_s);
  return step;
}

}  // namespace varnel::probe
