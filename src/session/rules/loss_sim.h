// Simulated loss of received video datagrams, for trying the recovery by
// hand: a dropped datagram goes nowhere, not even into the arrival record,
// so the host sees it as lost too. Losses come in bursts of a chosen length
// with the chance of a burst scaled down by that length, so the total loss
// stays the chosen percentage.
#pragma once

#include <atomic>
#include <cstdint>

namespace varnel::client::net_rules {

// The loss simulation's settings: process-wide values the stream sets on the
// main thread from its Debug page and every session's network thread reads
// for each video datagram, without a lock. No loss at launch, never saved.
struct LossSimSettings {
  std::atomic<uint8_t> loss_pct{0};   // 0 to 50 on the page
  std::atomic<uint8_t> burst_len{1};  // below 1 counts as 1
  // "décoder les tranches reçues": salvaged parts of lost frames may go to
  // the decoder.
  std::atomic<bool> decode_partial{true};
};
[[nodiscard]] LossSimSettings& loss_sim_settings();

// The drop decision of one session's network thread (xorshift64 generator).
class LossSim {
 public:
  // A zero seed would stay zero; its lowest bit is set.
  explicit LossSim(uint64_t seed) : state_(seed | 1) {}
  // Seeded from the wall clock in nanoseconds (1 before 1970).
  [[nodiscard]] static LossSim from_wall_clock();

  // Whether this non-empty video payload is dropped, with the percentage
  // and burst length read now.
  [[nodiscard]] bool drop(uint8_t loss_pct, uint8_t burst_len);
  [[nodiscard]] bool drop(const LossSimSettings& settings) {
    return drop(settings.loss_pct.load(std::memory_order_relaxed), settings.burst_len.load(std::memory_order_relaxed));
  }

  // Datagrams still to drop in the current burst.
  uint8_t burst_left() const { return burst_left_; }

 private:
  uint64_t state_;
  uint8_t burst_left_ = 0;
};

}  // namespace varnel::client::net_rules
