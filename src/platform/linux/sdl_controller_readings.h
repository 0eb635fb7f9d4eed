// SDL's game-controller values as the platform's readings: sticks with y
// growing upward, triggers from 0 to 1, touchpad contacts centred with y
// upward, and the accelerometer in g with the sign the readings keep.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "platform/controllers.h"

namespace varnel::platform::sdl {

// SDL's sensors give metres per second squared; one g is the standard gravity.
inline constexpr float kStandardGravity = 9.80665f;

// −32768..32767 to −1..1. SDL's stick y grows downward: negate it for y.
[[nodiscard]] inline float unit_axis(int16_t value) { return std::clamp(float(value) / 32767.0f, -1.0f, 1.0f); }

// SDL's triggers run from 0 (released) to 32767.
[[nodiscard]] inline float unit_trigger(int16_t value) { return std::clamp(float(value) / 32767.0f, 0.0f, 1.0f); }

// A touchpad contact at (x, y) in 0..1 from the top-left corner; a finger
// that is not down reads (0, 0).
[[nodiscard]] inline FingerReading finger_reading(bool down, float x, float y) {
  if (!down) return {};
  return {std::clamp(x * 2.0f - 1.0f, -1.0f, 1.0f), std::clamp(1.0f - y * 2.0f, -1.0f, 1.0f)};
}

// SDL reads a controller at rest as +1 g pointing away from the earth; the
// readings keep the other convention, where rest reads −1 g on that axis,
// which the conversion for the host's pad expects.
[[nodiscard]] inline std::array<float, 3> acceleration_in_g(const std::array<float, 3>& metres_per_s2) {
  std::array<float, 3> g{};
  for (size_t i = 0; i < 3; ++i) g[i] = -metres_per_s2[i] / kStandardGravity;
  return g;
}

}  // namespace varnel::platform::sdl
