// Shared by the reliable-channel tests: a way to start a sender's numbering
// anywhere (to reach the wrap without 2^32 messages), seeded random input
// events, and readable printing of headers and sequence lists.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "input/event.h"
#include "input/test_support.h"
#include "transport/reliable.h"

namespace varnel::transport::reliable {

struct ReliableSenderTestAccess {
  static void set_next_seq(ReliableSender& sender, uint32_t seq) { sender.next_seq_ = seq; }
};

inline void PrintTo(const Header& h, std::ostream* os) {
  *os << fmt::format("{{channel {}, flags {}, seq {}, ack {}, sack {:#x}}}", h.channel, h.flags, h.seq, h.ack, h.sack);
}

}  // namespace varnel::transport::reliable

namespace varnel::transport::reliable::testing {

using input::InputEvent;

// The numbers of the pending messages, oldest first.
inline std::vector<uint32_t> pending_seqs(const ReliableSender& sender) {
  std::vector<uint32_t> out;
  for (const Pending& p : sender.pending()) out.push_back(p.seq);
  return out;
}

// A sender whose next message is numbered `first`.
inline ReliableSender sender_from(uint32_t first, std::optional<uint64_t> max_age = std::nullopt) {
  ReliableSender sender(max_age);
  ReliableSenderTestAccess::set_next_seq(sender, first);
  return sender;
}

using input::random_event;

inline std::vector<InputEvent> random_events(std::mt19937_64& rng, size_t count) {
  std::vector<InputEvent> events;
  for (size_t i = 0; i < count; ++i) events.push_back(random_event(rng));
  return events;
}

// `count` characters typed at once, as a paste or dictation gives them.
inline std::vector<InputEvent> paste(size_t count, uint32_t first = 'a') {
  std::vector<InputEvent> events;
  for (size_t i = 0; i < count; ++i) events.push_back(InputEvent::Text{first + static_cast<uint32_t>(i % 26)});
  return events;
}

inline core::Bytes encode_all(const std::vector<InputEvent>& events) {
  core::Bytes out;
  for (const InputEvent& e : events) e.encode(out);
  return out;
}

}  // namespace varnel::transport::reliable::testing
