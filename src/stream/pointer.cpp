/*
 * Turns mouse and touch input into pointer events for the host. Positions go through
 * host_position, from window coordinates to a 0 to 65535 range over the placed picture. touch
 * follows one finger at a time in current_: it begins undecided and becomes a tap, a drag or, when
 * the caller runs long_press in time, a long press. The outcomes go out through mouse_to, press
 * and release, which also keep the local pointer and the held buttons up to date.
 */
#include "stream/pointer.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace varnel::client {

namespace {

using Event = input::InputEvent;

// The last pixel maps to the full range: with a span of 1920, offset 1919 gives 65535 and offset
// 960 gives 32784. The lower bound of 1 keeps a span of one pixel or less from dividing by zero.
uint16_t to_host_axis(double offset, int64_t span) {
  // Multiplying first keeps whole results whole before the truncation.
  const double v = offset * 65535.0 / double(std::max<int64_t>(span - 1, 1));
  // A position that is no number (a made-up touch) goes to the edge, not
  // through an undefined conversion.
  if (std::isnan(v)) return 0;
  return uint16_t(std::clamp(v, 0.0, 65535.0));
}

int16_t to_wheel_amount(double v) {
  if (std::isnan(v)) return 0;
  return int16_t(std::clamp(std::round(v), -32768.0, 32767.0));
}

uint8_t bit(uint8_t button) { return uint8_t(1u << button); }

}  // namespace

Event::MouseMove host_position(const render::gpu::Placed& placed, double x, double y, uint8_t stream_id) {
  const auto& r = placed.rect;
  // The lift moves the picture up without changing its height, so it enters the top but not the
  // span: with top 100 and lift 30, y 70 is the first row.
  const int64_t top = int64_t{r.top} - placed.lift;
  return Event::MouseMove{
      .stream_id = stream_id,
      .x = to_host_axis(x - r.left, int64_t{r.right} - r.left),
      .y = to_host_axis(y - double(top), int64_t{r.bottom} - r.top),
  };
}

Event::Wheel host_wheel(const platform::MouseWheel& wheel) {
  if (wheel.unit == platform::MouseWheel::Unit::Line)
    return Event::Wheel{to_wheel_amount(-120.0 * wheel.x), to_wheel_amount(120.0 * wheel.y)};
  return Event::Wheel{to_wheel_amount(-wheel.x), to_wheel_amount(wheel.y)};
}

std::optional<uint8_t> host_button_number(platform::MouseButton button) {
  switch (button) {
    case platform::MouseButton::Left:
      return 1;
    case platform::MouseButton::Right:
      return 2;
    case platform::MouseButton::Middle:
      return 3;
    case platform::MouseButton::Back:
      return 4;
    case platform::MouseButton::Forward:
      return 5;
    case platform::MouseButton::Other:
      break;
  }
  return std::nullopt;
}

void tap_key(InputQueue& queue) {
  queue.push_back(Event::Key{.scan = 0x0F, .pressed = true, .extended = false});
  queue.push_back(Event::Key{.scan = 0x0F, .pressed = false, .extended = false});
}

bool PointerInput::holds(platform::MouseButton button) const {
  const auto number = host_button_number(button);
  return number && (held_ & bit(*number)) != 0;
}

void PointerInput::press(uint8_t button, InputQueue& queue) {
  held_ |= bit(button);
  queue.push_back(Event::MouseButton{.button = button, .down = true});
}

void PointerInput::release(uint8_t button, InputQueue& queue) {
  held_ &= uint8_t(~bit(button));
  queue.push_back(Event::MouseButton{.button = button, .down = false});
}

void PointerInput::mouse_to(pace::Instant now, double x, double y, const std::optional<render::gpu::Placed>& placed,
                            InputQueue& queue) {
  // The local pointer moves even when no picture is placed; in that case the host is sent nothing.
  local_ = LocalPointer{x, y, now};
  repaint_ = true;
  if (placed) queue.push_back(host_position(*placed, x, y));
}

void PointerInput::host_click(pace::Instant now, uint8_t button, double x, double y,
                              const std::optional<render::gpu::Placed>& placed, InputQueue& queue) {
  // The move goes first so that the click lands on the given point.
  mouse_to(now, x, y, placed, queue);
  press(button, queue);
  release(button, queue);
}

void PointerInput::host_button(InputQueue& queue) { press(1, queue); }

void PointerInput::cursor_moved(pace::Instant now, double x, double y, const PointerView& view, InputQueue& queue) {
  if (view.grabbed) return;
  mouse_to(now, x, y, view.placed, queue);
}

void PointerInput::wheel(const platform::MouseWheel& wheel, InputQueue& queue) { queue.push_back(host_wheel(wheel)); }

void PointerInput::mouse_input(const platform::MouseInput& input, InputQueue& queue) {
  const auto button = host_button_number(input.button);
  if (!button) return;
  if (input.pressed) {
    press(*button, queue);
  } else {
    release(*button, queue);
  }
}

void PointerInput::touch_started(pace::Instant now, const platform::Touch& touch, const PointerView& view,
                                 InputQueue& queue) {
  double x = touch.x;
  double y = touch.y;
  // A tap soon after and close to the last click reuses its exact position, so that the host sees
  // both clicks on one spot and can take them for a double click.
  if (last_click_ && now - last_click_->at <= kDoubleTapWindow &&
      std::hypot(x - last_click_->x, y - last_click_->y) < kDoubleTapPoints * view.scale) {
    x = last_click_->x;
    y = last_click_->y;
  }
  mouse_to(now, x, y, view.placed, queue);
  current_ = Current{.start = now, .id = touch.id, .x = x, .y = y};
  touch_height_ = float(touch.y + view.shift);
}

void PointerInput::touch(pace::Instant now, const platform::Touch& touch, const PointerView& view,
                         InputQueue& queue) {
  using Phase = platform::TouchPhase;
  if (touch.phase == Phase::Started) {
    // While grabbed only the touch already under way counts.
    if (view.grabbed) return;
    if (!current_) {
      touch_started(now, touch, view, queue);
    } else if (current_->state == TouchState::Undecided) {
      // A second finger is not followed; it turns the coming tap into a right click and rules out
      // a drag or a long press.
      current_->second_finger = true;
    }
    return;
  }
  if (!current_ || current_->id != touch.id) return;
  auto& c = *current_;
  if (touch.phase == Phase::Moved) {
    if (c.state == TouchState::Undecided && !c.second_finger &&
        std::hypot(touch.x - c.x, touch.y - c.y) > kTapSlopPoints * view.scale) {
      c.state = TouchState::Held;
      c.button = 1;
      // The button goes down before the move below, so the drag begins where the touch started
      // rather than where it crossed the slop.
      host_button(queue);
    }
    if (c.state == TouchState::Held) mouse_to(now, touch.x, touch.y, view.placed, queue);
    return;
  }
  // A copy, because c refers into current_, which the next line clears.
  const Current ended = c;
  current_.reset();
  switch (ended.state) {
    case TouchState::LongPressed:
      break;
    case TouchState::Held:
      // Runs however the touch ends, so the button pressed at the start of the drag is let go even
      // without a normal lift.
      mouse_to(now, touch.x, touch.y, view.placed, queue);
      release(ended.button, queue);
      last_click_.reset();
      break;
    case TouchState::Undecided:
      if (touch.phase != Phase::Ended) break;
      if (ended.second_finger) {
        host_click(now, 2, ended.x, ended.y, view.placed, queue);
        last_click_.reset();
      } else {
        host_click(now, 1, ended.x, ended.y, view.placed, queue);
        last_click_ = Click{ended.x, ended.y, now};
      }
      break;
  }
}

std::optional<pace::Instant> PointerInput::long_press(pace::Instant now, const PointerView& view,
                                                      InputQueue& queue) {
  if (!current_ || current_->state != TouchState::Undecided || current_->second_finger) return std::nullopt;
  const auto due = current_->start + kLongPress;
  if (now < due) return due;
  // Once in this state, the finger's later moves and its end send nothing, so the right click is
  // not followed by a second click.
  current_->state = TouchState::LongPressed;
  host_click(now, 2, current_->x, current_->y, view.placed, queue);
  last_click_.reset();
  return std::nullopt;
}

}  // namespace varnel::client
