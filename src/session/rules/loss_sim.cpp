/*
 * Decides datagram by datagram: a random draw may open a burst, which then runs out without
 * further draws, even if the percentage drops to zero meanwhile.
 */
#include "session/rules/loss_sim.h"

#include <chrono>

namespace varnel::client::net_rules {

LossSimSettings& loss_sim_settings() {
  static LossSimSettings settings;
  return settings;
}

LossSim LossSim::from_wall_clock() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  return LossSim(ns > 0 ? static_cast<uint64_t>(ns) : 1);
}

bool LossSim::drop(uint8_t loss_pct, uint8_t burst_len) {
  if (burst_left_ == 0) {
    if (loss_pct == 0) return false;
    const uint8_t burst = burst_len < 1 ? 1 : burst_len;
    uint64_t x = state_;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    state_ = x;
    // The top 53 bits give an evenly spaced value in [0, 1).
    const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
    // At 10 % with bursts of 5, a draw opens a burst with probability 0.02.
    if (u >= static_cast<double>(loss_pct) / 100.0 / burst) return false;
    burst_left_ = burst;
  }
  --burst_left_;
  return true;
}

}  // namespace varnel::client::net_rules
