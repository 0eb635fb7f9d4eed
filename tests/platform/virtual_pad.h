// A game controller that exists only inside SDL: attached with the full
// gamepad layout (its buttons and axes numbered as SDL's game-controller
// ones), moved by the test, and detached again.
#pragma once

#include <SDL.h>

#include <cstdint>

namespace varnel::platform::testing {

class VirtualPad {
 public:
  // Vendor and product ids decide which kind of controller SDL takes it for
  // (0x054C:0x0CE6 is a DualSense); zero is a plain gamepad.
  explicit VirtualPad(uint16_t vendor = 0, uint16_t product = 0) {
    if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) return;
    subsystem_ = true;
    SDL_VirtualJoystickDesc desc{};
    desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    desc.naxes = SDL_CONTROLLER_AXIS_MAX;
    desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
    desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
    desc.vendor_id = vendor;
    desc.product_id = product;
    desc.name = "manette virtuelle";
    const int index = SDL_JoystickAttachVirtualEx(&desc);
    if (index < 0) return;
    joystick_ = SDL_JoystickOpen(index);
    if (joystick_ == nullptr) return;
    trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 0);
    trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 0);
  }
  VirtualPad(const VirtualPad&) = delete;
  VirtualPad& operator=(const VirtualPad&) = delete;
  ~VirtualPad() {
    unplug();
    if (subsystem_) SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
  }

  bool attached() const { return joystick_ != nullptr; }
  SDL_JoystickID id() const { return joystick_ != nullptr ? SDL_JoystickInstanceID(joystick_) : -1; }

  void axis(SDL_GameControllerAxis which, Sint16 value) { SDL_JoystickSetVirtualAxis(joystick_, which, value); }
  // A trigger as SDL's game-controller layer reports it (0..32767), set
  // through the virtual axis that SDL stretches over the whole signed range.
  void trigger(SDL_GameControllerAxis which, Sint16 value) {
    const int64_t scaled = (int64_t(value) * 65535 + 32766) / 32767;  // rounded up
    axis(which, Sint16(scaled - 32768));
  }
  void button(SDL_GameControllerButton which, bool down) {
    SDL_JoystickSetVirtualButton(joystick_, which, down ? SDL_PRESSED : SDL_RELEASED);
  }

  void unplug() {
    if (joystick_ == nullptr) return;
    const SDL_JoystickID id = SDL_JoystickInstanceID(joystick_);
    for (int index = 0; index < SDL_NumJoysticks(); ++index) {
      if (SDL_JoystickGetDeviceInstanceID(index) == id) {
        SDL_JoystickDetachVirtual(index);
        break;
      }
    }
    SDL_JoystickClose(joystick_);
    joystick_ = nullptr;
  }

 private:
  bool subsystem_ = false;
  SDL_Joystick* joystick_ = nullptr;
};

}  // namespace varnel::platform::testing
