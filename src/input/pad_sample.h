// One point of a gamepad track: the pad's whole state from `time_ms` on,
// counted from the start of the track. Macros played as gestures and the
// bot's pad both speak in these.
#pragma once

#include <cstdint>

namespace varnel::input {

struct PadSample {
  uint32_t time_ms = 0;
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
