// Congestion feedback: the client notes when each sealed packet arrived, by
// the packet's 64-bit counter, and tells the host in windows of arrivals and
// losses, so that the host can see queues building and packets going
// missing on the path and adapt its rate.
//
// Payload on channel 6, subtype 1, little-endian:
//   0   1  channel, 6
//   1   1  subtype, 1
//   2   2  count: entries, at most 256
//   4   8  base: counter of the first entry
//   12  8  reference: arrival time of the window's first received packet
//          (microseconds on the client's process clock), 0 when none arrived
//   20  4 × count  one entry per counter from base: a received packet is the
//          byte 1 then a signed 24-bit delta, a missing one four zero bytes
// Each delta is the arrival time minus a running time that starts at the
// reference and moves by each delta as written (after clamping to 24 bits),
// so a clamped delta does not shift the entries after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "proto/wire.h"

namespace varnel::transport::feedback {

inline constexpr uint8_t kChannel = static_cast<uint8_t>(proto::wire::Channel::Feedback);
inline constexpr uint8_t kSubtype = 1;
inline constexpr size_t kHeaderSize = 20;
inline constexpr size_t kEntrySize = 4;
// Entries of one window.
inline constexpr size_t kMaxEntries = 256;
// A packet this far behind the window, or nearer, is a late straggler and is
// ignored; one further behind means the counters started again.
inline constexpr uint64_t kMaxBehind = 4096;
// What a signed 24-bit delta can hold, either way.
inline constexpr int64_t kMaxDelta = 8'388'607;
// A gap is reported as a loss once the packet after it has waited this long
// for the missing one to turn up late.
inline constexpr uint64_t kSettleUs = 30'000;

// One window of arrivals, ready to be sent.
struct CongestionFeedback {
  // One per counter from `base`: the arrival time, or none for a packet that
  // did not arrive.
  std::vector<std::optional<uint64_t>> arrivals;
  uint64_t base = 0;

  // Clears `out` and writes the channel-6 payload of the first 256 arrivals.
  void encode(core::Bytes& out) const;

  friend bool operator==(const CongestionFeedback&, const CongestionFeedback&) = default;
};

// How many leading entries of a window are settled at `now`: a missing entry
// is settled when a received entry follows it and the nearest such entry
// arrived at least 30 ms before `now`; a received entry always is. The
// result is the index of the oldest unsettled missing entry, or the window's
// length when there is none.
[[nodiscard]] size_t settled_prefix(std::span<const std::optional<uint64_t>> arrivals, uint64_t now_us);

// Collects arrivals into windows of at most 256 consecutive counters.
class FeedbackBuilder {
 public:
  // Notes that packet `counter` arrived at `arrival_us`. A packet that no
  // longer fits the window (too far ahead, or far behind) closes it: the
  // closed window is returned and should go out at once. A duplicate keeps
  // the first arrival.
  [[nodiscard]] std::optional<CongestionFeedback> record(uint64_t counter, uint64_t arrival_us);

  // Takes the settled entries at the front of the window (settled_prefix at
  // `now`) as one window and moves the base past them; none when not one
  // entry is settled. What is still held waits for a later flush, so a
  // packet that is only late is not reported lost.
  [[nodiscard]] std::optional<CongestionFeedback> take_settled(uint64_t now_us);

  // Takes back a window that has been sent, so that the next one reuses its
  // storage: a steady stream of records and flushes then allocates nothing.
  void recycle(CongestionFeedback&& window);

  // Counter of the first slot; none before the first record.
  std::optional<uint64_t> base() const { return base_; }
  std::span<const std::optional<uint64_t>> slots() const { return slots_; }

 private:
  // The current slots as a window with the current base, leaving none.
  CongestionFeedback take_all();

  std::optional<uint64_t> base_;
  std::vector<std::optional<uint64_t>> slots_;
  std::vector<std::optional<uint64_t>> spare_;  // storage for the next window
};

}  // namespace varnel::transport::feedback
