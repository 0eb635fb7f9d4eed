// The platform's readings become the fixed-point values of the pad events:
// sticks truncated to ±32767 with no dead zone, triggers rounded to 0..255,
// touchpad contacts on the host's 1920 × 942 pad, motion in the host's units.
#include <gmock/gmock.h>

#include "stream/gamepads.h"
#include "pad_events.h"

namespace varnel::gamepad {
namespace {

// The tables here pin the conversions from platform readings to event values one function at a
// time, with no controller source, slot or clock involved. The rows sit where a change of
// rounding, sign or clamping would show: close to a step, at both ends and outside the range.
// Sticks truncate while triggers round, so 0.5 gives 16383 on a stick (from 16383.5) but 128 on a
// trigger (from 127.5).
TEST(Readings, SticksAreScaledTruncatedAndClampedWithoutDeadZone) {
  struct Case {
    float x, y;
    Stick expected;
  };
  const Case cases[] = {
      {-1.0f, 0.0f, {-32767, 0}},      // full left is -32767, never -32768
      {1.0f, -1.0f, {32767, -32767}},  // up stays positive: the reading already grows upward
      {0.49999f, 0.0f, {16383, 0}},    // truncated, not rounded
      {0.00001f, -0.00001f, {0, 0}},   // no dead zone, but less than one step is zero
      {1.5f, -7.0f, {32767, -32767}},  // out of range is clamped
      {0.5f, 0.25f, {16383, 8191}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(axes({c.x, c.y}), c.expected) << "stick (" << c.x << ", " << c.y << ")";
  }
}

// The reading is scaled by 255, so 0.003 gives 0.765 and becomes 1, while 0.001 gives 0.255 and
// becomes 0. Readings outside 0 to 1 are clamped first or last with the same result.
TEST(Readings, TriggersAreRoundedToAByte) {
  const std::pair<float, uint8_t> cases[] = {
      {0.0f, 0},   {0.5f, 128}, {16384.0f / 32767.0f, 128}, {0.001f, 0}, {0.003f, 1}, {1.0f, 255},
      {1.2f, 255}, {-0.3f, 0},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(trigger(value), expected) << "trigger " << value;
}

// x maps as (x + 1) / 2 of 1919 and y as (1 - y) / 2 of 941, which turns the upward y around. A
// reading of exactly (0, 0) counts as no finger, so a row meant as a touch needs one coordinate
// off zero.
TEST(Readings, TouchpadContactsLandOnTheHostsPadWithYGrowingDownward) {
  using Point = input::InputEvent::TouchPoint;
  struct Case {
    const char* name;
    std::optional<platform::FingerReading> finger;
    std::optional<Point> expected;
  };
  const Case cases[] = {
      {"no touchpad", std::nullopt, std::nullopt},
      {"no finger", platform::FingerReading{0, 0}, std::nullopt},
      {"top left", platform::FingerReading{-1, 1}, Point{0, 0}},
      {"bottom right", platform::FingerReading{1, -1}, Point{1919, 941}},
      {"beyond the corner", platform::FingerReading{3, -3}, Point{1919, 941}},
      {"right edge, middle height", platform::FingerReading{1, 0}, Point{1919, 471}},  // 470.5 rounds up
      {"a quarter in", platform::FingerReading{-0.5f, 0.5f}, Point{480, 235}},         // 479.75 and 235.25
  };
  for (const auto& c : cases) EXPECT_EQ(touch(c.finger), c.expected) << c.name;
}

// One radian is 57.296 degrees, times 16 is 916.7, rounded to 917. At 40 rad/s the result would be
// 36669, so it stops at the end of int16_t; unlike the sticks, motion does use -32768.
TEST(Readings, MotionIsInSixteenthsOfADegreeAndInverted8192PerG) {
  const std::pair<float, int16_t> rotations[] = {
      {0.0f, 0}, {1.0f, 917}, {-1.0f, -917}, {0.5f, 458}, {40.0f, 32767}, {-40.0f, -32768},
  };
  for (const auto& [rad, expected] : rotations) EXPECT_EQ(rotation(rad), expected) << rad << " rad/s";
  // The sign flips, so the ends swap as well: 4.5 g gives -36864 and stops at -32768.
  const std::pair<float, int16_t> accelerations[] = {
      {0.0f, 0}, {1.0f, -8192}, {-1.0f, 8192}, {0.25f, -2048}, {4.5f, -32768}, {-4.5f, 32767},
  };
  for (const auto& [g, expected] : accelerations) EXPECT_EQ(acceleration(g), expected) << g << " g";
}

TEST(Readings, EachButtonHasItsOwnBit) {
  using Field = bool platform::ButtonReading::*;
  namespace bit = input::pad_button;
  const std::pair<Field, uint16_t> table[] = {
      {&platform::ButtonReading::dpad_up, bit::kDpadUp},
      {&platform::ButtonReading::dpad_down, bit::kDpadDown},
      {&platform::ButtonReading::dpad_left, bit::kDpadLeft},
      {&platform::ButtonReading::dpad_right, bit::kDpadRight},
      {&platform::ButtonReading::menu, bit::kMenu},
      {&platform::ButtonReading::options, bit::kOptions},
      {&platform::ButtonReading::left_stick, bit::kLeftStick},
      {&platform::ButtonReading::right_stick, bit::kRightStick},
      {&platform::ButtonReading::left_shoulder, bit::kLeftShoulder},
      {&platform::ButtonReading::right_shoulder, bit::kRightShoulder},
      {&platform::ButtonReading::home, bit::kHome},
      {&platform::ButtonReading::touchpad, bit::kTouchpad},
      {&platform::ButtonReading::a, bit::kA},
      {&platform::ButtonReading::b, bit::kB},
      {&platform::ButtonReading::x, bit::kX},
      {&platform::ButtonReading::y, bit::kY},
  };
  platform::ButtonReading all;
  uint16_t expected_all = 0;
  for (const auto& [field, value] : table) {
    // A fresh reading for each row, so that a bit left over from another button cannot hide a
    // wrong one.
    platform::ButtonReading one;
    one.*field = true;
    EXPECT_EQ(buttons(one), value);
    all.*field = true;
    expected_all |= value;
  }
  // With one bit per row, sixteen rows reach 0xFFFF only if no two share a bit, so this checks the
  // table itself.
  EXPECT_EQ(expected_all, 0xFFFF);
  EXPECT_EQ(buttons(all), 0xFFFF);
  EXPECT_EQ(buttons({}), 0);
}

}  // namespace
}  // namespace varnel::gamepad
