// The bridge between one window and an immediate-mode GUI context: window
// events become the GUI's input (pointer, buttons, wheel, keys, typed text,
// focus), gathered between passes and handed over at the start of the next
// one; after a pass the GUI's platform wishes (the pointer's shape, whether
// text is being typed) are applied to the window.
//
// Also here: the mouse's own movement, which the application reads from
// untranslated events, so that it never looks at the back end's own event
// layout.
//
// Main thread only, like the window it serves.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/time_source.h"
#include "platform/cursor.h"
#include "platform/event_loop.h"
#include "platform/window.h"

struct ImGuiContext;

namespace varnel::platform {

// What one event meant to the GUI.
struct GuiAnswer {
  // The GUI should be painted again.
  bool repaint = false;
  // A key press whose key is Return (or the keypad's Enter).
  bool return_key = false;
};

class GuiInput {
 public:
  virtual ~GuiInput() = default;

  // An event of the adapter's window: everything the GUI takes (keys, text,
  // modifiers, pointer, buttons, wheel, the first finger as the left button,
  // focus) comes this way; the caller passes only its window's events.
  virtual GuiAnswer window_event(const WindowEventKind& event) = 0;
  // An untranslated event: the loop hands on none that the GUI takes, but a
  // back-end event made up by a caller is read as the loop would translate
  // it; events of other windows are ignored.
  virtual GuiAnswer raw_event(const RawEvent& event) = 0;

  // Moves what was gathered since the last pass into the context's input,
  // with the window's size in points and the time since the last pass.
  virtual void take_input() = 0;
  // Input states wait for passes of their own: a press, the moves after it
  // and its release each reach the GUI in one pass at their own position,
  // keys and text typed under some modifiers reach it with those modifiers,
  // not with the ones held by the time of the pass, and a key pressed again
  // before a pass saw its first press gets a pass for each press.
  // True while keys, text or pointer states wait for a pass (those gathered
  // since the last one included); the caller then runs another pass at once.
  virtual bool pending() const = 0;
  // Applies the pass's platform output (text input on or off, the pointer's
  // look) as far as the adapter drives them.
  virtual void apply_output() = 0;
  // The pointer's look the last pass asked for (a text field's I-beam, a
  // resize grip's arrows); whoever owns the window's cursor shows it while
  // the pointer is over the GUI.
  virtual PointerLook wanted_look() const = 0;

  virtual double scale_factor() const = 0;
};

// An adapter for `window` feeding `context`, which it sets up for this
// window (key map, back-end flags, the largest texture side the renderer
// takes). The context must outlive the adapter. The GUI's time steps come
// from `clock` (the system's when none). With `drives_text_input` the
// window's text input is on exactly while a text field wants it; without, it
// is left to whoever holds the window (a stream switches it for its device
// keyboard). Likewise with `drives_cursor` the window's pointer takes the
// GUI's wanted look after each pass; without, the window's cursor belongs
// to someone else (a stream shows the host's over the picture).
[[nodiscard]] std::unique_ptr<GuiInput> gui_input(const Window& window, ImGuiContext* context, double scale_factor,
                                                   uint32_t max_texture_side,
                                                   std::shared_ptr<const core::Clock> clock = nullptr,
                                                   bool drives_text_input = false, bool drives_cursor = false);

// A raw pointer movement, before any pointer acceleration is applied to the
// on-screen pointer: what relative mouse mode sends.
struct MouseDelta {
  double dx = 0;
  double dy = 0;
};

// The movement an untranslated event carries, if it is the mouse's movement
// (the loop hands it on besides the window's CursorMoved).
[[nodiscard]] std::optional<MouseDelta> raw_mouse_motion(const RawEvent& event);

// Takes the pointer for relative mode: held in `window`, hidden, and from
// then on only the mouse's own movement tells how it moves. An error when
// the system cannot (the off-screen driver cannot); nothing is left taken.
[[nodiscard]] core::Status grab_pointer(Window& window);

// Gives the pointer back to the user: no grab, no relative mode, the
// system pointer shown. Used when a stream lets its window go.
void release_pointer(Window& window);

}  // namespace varnel::platform
