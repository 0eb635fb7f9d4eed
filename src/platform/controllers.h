// The device's own game controllers, as the stream reads them once per loop
// turn: which are connected, and what each one's controls read right now, in
// the platform-neutral units the pad conversions start from (sticks and
// touchpad fingers in -1..1 with up positive, triggers in 0..1, acceleration
// in g, rotation in radians per second).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.h"

namespace varnel::platform {

// Names one connection of one controller: a controller unplugged and plugged
// back is a new connection with a new identity.
enum class ControllerId : int64_t {};

struct ControllerInfo {
  ControllerId id{};
  // The full gamepad layout (two sticks, two triggers, shoulders, the four
  // face buttons and the direction pad); controllers without it drive no pad.
  bool extended = false;
  // A DualShock 4 or DualSense: the controllers with a touchpad and motion
  // sensors that the host can present as such.
  bool playstation = false;

  friend bool operator==(const ControllerInfo&, const ControllerInfo&) = default;
};

// x grows to the right, y grows upward, each in -1..1; the centre is (0, 0).
struct StickReading {
  float x = 0;
  float y = 0;
  friend bool operator==(const StickReading&, const StickReading&) = default;
};

// A touchpad contact in the same frame as a stick: (-1, 1) is the top-left
// corner. A finger that is not down reads (0, 0).
struct FingerReading {
  float x = 0;
  float y = 0;
  friend bool operator==(const FingerReading&, const FingerReading&) = default;
};

struct MotionReading {
  // Radians per second about x, y and z; absent without a gyroscope.
  std::optional<std::array<float, 3>> rotation_rate;
  // Including gravity, in g; zeros without an accelerometer.
  std::array<float, 3> acceleration{};
  friend bool operator==(const MotionReading&, const MotionReading&) = default;
};

// Pressed or not, named after the gamepad layout's elements (`a` is the
// bottom face button whatever its label).
struct ButtonReading {
  bool dpad_up = false;
  bool dpad_down = false;
  bool dpad_left = false;
  bool dpad_right = false;
  bool menu = false;     // start
  bool options = false;  // back, select, share
  bool left_stick = false;
  bool right_stick = false;
  bool left_shoulder = false;
  bool right_shoulder = false;
  bool home = false;
  bool touchpad = false;  // the touchpad's click, on a PlayStation controller only
  bool a = false;
  bool b = false;
  bool x = false;
  bool y = false;
  friend bool operator==(const ButtonReading&, const ButtonReading&) = default;
};

struct ControllerReading {
  ButtonReading buttons;
  StickReading left_stick;
  StickReading right_stick;
  float left_trigger = 0;  // 0 released .. 1 fully pressed
  float right_trigger = 0;
  // A PlayStation controller's first and second touchpad contacts; absent
  // when the controller has no touchpad.
  std::optional<FingerReading> touchpad_primary;
  std::optional<FingerReading> touchpad_secondary;
  // Absent when the controller has no motion sensor.
  std::optional<MotionReading> motion;
  friend bool operator==(const ControllerReading&, const ControllerReading&) = default;
};

// Main thread only: the platform's controller state is updated by the event
// loop's thread.
class ControllerSource {
 public:
  virtual ~ControllerSource() = default;
  // The controllers connected now, in the order they were connected. Reading
  // the list also takes in controllers plugged in since the last call (their
  // sensors switched on) and lets go of those that went away.
  [[nodiscard]] virtual std::vector<ControllerInfo> list() = 0;
  // What a listed controller reads now; none once it has gone.
  [[nodiscard]] virtual std::optional<ControllerReading> read(ControllerId id) = 0;
};

// The platform's controllers. Dropping the source lets go of every
// controller it holds.
[[nodiscard]] core::Result<std::unique_ptr<ControllerSource>> open_controllers();

}  // namespace varnel::platform
