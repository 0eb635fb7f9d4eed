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

// Any valid event, every field drawn.
inline InputEvent random_event(std::mt19937_64& rng) {
  using E = InputEvent;
  auto u8 = [&] { return static_cast<uint8_t>(rng()); };
  auto u16 = [&] { return static_cast<uint16_t>(rng()); };
  auto i16 = [&] { return static_cast<int16_t>(rng()); };
  auto touch = [&]() -> std::optional<E::TouchPoint> {
    if (rng() % 2) return std::nullopt;
    return E::TouchPoint{u16(), u16()};
  };
  switch (rng() % 11) {
    case 0: return E::Key{u16(), rng() % 2 == 0, rng() % 2 == 0};
    case 1: return E::MouseMove{u8(), u16(), u16()};
    case 2: return E::MouseMotion{i16(), i16()};
    case 3: return E::MouseButton{u8(), rng() % 2 == 0};
    case 4: return E::Wheel{i16(), i16()};
    case 5: return E::ReleaseAll{};
    case 6: return E::CtrlAltDel{};
    case 7: return E::Text{static_cast<uint32_t>(rng() % 0xD800)};
    case 8: return E::Pad{u8(), input::PadState{u16(), i16(), i16(), i16(), i16(), u8(), u8()}};
    case 9: return E::PadRemoved{u8()};
    default: return E::PadSensors{u8(), touch(), touch(), {i16(), i16(), i16()}, {i16(), i16(), i16()}};
  }
}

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
