// The device's pointer, mouse and touch screen as the host's absolute
// pointer: window positions mapped onto the placed picture, buttons, the
// wheel, and the touch gestures (tap, double tap, drag, two-finger tap,
// long press). Everything here runs on the main thread and only appends
// input events to the stream's queue for the turn's flush; time comes in as
// `now`, so tests drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "input/event.h"
#include "platform/event_loop.h"
#include "render/pace.h"
#include "render/placement.h"

namespace varnel::client {

using InputQueue = std::vector<input::InputEvent>;

// A finger held still this long is a right click.
inline constexpr std::chrono::milliseconds kLongPress{500};
// A tap this soon after the last one, and this close (in points), lands
// exactly on it, so that double clicks register on the host.
inline constexpr std::chrono::nanoseconds kDoubleTapWindow{449'999'999};
inline constexpr double kDoubleTapPoints = 32;
// A finger that travels farther than this (in points) drags.
inline constexpr double kTapSlopPoints = 10;

// The host's absolute position under window pixel (x, y) over a picture
// placed at `placed` and lifted by its shift; clamped to the picture.
[[nodiscard]] input::InputEvent::MouseMove host_position(const render::gpu::Placed& placed, double x, double y,
                                                         uint8_t stream_id = 0);

// The host's wheel amount for a window wheel event, in 1/120 of a notch.
[[nodiscard]] input::InputEvent::Wheel host_wheel(const platform::MouseWheel& wheel);

// The host's button number (1 left … 5 forward); none for other buttons.
[[nodiscard]] std::optional<uint8_t> host_button_number(platform::MouseButton button);

// One tap of the Tab key.
void tap_key(InputQueue& queue);

// What the stream knows of its main window when it hands over an event.
struct PointerView {
  // Where the picture of the stream's configured size goes, with its lift;
  // none while there is no presenter or no stream configuration yet.
  std::optional<render::gpu::Placed> placed;
  // The presenter's current upward shift; 0 without a presenter.
  int32_t shift = 0;
  // The main window's pixels per point; 1 without a window.
  double scale = 1.0;
  // The pointer is confined to the window for the relative mouse.
  bool grabbed = false;
};

// The last device pointer position, in window pixels.
struct LocalPointer {
  double x = 0;
  double y = 0;
  pace::Instant at;
  friend bool operator==(const LocalPointer&, const LocalPointer&) = default;
};

class PointerInput {
 public:
  // ---- Window events of the main window, once the overlay let them by.
  // The pointer moved; ignored while grabbed.
  void cursor_moved(pace::Instant now, double x, double y, const PointerView& view, InputQueue& queue);
  void wheel(const platform::MouseWheel& wheel, InputQueue& queue);
  void mouse_input(const platform::MouseInput& input, InputQueue& queue);
  // Every touch on this desktop is a finger: no pointer device shows up
  // as a touch here.
  void touch(pace::Instant now, const platform::Touch& touch, const PointerView& view, InputQueue& queue);

  // ---- Per turn.
  // Turns a finger held still long enough into a right click; otherwise
  // gives the instant the pending long press falls due, if any.
  [[nodiscard]] std::optional<pace::Instant> long_press(pace::Instant now, const PointerView& view,
                                                        InputQueue& queue);

  // ---- Small operations the stream and the test script use.
  // Records the local pointer and, when a picture is placed, moves the host
  // pointer under (x, y).
  void mouse_to(pace::Instant now, double x, double y, const std::optional<render::gpu::Placed>& placed,
                InputQueue& queue);
  void host_click(pace::Instant now, uint8_t button, double x, double y,
                  const std::optional<render::gpu::Placed>& placed, InputQueue& queue);
  // Left button down; its release comes from a later event.
  void host_button(InputQueue& queue);

  // Bit n set: the host was told button n is down.
  uint8_t held_buttons() const { return held_; }
  // Whether the host holds this window button (its release must reach it).
  bool holds(platform::MouseButton button) const;
  // The window-pixel height of the last touch start plus the picture's shift.
  std::optional<float> touch_height() const { return touch_height_; }
  const std::optional<LocalPointer>& local_pointer() const { return local_; }
  bool touch_current() const { return current_.has_value(); }
  // Whether the pointer moved since last asked (the overlay repaints).
  [[nodiscard]] bool take_repaint() { return std::exchange(repaint_, false); }

 private:
  enum class TouchState : uint8_t { Undecided = 0, Held = 1, LongPressed = 2 };
  struct Current {
    pace::Instant start;
    uint64_t id = 0;
    double x = 0;
    double y = 0;
    TouchState state = TouchState::Undecided;
    uint8_t button = 1;
    bool second_finger = false;
  };
  struct Click {
    double x = 0;
    double y = 0;
    pace::Instant at;
  };

  void press(uint8_t button, InputQueue& queue);
  void release(uint8_t button, InputQueue& queue);
  void touch_started(pace::Instant now, const platform::Touch& touch, const PointerView& view, InputQueue& queue);

  std::optional<Current> current_;
  std::optional<Click> last_click_;
  std::optional<float> touch_height_;
  std::optional<LocalPointer> local_;
  uint8_t held_ = 0;
  bool repaint_ = false;
};

}  // namespace varnel::client
