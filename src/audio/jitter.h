// The session's audio jitter buffer: puts the host's 10 ms packets back in
// sequence order, holds back enough of them to ride out the measured network
// jitter, and tells the playback thread, every 10 ms, what to play.
//
// Depth adapts to the spread of (arrival - send time) over the last 200
// packets: one packet per 10 ms of the 95th percentile above the minimum,
// plus 2 ms, plus what the audio output's own block size asks for. Late
// packets are dropped, a pile-up is shed one packet per pop, a missing packet
// is concealed, and after five misses with nothing stored the buffer waits
// to fill again.
//
// No lock of its own: the session keeps it in a SharedJitterBuffer, pushed by
// the receive loop and popped by the playback thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

#include "audio/packet.h"
#include "core/bytes.h"

namespace varnel::audio::jitter {

inline constexpr size_t kMaxDeltas = 200;
inline constexpr size_t kMinDeltasForDepth = 10;
inline constexpr size_t kMaxPackets = 100;
inline constexpr uint64_t kMinDepth = 1;
inline constexpr uint64_t kMaxDepth = 20;
inline constexpr uint64_t kPacketUs = 10'000;
inline constexpr uint64_t kSpreadMarginUs = 2'000;
// Consecutive misses with nothing stored after which the buffer buffers again.
inline constexpr uint32_t kMissesBeforeRebuffer = 5;

// What the playback thread does for the next 10 ms.
struct Pop {
  enum class Kind {
    Packet,   // decode `payload`
    Conceal,  // the expected packet is missing: decode with loss concealment
    Wait,     // buffering: nothing to play
  };
  Kind kind = Kind::Wait;
  core::Bytes payload;  // only for Packet

  static Pop packet(core::Bytes payload) { return {Kind::Packet, std::move(payload)}; }
  static Pop conceal() { return {Kind::Conceal, {}}; }
  static Pop wait() { return {Kind::Wait, {}}; }
};

// Per-report counters; the statistics report takes and resets them. They
// wrap at 32 bits.
struct Counters {
  uint32_t received = 0;   // packets pushed, late and duplicate ones included
  uint32_t played = 0;     // pops answered with a packet
  uint32_t concealed = 0;  // pops answered with concealment
  uint32_t repaired = 0;   // packets restored from a redundant copy
  uint32_t late = 0;       // packets dropped because their turn had passed
  uint32_t skipped = 0;    // packets dropped to shrink the buffer
  uint32_t rebuffers = 0;  // returns to buffering

  friend bool operator==(const Counters&, const Counters&) = default;
};

class JitterBuffer {
 public:
  // `min_depth` is the least `jitter_depth`, whatever the delays measure:
  // one packet, or more for a test on a busy machine, so that its threads'
  // stalls stay within the buffer (the target may then pass 20 to reach it).
  explicit JitterBuffer(uint64_t min_depth = kMinDepth);

  // `arrival_us` is the local monotonic clock in µs when the datagram came in.
  void push(const packet::AudioPacket& packet, uint64_t arrival_us);

  [[nodiscard]] Pop pop();

  // The depth the playback thread adds for the output's block size; changing
  // it recomputes the target at once.
  void set_extra_depth(uint64_t packets);
  uint64_t extra_depth() const { return extra_depth_; }

  uint64_t jitter_depth() const { return jitter_depth_; }
  // Packets to hold before playing: clamp(jitter + extra depth, 1, 20), or
  // from and up to a deeper least depth.
  uint64_t target() const { return target_; }
  // Packets stored now.
  size_t depth() const { return packets_.size(); }
  bool started() const { return started_; }
  // The sequence number to play next, once started.
  uint32_t next() const { return next_; }

  const Counters& counters() const { return counters_; }
  // Gives the counters since the last call and starts them again from 0.
  Counters take_counters();

 private:
  void note_delta(uint64_t arrival_us, uint64_t timestamp);
  void store_redundant(uint32_t sequence, core::ByteView copy);

  std::deque<int64_t> deltas_;
  bool started_ = false;
  uint32_t next_ = 0;
  // Plain unsigned order: the smallest number is the oldest only while the
  // stored range does not straddle the wrap, which is what a shed costs.
  std::map<uint32_t, core::Bytes> packets_;
  uint64_t min_depth_;
  uint64_t max_depth_;
  uint64_t jitter_depth_;
  uint64_t extra_depth_ = 0;
  uint64_t target_;
  uint32_t misses_ = 0;
  Counters counters_;
};

// The one buffer of a session, shared by the receive loop and the playback
// thread; every use of `buffer` holds `mutex`.
struct SharedJitterBuffer {
  std::mutex mutex;
  JitterBuffer buffer;
};

// jitter_depth for a spread of the delays (p95 - minimum) in µs: one packet
// per started 10 ms of spread + 2 ms, from 1 to 20. Exposed for its tests.
uint64_t depth_for_spread(uint64_t spread_us);

}  // namespace varnel::audio::jitter
