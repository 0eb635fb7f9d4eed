// Pad events in words, so that a failed comparison shows what the host got.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "input/event.h"

namespace varnel::input {

// PrintTo turns an input event into one line of text. GoogleTest finds it by argument-dependent
// lookup, which is why it sits in the namespace of InputEvent and not beside the tests.
// touch_words writes a dash for an absent finger, so that it cannot be taken for a touch at (0,
// 0). The builders at the end make the events the tests expect.
inline std::string touch_words(const std::optional<InputEvent::TouchPoint>& t) {
  return t ? fmt::format("({}, {})", t->x, t->y) : std::string("-");
}

// Kinds other than the three pad events fall through to the last branch, which shows the type byte
// in hex and none of their fields.
inline void PrintTo(const InputEvent& event, std::ostream* os) {
  if (const auto* pad = event.get_if<InputEvent::Pad>()) {
    const auto& s = pad->state;
    *os << fmt::format("pad {} buttons {:#06x} left ({}, {}) right ({}, {}) triggers ({}, {})", pad->slot, s.buttons,
                       s.left_x, s.left_y, s.right_x, s.right_y, s.left_trigger, s.right_trigger);
  } else if (const auto* removed = event.get_if<InputEvent::PadRemoved>()) {
    *os << fmt::format("pad {} removed", removed->slot);
  } else if (const auto* sensors = event.get_if<InputEvent::PadSensors>()) {
    *os << fmt::format("pad {} touches {} {} gyro ({}, {}, {}) accel ({}, {}, {})", sensors->slot,
                       touch_words(sensors->first_touch), touch_words(sensors->second_touch),
                       sensors->rotation_rate[0], sensors->rotation_rate[1], sensors->rotation_rate[2],
                       sensors->acceleration[0], sensors->acceleration[1], sensors->acceleration[2]);
  } else {
    *os << fmt::format("event type {:#04x}", uint8_t(event.type()));
  }
}

}  // namespace varnel::input

namespace varnel::gamepad::testing {

using Events = std::vector<input::InputEvent>;

// Without a state the pad is at rest.
inline input::InputEvent pad(uint8_t slot, input::PadState state = {}) { return input::InputEvent::Pad{slot, state}; }
inline input::InputEvent removed(uint8_t slot) { return input::InputEvent::PadRemoved{slot}; }
inline input::InputEvent no_sensors(uint8_t slot) { return input::InputEvent::PadSensors{.slot = slot}; }

}  // namespace varnel::gamepad::testing
