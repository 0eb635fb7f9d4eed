// Shared by the input tests: hex byte strings and readable printing of
// events, so a failure shows the event in words and its bytes.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bytes.h"
#include "input/event.h"
#include "support/hex.h"

namespace varnel::input {

// "01 03 1D 00 03" -> bytes; spaces are ignored.
using test_support::hex;
inline std::string to_hex(core::ByteView bytes) { return test_support::to_spaced_hex(bytes); }

inline std::string describe(const InputEvent& event) {
  using E = InputEvent;
  auto touch = [](const std::optional<E::TouchPoint>& t) {
    return t ? fmt::format("({}, {})", t->x, t->y) : std::string("none");
  };
  return std::visit(
      [&](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Key>)
          return fmt::format("Key(scan 0x{:X}, {}{})", e.scan, e.pressed ? "down" : "up",
                             e.extended ? ", extended" : "");
        else if constexpr (std::is_same_v<T, E::MouseMove>)
          return fmt::format("MouseMove(stream {}, {}, {})", e.stream_id, e.x, e.y);
        else if constexpr (std::is_same_v<T, E::MouseMotion>)
          return fmt::format("MouseMotion({}, {})", e.dx, e.dy);
        else if constexpr (std::is_same_v<T, E::MouseButton>)
          return fmt::format("MouseButton({}, {})", e.button, e.down ? "down" : "up");
        else if constexpr (std::is_same_v<T, E::Wheel>)
          return fmt::format("Wheel({}, {})", e.horizontal, e.vertical);
        else if constexpr (std::is_same_v<T, E::ReleaseAll>)
          return "ReleaseAll";
        else if constexpr (std::is_same_v<T, E::CtrlAltDel>)
          return "CtrlAltDel";
        else if constexpr (std::is_same_v<T, E::Text>)
          return fmt::format("Text(U+{:04X})", e.character);
        else if constexpr (std::is_same_v<T, E::Pad>)
          return fmt::format("Pad(slot {}, buttons 0x{:04X}, triggers {} {}, left {} {}, right {} {})", e.slot,
                             e.state.buttons, e.state.left_trigger, e.state.right_trigger, e.state.left_x,
                             e.state.left_y, e.state.right_x, e.state.right_y);
        else if constexpr (std::is_same_v<T, E::PadRemoved>)
          return fmt::format("PadRemoved(slot {})", e.slot);
        else
          return fmt::format("PadSensors(slot {}, touches {} {}, rotation {}, acceleration {})", e.slot,
                             touch(e.first_touch), touch(e.second_touch), e.rotation_rate, e.acceleration);
      },
      event.kind);
}

inline void PrintTo(const InputEvent& event, std::ostream* os) { *os << describe(event); }

// An event with every field drawn at random, for checks beyond the
// hand-written cases.
template <class Rng>
InputEvent random_event(Rng& rng) {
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
    case 8: return E::Pad{u8(), PadState{u16(), i16(), i16(), i16(), i16(), u8(), u8()}};
    case 9: return E::PadRemoved{u8()};
    default:
      return E::PadSensors{u8(), touch(), touch(), {i16(), i16(), i16()}, {i16(), i16(), i16()}};
  }
}

}  // namespace varnel::input
