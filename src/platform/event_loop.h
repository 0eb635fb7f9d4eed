// The main thread's event loop: the one place where the main thread sleeps
// and learns of windows, the system and other threads.
//
// Other threads never call into the main thread; they put their data in a
// channel or a shared slot and then send one Wake through a proxy of the
// loop. Wake carries nothing, and wakes sent before the loop got round to
// them may arrive as one: a Wake means "look at your channels".
//
// The loop runs in turns. A turn first sleeps as the control flow says (the
// first turn does not sleep and begins with Resumed), then hands every event
// that is waiting to the handler, in order, then calls about_to_wait, where
// the handler sets the control flow for the next sleep.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/error.h"
#include "platform/window.h"

namespace varnel::platform {

using Instant = std::chrono::steady_clock::time_point;

// --- Events of one window -------------------------------------------------

// The drawable area's new size, in pixels.
struct Resized {
  PixelSize size;
  friend bool operator==(const Resized&, const Resized&) = default;
};

// The user asks to close the window (its close button).
struct CloseRequested {
  friend bool operator==(const CloseRequested&, const CloseRequested&) = default;
};

struct Focused {
  bool focused = false;
  friend bool operator==(const Focused&, const Focused&) = default;
};

struct Modifiers {
  bool shift = false;
  bool ctrl = false;
  bool alt = false;
  bool super = false;
  friend bool operator==(const Modifiers&, const Modifiers&) = default;
};

// The keyboard's modifier keys changed; the new state. Given just before
// the key event that changed it.
struct ModifiersChanged {
  Modifiers state;
  friend bool operator==(const ModifiersChanged&, const ModifiersChanged&) = default;
};

// The window went out of sight (hidden, minimised) or came back. For the
// application's window this is the application going to the background and
// returning to the foreground. Given only when it changes.
struct Occluded {
  bool hidden = false;
  friend bool operator==(const Occluded&, const Occluded&) = default;
};

// The window's content was lost and must be drawn again.
struct RedrawRequested {
  friend bool operator==(const RedrawRequested&, const RedrawRequested&) = default;
};

// The window's pixels per point changed (moved to another screen).
struct ScaleFactorChanged {
  double scale = 1.0;
  friend bool operator==(const ScaleFactorChanged&, const ScaleFactorChanged&) = default;
};

// A key of the keyboard, or text the keyboard typed. `usage` is the key's
// USB HID keyboard usage (the physical key, whatever the layout), none for
// text alone; `repeat` marks the system's own auto-repeat of a held key.
// Text comes as a press without a usage. A key the system cannot name comes
// without a usage and without text.
struct KeyboardInput {
  std::optional<uint16_t> usage;
  bool pressed = false;
  bool repeat = false;
  std::string text;
  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// The pointer moved over the window; window pixels from the top left (the
// mouse's own movement, for relative mode, comes as a RawEvent besides).
struct CursorMoved {
  double x = 0;
  double y = 0;
  friend bool operator==(const CursorMoved&, const CursorMoved&) = default;
};

// The pointer left the window.
struct CursorLeft {
  friend bool operator==(const CursorLeft&, const CursorLeft&) = default;
};

// A wheel turned: in lines (notches) or in pixels (touchpads). y grows
// when the wheel turns away from the user (scrolling up); x grows when it
// tilts to the left, so a tilt to the right is negative. The system's
// "natural" scrolling is already undone: one notch up is y = +1 whichever
// way the desktop scrolls.
struct MouseWheel {
  enum class Unit : uint8_t { Line, Pixel };
  Unit unit = Unit::Line;
  double x = 0;
  double y = 0;
  friend bool operator==(const MouseWheel&, const MouseWheel&) = default;
};

enum class MouseButton : uint8_t { Left, Right, Middle, Back, Forward, Other };

struct MouseInput {
  MouseButton button = MouseButton::Left;
  bool pressed = false;
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

enum class TouchPhase : uint8_t { Started, Moved, Ended, Cancelled };

// One finger on a touch screen; window pixels from the top left. `id` stays
// the same from Started to Ended or Cancelled. The pointer events a system
// makes up from touches are not given: the finger comes only as Touch.
struct Touch {
  uint64_t id = 0;
  TouchPhase phase = TouchPhase::Started;
  double x = 0;
  double y = 0;
  friend bool operator==(const Touch&, const Touch&) = default;
};

using WindowEventKind =
    std::variant<Resized, CloseRequested, Focused, ModifiersChanged, Occluded, RedrawRequested, ScaleFactorChanged,
                 KeyboardInput, CursorMoved, CursorLeft, MouseWheel, MouseInput, Touch>;

struct WindowEvent {
  WindowId window = 0;
  WindowEventKind event;
  friend bool operator==(const WindowEvent&, const WindowEvent&) = default;
};

// --- Events of the loop ---------------------------------------------------

// The application may show windows: once when the loop starts, and again
// whenever the system brings the application back after Suspended.
struct Resumed {
  friend bool operator==(const Resumed&, const Resumed&) = default;
};

// The system took the application's surfaces away (not on a desktop).
struct Suspended {
  friend bool operator==(const Suspended&, const Suspended&) = default;
};

// Another thread has put something in a channel for the main thread.
struct Wake {
  friend bool operator==(const Wake&, const Wake&) = default;
};

// The system asks the program to end (SIGINT, SIGTERM, the desktop session
// closing). Nothing ends by itself: the handler decides.
struct Quit {
  friend bool operator==(const Quit&, const Quit&) = default;
};

// An event the loop passes on untranslated (controllers, the mouse's own
// movement for relative mode, other window notices); the input layer reads
// it through the back end's own header. What a window event says never
// comes again as a raw event, except the mouse's movement: CursorMoved says
// where the pointer is over a window, the raw event how far the mouse moved.
struct RawEvent {
  alignas(8) std::array<std::byte, 64> bytes{};
};

using Event = std::variant<Resumed, Suspended, Wake, WindowEvent, Quit, RawEvent>;

// --- Control flow ---------------------------------------------------------

// How the loop sleeps after a turn: not at all (poll), until an event comes
// (wait), or until an event comes or an instant passes (wait until).
class ControlFlow {
 public:
  enum class Kind : uint8_t { Poll, Wait, WaitUntil };

  static ControlFlow poll() { return ControlFlow(Kind::Poll, {}); }
  static ControlFlow wait() { return ControlFlow(Kind::Wait, {}); }
  static ControlFlow wait_until(Instant deadline) { return ControlFlow(Kind::WaitUntil, deadline); }

  Kind kind() const { return kind_; }
  // Meaningful for WaitUntil only.
  Instant deadline() const { return deadline_; }

  friend bool operator==(const ControlFlow&, const ControlFlow&) = default;

 private:
  ControlFlow(Kind kind, Instant deadline) : kind_(kind), deadline_(deadline) {}
  Kind kind_;
  Instant deadline_;
};

// --- Proxy ----------------------------------------------------------------

// Sends Wake to the loop from any thread; copies share one link to the loop.
// Once the loop is gone every wake fails quietly and touches nothing of it.
class EventLoopProxy {
 public:
  // The back end's side of the link, shared with the loop.
  struct Link;

  // A proxy that wakes nobody.
  EventLoopProxy() = default;
  explicit EventLoopProxy(std::shared_ptr<Link> link) : link_(std::move(link)) {}

  // True when a Wake is on its way (possibly one sent earlier and not yet
  // delivered); false when the loop is gone or could not be reached.
  bool wake() const;

  // So that the proxy stands wherever a plain wake callback is taken.
  void operator()() const { (void)wake(); }

 private:
  std::shared_ptr<Link> link_;
};

// --- Loop and handler -----------------------------------------------------

class EventLoop;

// The application's side of the loop; every call runs on the main thread.
class AppHandler {
 public:
  virtual ~AppHandler() = default;
  // Each event of the turn, in arrival order.
  virtual void event(EventLoop& loop, const Event& event) = 0;
  // Once per turn after its events, before the loop sleeps.
  virtual void about_to_wait(EventLoop& loop) { (void)loop; }
};

class EventLoop {
 public:
  virtual ~EventLoop() = default;

  virtual EventLoopProxy proxy() const = 0;

  [[nodiscard]] virtual core::Result<std::unique_ptr<Window>> create_window(const WindowAttributes& attributes) = 0;

  // Kept until changed; a new loop waits.
  virtual void set_control_flow(ControlFlow flow) = 0;
  virtual ControlFlow control_flow() const = 0;

  // Ends the loop: no event is handed on after the one being handled, and
  // run returns.
  virtual void exit() = 0;
  virtual bool exiting() const = 0;

  // Runs turns until exit.
  virtual void run(AppHandler& handler) = 0;
  // Runs one turn; false when the loop is exiting at its end (a turn begun
  // after exit does nothing).
  virtual bool run_turn(AppHandler& handler) = 0;
};

// Makes the loop; on the main thread only, and one loop at a time.
[[nodiscard]] core::Result<std::unique_ptr<EventLoop>> create_event_loop();

}  // namespace varnel::platform
