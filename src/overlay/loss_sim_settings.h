// The loss simulation's settings: process-wide values the overlay's debug
// page writes on the main thread and every session's network thread reads
// for each video datagram, without a lock. No loss at launch, never saved.
#pragma once

#include <atomic>
#include <cstdint>

namespace varnel::overlay {

struct LossSimSettings {
  std::atomic<uint8_t> loss_pct{0};   // 0 to 50 on the page
  std::atomic<uint8_t> burst_len{1};  // below 1 counts as 1
  // "décoder les tranches reçues": salvaged parts of lost frames may go to
  // the decoder.
  std::atomic<bool> decode_partial{true};
};
[[nodiscard]] LossSimSettings& loss_sim_settings();

}  // namespace varnel::overlay
