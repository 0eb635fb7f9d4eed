// The reliable channel (payload channel 3): numbered messages from the
// client to the host, each kept until the host acknowledges it and resent
// after a time-out that follows the round trip. Late input is worse than
// lost input, so a message is given up after half a second (in a session)
// or when 64 newer ones are waiting.
//
// Every channel-3 payload starts with an 18-byte header, little-endian:
//   0   1  channel, 3
//   1   1  flags, 0
//   2   4  seq: this message's number, 1 to 2^32 - 1 (0 is never used)
//   6   4  ack: every number up to and including it arrived (0: none yet)
//   10  8  sack: bit i set when number ack + 1 + i arrived
//   18  .. body (for input: concatenated input-event encodings)
// The host answers with channel-3 payloads whose header acknowledges what it
// took; the client never receives reliable data itself, so its own ack and
// sack come from an empty receiver and are always 0.
//
// Sequence numbers wrap: they are ordered by their wrapping difference read
// as a signed number (core/wrap.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "input/event.h"
#include "proto/wire.h"

namespace varnel::transport::reliable {

inline constexpr uint8_t kChannel = static_cast<uint8_t>(proto::wire::Channel::Reliable);

// The 18 bytes at the start of every channel-3 payload.
struct Header {
  static constexpr size_t kSize = 18;

  uint8_t channel = kChannel;
  uint8_t flags = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;
  uint64_t sack = 0;

  // Appends the 18 header bytes.
  void encode(core::Bytes& out) const;

  // The header at the start of a channel-3 payload; the body after it is
  // not looked at. Short{18, n} below 18 bytes, Invalid{"channel"} when
  // byte 0 is not 3. Flags are not checked: any channel-3 payload of at
  // least 18 bytes from the host counts as an acknowledgement.
  [[nodiscard]] static proto::wire::WireResult<Header> decode(core::ByteView payload);

  friend bool operator==(const Header&, const Header&) = default;
};

// What one side has received, as acknowledgements report it: everything up
// to `cumulative`, and the numbers above it that arrived out of order.
class ReliableReceiver {
 public:
  // An empty receiver: nothing yet (cumulative 0).
  ReliableReceiver() = default;
  // A receiver that already holds every message up to `cumulative`, for a
  // peer that joins a numbering already under way.
  explicit ReliableReceiver(uint32_t cumulative) : cumulative_(cumulative) {}

  // Notes the arrival of message `seq`: true the first time, false for a
  // number already held (at or before `cumulative`, or in the set) and for
  // 0, which no message carries. Because 0 is skipped, the number after
  // 4,294,967,295 is 1: without that skip the cumulative acknowledgement
  // would wait forever for a 0 at the wrap.
  [[nodiscard]] bool record(uint32_t seq);

  // (cumulative, bitmap): bit i set when cumulative + 1 + i (wrapping) was
  // received, for i below 64; numbers further ahead are not reported. An
  // empty receiver gives (0, 0).
  [[nodiscard]] std::pair<uint32_t, uint64_t> ack() const;

  uint32_t cumulative() const { return cumulative_; }
  // How many numbers above `cumulative` are held.
  size_t out_of_order() const { return above_.size(); }

 private:
  uint32_t cumulative_ = 0;
  std::set<uint32_t> above_;
};

// One message awaiting acknowledgement. Times are microseconds on the
// process clock.
struct Pending {
  core::Bytes data;  // the body
  uint64_t first_sent = 0;
  uint64_t last_sent = 0;
  uint32_t seq = 0;
};

struct ReliableSenderTestAccess;

// The sending side. No lock inside: the session's network handle keeps it
// under a mutex shared by the UI thread (send) and the network thread
// (poll on every loop turn, on_ack for every channel-3 payload).
class ReliableSender {
 public:
  static constexpr size_t kMaxPending = 64;
  // How long a session keeps trying to deliver one message.
  static constexpr uint64_t kSessionMaxAgeUs = 500'000;
  // Resends never come faster than this, however short the round trip.
  static constexpr uint64_t kMinResendUs = 5'000;

  // `max_age`: none keeps a message until it is acknowledged or pushed out;
  // a session gives kSessionMaxAgeUs.
  explicit ReliableSender(std::optional<uint64_t> max_age = std::nullopt) : max_age_(max_age) {}

  // Numbers `body` as the next message, keeps a copy until it is
  // acknowledged and gives the channel-3 payload to transmit now. With 64
  // messages already pending, the oldest is given up first.
  [[nodiscard]] core::Bytes send(core::ByteView body, uint64_t now, const ReliableReceiver& receiver);

  // Gives up the messages older than `max_age`, then gives the payloads of
  // those due for retransmission (unsent for a resend time-out or longer),
  // oldest first, marking them sent at `now`. `rtt` is the round-trip
  // estimate in microseconds (0 while none is measured).
  [[nodiscard]] std::vector<core::Bytes> poll(uint64_t now, uint64_t rtt, const ReliableReceiver& receiver);

  // Forgets the messages that (ack, sack) acknowledges: with d = seq - ack
  // (wrapping), d = 0, or 1 <= d <= 64 with bit d - 1 of sack, or d read as
  // a signed number negative (seq before ack).
  void on_ack(uint32_t ack, uint64_t sack);

  // One channel-3 payload: the header (flags 0, ack and sack from
  // `receiver`) followed by `body`.
  [[nodiscard]] static core::Bytes packet(uint8_t channel, uint32_t seq, core::ByteView body,
                                          const ReliableReceiver& receiver);

  // max(5,000, floor(5 * rtt / 4)) microseconds, saturating.
  [[nodiscard]] static uint64_t resend_timeout(uint64_t rtt);

  std::optional<uint64_t> max_age() const { return max_age_; }
  const std::deque<Pending>& pending() const { return pending_; }
  // Messages given up: too old, or pushed out by a newer one.
  uint64_t dropped() const { return dropped_; }
  // Retransmissions.
  uint64_t resent() const { return resent_; }
  // The number the next message gets.
  uint32_t next_seq() const { return next_seq_; }

 private:
  friend struct ReliableSenderTestAccess;

  std::optional<uint64_t> max_age_;
  std::deque<Pending> pending_;
  uint64_t dropped_ = 0;
  uint64_t resent_ = 0;
  uint32_t next_seq_ = 1;
  uint8_t channel_ = kChannel;
};

// Largest body of one input message. One loop turn's input used to go out
// as a single message whatever its size, so a long paste or dictation
// (hundreds of Text events) made a datagram larger than the path MTU and the
// 2,048-byte receive buffer, and that input was silently lost. With 1,200
// bytes a sealed datagram is at most 36 + 18 + 1,200 = 1,254 bytes, under
// IPv6's minimum MTU of 1,280.
inline constexpr size_t kMaxInputBody = 1'200;

// Cuts one loop turn's (already merged) events into message bodies at event
// boundaries, in order, each of at most kMaxInputBody bytes and as full as
// the next event allows. Each body is sent as an ordinary message with its
// own number and its own pending place; an empty list gives no body, so it
// takes no number.
[[nodiscard]] std::vector<core::Bytes> split_input(std::span<const input::InputEvent> events);

}  // namespace varnel::transport::reliable
