// One time-stamped game pad state of a recorded pad track: what a macro's
// pad steps add up to at one instant, replayed by the macro player and the
// bot's gestures.
#pragma once

#include <cstdint>

namespace varnel::input {

struct PadSample {
  uint32_t time_ms = 0;  // from the track's start
  uint16_t buttons = 0;
  int16_t left_x = 0;
  int16_t left_y = 0;
  int16_t right_x = 0;
  int16_t right_y = 0;
  uint8_t left_trigger = 0;
  uint8_t right_trigger = 0;

  friend bool operator==(const PadSample&, const PadSample&) = default;
};

}  // namespace varnel::input
