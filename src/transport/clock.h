// Time in the network code, and the offset between the host's clock and
// ours.
//
// Times that come from the host (video timestamps, probe send times, pong
// times) are on the host's clock and meet local times only through the
// offset estimated here from Ping/Pong exchanges: the client sends t0 (its
// clock), the host answers with t1 and t2 (its clock, on receipt and on
// sending), and the client notes t3 on receipt. The round trip is
// (t3 - t0) - (t2 - t1); the offset, host minus client, is
// ((t1 + t2) - (t0 + t3)) / 2, which is exact when both ways take equally
// long and otherwise off by at most half the round trip. So the estimate
// follows the sample with the shortest round trip, and after 30 samples
// without a shorter one takes the next whatever its round trip, so that a
// path that became slower for good is followed too.
#pragma once

#include <cstdint>
#include <optional>

#include "core/clock.h"

namespace varnel::transport::clock {

// Microseconds since the process-wide start instant.
[[nodiscard]] inline uint64_t now_us() { return core::now_us(); }

class OffsetEstimator {
 public:
  // Samples that may pass without a shorter round trip before the next one
  // is taken anyway.
  static constexpr uint32_t kMaxKept = 29;

  // Adds one Pong: t0 our send time of the Ping, t1 and t2 the host's receive
  // and send times, t3 our receive time of the Pong. Gives this sample's
  // round trip, whether it was taken or not; the session keeps it as its
  // current round-trip time.
  uint64_t add(uint64_t t0, uint64_t t1, uint64_t t2, uint64_t t3);

  // The round trip of the sample in force; none before the first.
  std::optional<uint64_t> best_rtt() const { return best_rtt_; }
  // Host clock minus client clock, microseconds; 0 before the first sample.
  int64_t offset() const { return offset_; }
  // Samples added since the one in force was taken.
  uint32_t samples() const { return samples_; }

 private:
  std::optional<uint64_t> best_rtt_;
  int64_t offset_ = 0;
  uint32_t samples_ = 0;
};

// How long before `local_now` (our clock) the host's clock read `host_time`,
// through `offset` (host minus client); 0 when that moment is still to come.
// The moment may lie before our clock's zero, the start of this process: the
// whole difference counts, not only what came after our zero.
[[nodiscard]] uint64_t since_host_time(uint64_t host_time, int64_t offset, uint64_t local_now);

}  // namespace varnel::transport::clock
