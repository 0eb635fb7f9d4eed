// The on-screen controls' share of the stream: the control the options name,
// docked when the window is attached, and the device keyboard raised and
// lowered by the host's text focus.
#include <utility>

#include "stream/keyboard.h"
#include "stream/stream.h"

namespace varnel::client {

void Stream::dock_on_screen_control() {
  if (!overlay_ || !opts_.on_screen) return;
  overlay::Actions actions;
  overlay_->set_dock(*opts_.on_screen == shell::OnScreen::Gamepad ? overlay::Dock::Pad : overlay::Dock::Keyboard,
                     actions);
  // Only the input goes out; nothing else of a docking made before the
  // first frame is carried out.
  for (auto& action : actions) {
    auto* input = std::get_if<overlay::Action::Input>(&action.kind);
    if (!input) continue;
    for (auto& event : input->events) {
      if (auto* pad = event.get_if<input::InputEvent::Pad>(); pad && pad->slot == overlay::kOnScreenPadSlot)
        pad->slot = on_screen_slot();
      input_.push_back(std::move(event));
    }
  }
}

void Stream::text_focus(bool editing) {
  if (!overlay_ || !overlay_->prefs.auto_keyboard) return;
  overlay::Overlay& o = *overlay_;
  auto keyboard = [&](bool shown) {
    if (loop_) {
      on_menu(*loop_, overlay::Action::DeviceKeyboard{shown});
    } else if (window_) {
      window_->set_text_input(shown);
    }
  };
  if (editing) {
    // A hardware keyboard types into the field already.
    if (hw_keyboard()) return;
    if (!o.device_keyboard) o.keyboard_auto_opened = true;
    o.device_keyboard = true;
    o.keyboard_seen = false;
    keyboard(true);
  } else if (std::exchange(o.keyboard_auto_opened, false) && o.device_keyboard) {
    o.device_keyboard = false;
    keyboard(false);
  }
  o.redraw = true;
}

}  // namespace varnel::client
