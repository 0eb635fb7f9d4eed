// Input events for the host: what the user does to it, as plain values the
// producers queue on the UI thread, and their TLV wire form. The events of
// one loop turn are sent, concatenated in order, as one reliable message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace varnel::input {

// Bits of PadState::buttons.
namespace pad_button {
inline constexpr uint16_t kDpadUp = 0x0001;
inline constexpr uint16_t kDpadDown = 0x0002;
inline constexpr uint16_t kDpadLeft = 0x0004;
inline constexpr uint16_t kDpadRight = 0x0008;
inline constexpr uint16_t kMenu = 0x0010;
inline constexpr uint16_t kOptions = 0x0020;
inline constexpr uint16_t kLeftStick = 0x0040;
inline constexpr uint16_t kRightStick = 0x0080;
inline constexpr uint16_t kLeftShoulder = 0x0100;
inline constexpr uint16_t kRightShoulder = 0x0200;
inline constexpr uint16_t kHome = 0x0400;
inline constexpr uint16_t kTouchpad = 0x0800;
inline constexpr uint16_t kA = 0x1000;
inline constexpr uint16_t kB = 0x2000;
inline constexpr uint16_t kX = 0x4000;
inline constexpr uint16_t kY = 0x8000;
}  // namespace pad_button

// One game pad's controls; all zero is a released pad.
struct PadState {
  uint16_t buttons = 0;
  int16_t left_x = 0;
  int16_t left_y = 0;
  int16_t right_x = 0;
  int16_t right_y = 0;
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;

  friend bool operator==(const PadState&, const PadState&) = default;
};

// Type bytes of the wire form (0x07 is unused).
enum class EventType : uint8_t {
  Key = 0x01,
  MouseMove = 0x02,
  MouseMotion = 0x03,
  MouseButton = 0x04,
  Wheel = 0x05,
  ReleaseAll = 0x06,
  CtrlAltDel = 0x08,
  Text = 0x09,
  Pad = 0x20,
  PadRemoved = 0x21,
  PadSensors = 0x22,
};

// A small value (no heap), copied freely into queues and macro recordings.
struct InputEvent {
  // A key by its PC set-1 scan code, without the E0 prefix: `extended`
  // says the key carries it.
  struct Key {
    uint16_t scan = 0;
    bool pressed = false;
    bool extended = false;
    friend bool operator==(const Key&, const Key&) = default;
  };
  // An absolute position over the picture of one video stream (0 the main
  // display), 0..65535 from the left or top edge to the right or bottom one.
  struct MouseMove {
    uint8_t stream_id = 0;
    uint16_t x = 0;
    uint16_t y = 0;
    friend bool operator==(const MouseMove&, const MouseMove&) = default;
  };
  // Relative movement, for the relative mouse mode.
  struct MouseMotion {
    int16_t dx = 0;
    int16_t dy = 0;
    friend bool operator==(const MouseMotion&, const MouseMotion&) = default;
  };
  // Button 1 left, 2 right, 3 middle, 4 back, 5 forward.
  struct MouseButton {
    uint8_t button = 0;
    bool down = false;
    friend bool operator==(const MouseButton&, const MouseButton&) = default;
  };
  // Wheel movement in 1/120 of a notch.
  struct Wheel {
    int16_t horizontal = 0;
    int16_t vertical = 0;
    friend bool operator==(const Wheel&, const Wheel&) = default;
  };
  // The host releases every key, button and pad input it holds for us.
  struct ReleaseAll {
    friend bool operator==(const ReleaseAll&, const ReleaseAll&) = default;
  };
  struct CtrlAltDel {
    friend bool operator==(const CtrlAltDel&, const CtrlAltDel&) = default;
  };
  // One character to type, as a Unicode scalar value, whatever the host's
  // keyboard layout.
  struct Text {
    uint32_t character = 0;
    friend bool operator==(const Text&, const Text&) = default;
  };
  // The whole state of the pad in `slot` (0-3).
  struct Pad {
    uint8_t slot = 0;
    PadState state;
    friend bool operator==(const Pad&, const Pad&) = default;
  };
  struct PadRemoved {
    uint8_t slot = 0;
    friend bool operator==(const PadRemoved&, const PadRemoved&) = default;
  };
  struct TouchPoint {
    uint16_t x = 0;
    uint16_t y = 0;
    friend bool operator==(const TouchPoint&, const TouchPoint&) = default;
  };
  // A pad's touchpad contacts and motion sensors.
  struct PadSensors {
    uint8_t slot = 0;
    std::optional<TouchPoint> first_touch;
    std::optional<TouchPoint> second_touch;
    std::array<int16_t, 3> rotation_rate{};  // x, y, z
    std::array<int16_t, 3> acceleration{};   // x, y, z
    friend bool operator==(const PadSensors&, const PadSensors&) = default;
  };

  using Kind = std::variant<Key, MouseMove, MouseMotion, MouseButton, Wheel, ReleaseAll, CtrlAltDel,
                            Text, Pad, PadRemoved, PadSensors>;

  Kind kind;

  // Implicit from any kind, so producers write `queue.push_back(InputEvent::Key{...})`.
  template <class K>
    requires std::is_constructible_v<Kind, K>
  InputEvent(K k) : kind(std::move(k)) {}

  template <class K>
  bool is() const { return std::holds_alternative<K>(kind); }
  template <class K>
  const K* get_if() const { return std::get_if<K>(&kind); }
  template <class K>
  K* get_if() { return std::get_if<K>(&kind); }

  EventType type() const;

  // Appends this event's TLV (type, payload length, little-endian payload).
  void encode(core::Bytes& out) const;

  friend bool operator==(const InputEvent&, const InputEvent&) = default;
};

// Reads a concatenation of encoded events, as the host receives one
// reliable message. Only what `InputEvent::encode` can produce is accepted:
// an unknown type, a length that does not match the type, a truncated event,
// reserved flag bits, an absent touch with coordinates or a text that is not
// a Unicode scalar value are errors naming the offending event's offset.
[[nodiscard]] core::Result<std::vector<InputEvent>> decode(core::ByteView message);

}  // namespace varnel::input
