// Shared by the input tests: hex byte strings and readable printing of
// events, so a failure shows the event in words and its bytes.
#pragma once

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

}  // namespace varnel::input
