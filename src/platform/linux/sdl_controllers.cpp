// Game controllers through SDL's game-controller layer, which gives every
// supported controller the same gamepad layout. SDL's game-controller
// subsystem is initialised once per open source (SDL counts the
// references).
#include <SDL.h>

#include <algorithm>
#include <map>

#include "core/log.h"
#include "platform/controllers.h"
#include "platform/linux/sdl_controller_readings.h"

namespace varnel::platform {

namespace {

using sdl::acceleration_in_g;
using sdl::finger_reading;
using sdl::unit_axis;
using sdl::unit_trigger;

// True for the PS4 and PS5 types alone; any other type, SDL's PS3 one included, reads as false.
// The answer sets the flag in list() and decides whether read() looks at the touchpad.
bool is_playstation(SDL_GameController* controller) {
  const auto type = SDL_GameControllerGetType(controller);
  return type == SDL_CONTROLLER_TYPE_PS4 || type == SDL_CONTROLLER_TYPE_PS5;
}

// Owns the SDL handles of the connected controllers and one reference to the subsystem. list() is
// what opens and closes handles, while read() only looks them up, so an id reads as nothing until
// a list() has taken its controller in.
class SdlControllers final : public ControllerSource {
 public:
  SdlControllers() = default;
  // A copy would close the same handles and give back the same subsystem reference a second time.
  SdlControllers(const SdlControllers&) = delete;
  SdlControllers& operator=(const SdlControllers&) = delete;

  ~SdlControllers() override {
    // Handles go first: the last reference given back shuts down the layer they belong to.
    for (auto& [id, open] : open_) SDL_GameControllerClose(open.handle);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }

  std::vector<ControllerInfo> list() override {
    // Takes in what changed since the event loop last pumped SDL's events, and
    // lets tests run without an event loop.
    SDL_GameControllerUpdate();
    std::vector<ControllerInfo> listed;
    // The index is only a place in SDL's current device list and shifts as devices come and go.
    // The instance id stays with one connection, so it is the key.
    for (int index = 0; index < SDL_NumJoysticks(); ++index) {
      if (!SDL_IsGameController(index)) continue;
      const SDL_JoystickID instance = SDL_JoystickGetDeviceInstanceID(index);
      // SDL answers -1 when the index no longer names a device.
      if (instance < 0) continue;
      auto found = open_.find(instance);
      if (found == open_.end()) {
        SDL_GameController* handle = SDL_GameControllerOpen(index);
        // Nothing is stored for a controller that fails to open, so each later list() tries it
        // again.
        if (handle == nullptr) {
          core::logger("platform")->debug("manette illisible : {}", SDL_GetError());
          continue;
        }
        found = open_.emplace(instance, Open{handle, next_order_++}).first;
        switch_sensors_on(handle);
      }
      listed.push_back(
          {.id = ControllerId{instance}, .extended = true, .playstation = is_playstation(found->second.handle)});
    }
    // Controllers that went away are let go of.
    std::erase_if(open_, [&](const auto& entry) {
      // An entry not listed in this pass has lost its device. The handle is closed here because
      // erasing the entry does not do it.
      const bool kept =
          std::ranges::any_of(listed, [&](const auto& info) { return info.id == ControllerId{entry.first}; });
      if (!kept) SDL_GameControllerClose(entry.second.handle);
      return !kept;
    });
    // at() finds every listed id, since the erase above kept exactly those. With controllers 0 and
    // 1 open, unplugging 0 and plugging it back gives it a new instance and order 2, so it now
    // comes after 1.
    std::ranges::sort(listed, {}, [&](const ControllerInfo& info) { return open_.at(SDL_JoystickID(info.id)).order; });
    return listed;
  }

  // Reads the state SDL last took in, without updating it.
  std::optional<ControllerReading> read(ControllerId id) override {
    const auto found = open_.find(SDL_JoystickID(id));
    if (found == open_.end()) return std::nullopt;
    SDL_GameController* c = found->second.handle;
    // An unplugged controller keeps its entry until the next list(), so a known id may have no
    // device behind it.
    if (!SDL_GameControllerGetAttached(c)) return std::nullopt;
    ControllerReading r;
    auto button = [&](SDL_GameControllerButton b) { return SDL_GameControllerGetButton(c, b) != 0; };
    auto axis = [&](SDL_GameControllerAxis a) { return SDL_GameControllerGetAxis(c, a); };
    r.buttons = {.dpad_up = button(SDL_CONTROLLER_BUTTON_DPAD_UP),
                 .dpad_down = button(SDL_CONTROLLER_BUTTON_DPAD_DOWN),
                 .dpad_left = button(SDL_CONTROLLER_BUTTON_DPAD_LEFT),
                 .dpad_right = button(SDL_CONTROLLER_BUTTON_DPAD_RIGHT),
                 .menu = button(SDL_CONTROLLER_BUTTON_START),
                 .options = button(SDL_CONTROLLER_BUTTON_BACK),
                 .left_stick = button(SDL_CONTROLLER_BUTTON_LEFTSTICK),
                 .right_stick = button(SDL_CONTROLLER_BUTTON_RIGHTSTICK),
                 .left_shoulder = button(SDL_CONTROLLER_BUTTON_LEFTSHOULDER),
                 .right_shoulder = button(SDL_CONTROLLER_BUTTON_RIGHTSHOULDER),
                 .home = button(SDL_CONTROLLER_BUTTON_GUIDE),
                 .touchpad = is_playstation(c) && button(SDL_CONTROLLER_BUTTON_TOUCHPAD),
                 .a = button(SDL_CONTROLLER_BUTTON_A),
                 .b = button(SDL_CONTROLLER_BUTTON_B),
                 .x = button(SDL_CONTROLLER_BUTTON_X),
                 .y = button(SDL_CONTROLLER_BUTTON_Y)};
    // SDL's y grows downward.
    r.left_stick = {unit_axis(axis(SDL_CONTROLLER_AXIS_LEFTX)), -unit_axis(axis(SDL_CONTROLLER_AXIS_LEFTY))};
    // Fully up is -32768, which unit_axis clamps from just below -1 to -1, and the negation makes
    // it 1.
    r.right_stick = {unit_axis(axis(SDL_CONTROLLER_AXIS_RIGHTX)), -unit_axis(axis(SDL_CONTROLLER_AXIS_RIGHTY))};
    r.left_trigger = unit_trigger(axis(SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    r.right_trigger = unit_trigger(axis(SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    if (is_playstation(c) && SDL_GameControllerGetNumTouchpads(c) > 0) {
      r.touchpad_primary = finger(c, 0);
      r.touchpad_secondary = finger(c, 1);
    }
    const bool accelerometer = SDL_GameControllerHasSensor(c, SDL_SENSOR_ACCEL);
    const bool gyroscope = SDL_GameControllerHasSensor(c, SDL_SENSOR_GYRO);
    // Motion is present as soon as one sensor exists; a sensor that is missing or fails to read
    // leaves its part at the default.
    if (accelerometer || gyroscope) {
      MotionReading motion;
      std::array<float, 3> values{};
      if (accelerometer && SDL_GameControllerGetSensorData(c, SDL_SENSOR_ACCEL, values.data(), 3) == 0) {
        motion.acceleration = acceleration_in_g(values);
      }
      // The gyroscope's values pass through as SDL gives them, in radians per second.
      if (gyroscope && SDL_GameControllerGetSensorData(c, SDL_SENSOR_GYRO, values.data(), 3) == 0) {
        motion.rotation_rate = values;
      }
      r.motion = motion;
    }
    return r;
  }

 private:
  // Has no destructor that closes the handle: whoever drops an entry closes it first.
  struct Open {
    SDL_GameController* handle = nullptr;
    uint64_t order = 0;  // connection order, for a stable list
  };

  static void switch_sensors_on(SDL_GameController* c) {
    for (const auto type : {SDL_SENSOR_ACCEL, SDL_SENSOR_GYRO}) {
      // SDL leaves sensors off until asked. A refusal is only logged, and the controller stays
      // usable.
      if (SDL_GameControllerHasSensor(c, type) && SDL_GameControllerSetSensorEnabled(c, type, SDL_TRUE) != 0) {
        core::logger("platform")->debug("capteur de manette indisponible : {}", SDL_GetError());
      }
    }
    // SDL reports touchpad contacts without being asked.
  }

  // SDL gives fingers in 0..1 from the top-left corner.
  static FingerReading finger(SDL_GameController* c, int index) {
    // Covers the first touchpad only; a pad that tracks one finger gives an empty second contact.
    if (index >= SDL_GameControllerGetNumTouchpadFingers(c, 0)) return {};
    Uint8 down = 0;
    float x = 0;
    float y = 0;
    float pressure = 0;
    if (SDL_GameControllerGetTouchpadFinger(c, 0, index, &down, &x, &y, &pressure) != 0) return {};
    // A finger down at (0.75, 0.25) becomes (0.5, 0.5). The pressure is dropped.
    return finger_reading(down != 0, x, y);
  }

  std::map<SDL_JoystickID, Open> open_;
  // Grows with each successful open and is never reset, so no two entries share an order.
  uint64_t next_order_ = 0;
};

}  // namespace

core::Result<std::unique_ptr<ControllerSource>> open_controllers() {
  // The state keeps following the controllers while the window is in the
  // background, so that nothing released meanwhile reads as still held.
  SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return core::fail("SDL_InitSubSystem : {}", SDL_GetError());
  // The reference just taken passes to the object, whose destructor gives it back; a failed start
  // creates no object and so gives nothing back.
  return std::unique_ptr<ControllerSource>(new SdlControllers());
}

}  // namespace varnel::platform
