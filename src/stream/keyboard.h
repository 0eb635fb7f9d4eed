// Keys for the host. Two roads lead there. With a hardware keyboard every
// key change goes, as its USB HID usage, into a process-wide queue that the
// stream drains once per turn, translating each usage to its PC scan code;
// the system's own auto-repeat never enters that queue, so the client
// repeats the last held key itself. Without one, the keyboard's text is
// typed character by character. Ctrl+Alt+Shift with a key is a stream
// shortcut and never reaches the host.
//
// Everything here but the queue runs on the main thread; the queue may be
// filled from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "input/event.h"
#include "platform/event_loop.h"
#include "proto/control.h"
#include "render/pace.h"

namespace varnel::client {

// --- Hardware keyboard ----------------------------------------------------

// Whether a hardware keyboard is connected: always on a desktop, unless a
// ScopedHwKeyboard says otherwise.
[[nodiscard]] bool hw_keyboard();

// Makes hw_keyboard answer `present` for the life of the value, so that the
// road of a device without a keyboard can be exercised here.
class ScopedHwKeyboard {
 public:
  explicit ScopedHwKeyboard(bool present);
  ~ScopedHwKeyboard();
  ScopedHwKeyboard(const ScopedHwKeyboard&) = delete;
  ScopedHwKeyboard& operator=(const ScopedHwKeyboard&) = delete;

 private:
  int previous_;
};

// A PC set-1 scan code; `extended` keys carry the E0 prefix.
struct ScanCode {
  uint16_t scan = 0;
  bool extended = false;
  friend bool operator==(const ScanCode&, const ScanCode&) = default;
};

// The scan code of a USB HID keyboard usage; none for the usages a PC
// keyboard has no code for (Pause and Power among them).
[[nodiscard]] std::optional<ScanCode> scan_code(uint32_t usage);

// One key change as the keyboard reported it.
struct HwKey {
  uint16_t usage = 0;
  bool pressed = false;
  friend bool operator==(const HwKey&, const HwKey&) = default;
};

// Appends to the hardware key queue; a usage beyond 16 bits is dropped.
void push_hw_key(uint32_t usage, bool pressed);
// Everything queued, in arrival order; the queue is left empty.
[[nodiscard]] std::vector<HwKey> take_hw_keys();

// The repeat of the last held key, fed from the hardware key queue.
class KeyRepeat {
 public:
  static constexpr auto kFirstDelay = std::chrono::milliseconds(450);
  static constexpr auto kInterval = std::chrono::milliseconds(33);

  // One turn's work: drains the hardware key queue into key events on
  // `queue` (presses are dropped while the overlay's menu is open), then
  // repeats the held key when its time has come. The repeat stops while
  // the menu is open or the window has not the focus. Returns the instant
  // of the next repeat, a wake-up candidate of the turn.
  std::optional<pace::Instant> drain(pace::Instant now, bool menu_open, bool focused,
                                     std::vector<input::InputEvent>& queue);

  // The key now repeating, if any.
  std::optional<ScanCode> repeating() const;
  // No key repeats until the next press.
  void stop() { held_.reset(); }

 private:
  struct Held {
    ScanCode key;
    pace::Instant next;
  };
  std::optional<Held> held_;
};

// --- Window keys and shortcuts --------------------------------------------

// What a Ctrl+Alt+Shift shortcut asks of the stream.
struct Shortcut {
  enum class Kind : uint8_t {
    SelectDisplay,        // show host display `display` (0 to 8)
    NextDisplay,          // show the next host display
    ToggleFullscreen,
    ToggleRelativeMouse,  // then print relative_mouse_line with the new state
    ToggleMenu,           // when the overlay exists: menu open or closed, repaint
    CycleFrameRate,       // print and send the outcome's line and request
    Quit,
    CycleResolution,      // print and send the outcome's line and request
    ToggleAllDisplays,
    BotPause,             // pause or resume the bot, when one runs
  };
  Kind kind = Kind::Quit;
  uint8_t display = 0;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};

// The frame-rate and resolution choices the P and R shortcuts step
// through, each 0..2; the stream keeps them for the session.
struct ShortcutChoices {
  uint8_t frame_rate = 0;
  uint8_t resolution = 0;
};

// What a keyboard event of the stream window leaves for the stream to do;
// its input events are already on the queue.
struct KeyOutcome {
  std::optional<Shortcut> shortcut;
  // Printed on standard output as is (it ends with a line feed).
  std::string line;
  // Sent to the host as a control message.
  std::optional<proto::control::ConfigRequest> request;
  // Text was typed: the overlay's after-text events follow it.
  bool typed_text = false;
  // The host was told to release everything: a repeating key stops.
  bool released_all = false;
};

// One keyboard event of the stream window, given the stored modifiers.
// Key changes of a hardware keyboard go into the hardware key queue;
// without one, text is typed and Backspace is sent at once. Shortcuts
// queue a release-all (and, for Delete, a secure attention) themselves.
[[nodiscard]] KeyOutcome key_input(const platform::KeyboardInput& key, const platform::Modifiers& modifiers,
                                   bool hw_keyboard, ShortcutChoices& choices,
                                   std::vector<input::InputEvent>& queue);

// A keyboard event of the physical key M with Ctrl, Alt and Shift held:
// it reaches the stream even while the overlay's menu takes the keyboard.
[[nodiscard]] bool menu_shortcut(const platform::KeyboardInput& key, const platform::Modifiers& modifiers);

// The console line after Ctrl+Alt+Shift+L, given the new state.
[[nodiscard]] std::string relative_mouse_line(bool relative);

}  // namespace varnel::client
