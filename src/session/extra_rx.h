// What the network thread keeps for each extra display stream: its own
// reassembly, the configuration generation in force, the frame interval
// that bounds NACKs, and its key-frame requests. The map is the thread's
// own, without a lock.
#pragma once

#include <cstdint>
#include <map>

#include "session/rules/loss_recovery.h"
#include "transport/video/reassembler.h"

namespace varnel::client {

struct ExtraRx {
  static constexpr uint64_t kDefaultFrameIntervalUs = 16'667;

  transport::video::Reassembler reassembler;
  uint64_t frame_interval_us = kDefaultFrameIntervalUs;
  uint32_t generation = 0;  // of the configuration in force
  // Lost frames and the main thread's wishes make a key frame needed; the
  // requests are spaced.
  net_rules::ExtraLoss loss;
};

using ExtraRxMap = std::map<uint8_t, ExtraRx>;

// The stream's entry, created with the values above when absent, its
// incomplete frames given up after `frame_expiry_us`.
[[nodiscard]] inline ExtraRx& extra_entry(ExtraRxMap& extras, uint8_t stream_id,
                                          uint64_t frame_expiry_us = net_rules::kFrameExpiryUs) {
  auto [entry, made] = extras.try_emplace(stream_id);
  if (made) entry->second.loss = net_rules::ExtraLoss(frame_expiry_us);
  return entry->second;
}

// 1,000,000 / max(fps, 1) µs.
[[nodiscard]] constexpr uint64_t frame_interval_us(uint32_t fps) { return 1'000'000 / (fps == 0 ? 1 : fps); }

}  // namespace varnel::client
