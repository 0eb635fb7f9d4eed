// The stream window's input for the host: what the overlay lets by of the
// window's events, keys and shortcuts, the pointer and touches, the host's
// cursor, the relative mouse's grab and the game controllers, turn by turn.
#include <cstdio>

#include "stream/stream.h"
#include "stream/stream_pointer.h"
#include "core/log.h"
#include "input/pad_presentation.h"
#include "platform/gui_input.h"

namespace varnel::client {
namespace {

namespace pc = proto::control;


}  // namespace

std::optional<render::gpu::Placed> Stream::placed() const {
  const auto& config = frames_->config();
  if (!presenter_ || !config) return std::nullopt;
  return presenter_->placed(config->width(), config->height());
}

PointerView Stream::pointer_view() const {
  PointerView view;
  view.placed = placed();
  view.shift = presenter_ ? presenter_->shift() : 0;
  view.scale = window_ ? window_->scale_factor() : 1.0;
  view.grabbed = grabbed_;
  return view;
}

void Stream::mouse_to(double x, double y) {
  pointer_.mouse_to(clock_->now(), x, y, placed(), input_);
  if (pointer_.take_repaint() && overlay_) overlay_->redraw = true;
}

void Stream::tap_key() { client::tap_key(input_); }

bool Stream::pointer_over_overlay() const {
  return overlay_ && overlay_->pointer_present &&
         overlay_->in_occupied(overlay_->pointer_pos.first, overlay_->pointer_pos.second);
}

void Stream::apply_cursor() {
  auto messages = frames_->take_cursor_messages();
  if (!messages.empty() && overlay_) overlay_->redraw = true;
  std::optional<platform::PointerLook> overlay_look;
  if (pointer_over_overlay()) overlay_look = gui_input_ ? gui_input_->wanted_look() : platform::PointerLook{};
  host_cursor_.apply(std::move(messages), placed(), grabbed_, window_ ? cursor_.get() : nullptr, overlay_look);
}

void Stream::release_everything() {
  // The host lets go of whatever it was told is held, and hears every pad
  // again at the next reading.
  recent_pads_.clear();
  if (pads_) pads_->invalidate();
  input_.push_back(input::InputEvent::ReleaseAll{});
}

void Stream::key_event(platform::EventLoop& loop, const platform::KeyboardInput& key) {
  const KeyOutcome outcome = key_input(key, modifiers_, hw_keyboard(), shortcut_choices_, input_);
  // The key's own release may be the one the shortcut took: a repeat
  // would press it again on the host with nothing to let it go.
  if (outcome.released_all) key_repeat_.stop();
  // Typed text lets go of the on-screen keys' one-shot modifiers after it.
  if (outcome.typed_text && overlay_) {
    auto released = overlay_->after_text();
    input_.insert(input_.end(), released.begin(), released.end());
  }
  if (!outcome.line.empty()) {
    std::fputs(outcome.line.c_str(), stdout);
    std::fflush(stdout);
  }
  if (outcome.request) {
    pc::ControlMessage message;
    *message.mutable_config_request() = *outcome.request;
    net_->send(message);
  }
  if (outcome.shortcut) run_shortcut(loop, *outcome.shortcut);
}

void Stream::run_shortcut(platform::EventLoop& loop, const Shortcut& shortcut) {
  switch (shortcut.kind) {
    case Shortcut::Kind::SelectDisplay:
      select_display(shortcut.display);
      break;
    case Shortcut::Kind::NextDisplay:
      select_display(std::nullopt);
      break;
    case Shortcut::Kind::ToggleFullscreen:
      toggle_fullscreen();
      break;
    case Shortcut::Kind::ToggleRelativeMouse:
      relative_mouse_ = !relative_mouse_;
      std::fputs(relative_mouse_line(relative_mouse_).c_str(), stdout);
      std::fflush(stdout);
      break;
    case Shortcut::Kind::ToggleMenu:
      if (overlay_) {
        overlay_->menu_open = !overlay_->menu_open;
        overlay_->redraw = true;
      }
      break;
    case Shortcut::Kind::Quit:
      quit(loop);
      break;
    case Shortcut::Kind::ToggleAllDisplays:
      toggle_all_displays();
      break;
    case Shortcut::Kind::CycleFrameRate:
    case Shortcut::Kind::CycleResolution:
      // Their line and request are the outcome's.
      break;
    case Shortcut::Kind::BotPause:
      toggle_bot_pause();
      break;
  }
}

// ---- Per-turn steps

void Stream::grab_pointer() {
  const bool over_overlay = overlay_ && (overlay_->menu_open || pointer_over_overlay());
  const bool wanted = relative_mouse_ && focused_ && !over_overlay;
  if (wanted && !grabbed_ && window_) {
    if (auto grabbed = platform::grab_pointer(*window_); grabbed) {
      grabbed_ = true;
    } else {
      core::log_warn(core::logger("client"), "souris relative indisponible", grabbed.error());
      relative_mouse_ = false;
    }
  } else if (!wanted && grabbed_) {
    if (window_) platform::release_pointer(*window_);
    host_cursor_.forget_applied();
    grabbed_ = false;
    apply_cursor();
  }
}

std::optional<pace::Instant> Stream::poll_gamepads(pace::Instant now) {
  if (!pads_ || !focused_) return std::nullopt;
  auto events = pads_->poll(now, input::ps_as_xbox());
  bot_take_over(events);
  input_.insert(input_.end(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  return pads_->wake_at(now);
}

// The window layer gives hover and trackpad scrolling as window events
// (CursorMoved, MouseWheel), so the slots another platform fills from its
// own callbacks stay empty here.
void Stream::take_hover(platform::EventLoop& loop) { (void)loop; }
void Stream::take_scroll(platform::EventLoop& loop) { (void)loop; }

void Stream::show_pointer() {
  if (pointer_over_overlay() || !host_cursor_.host_visible()) {
    mobile::set_pointer_hidden(false);
  } else {
    mobile::set_pointer_hidden(!grabbed_);
  }
}

std::optional<pace::Instant> Stream::read_hardware_keys(pace::Instant now) {
  return key_repeat_.drain(now, overlay_ && overlay_->menu_open, focused_, input_);
}

std::optional<pace::Instant> Stream::long_press(pace::Instant now) {
  return pointer_.long_press(now, pointer_view(), input_);
}

void Stream::pad_keep_alive(pace::Instant now) { gamepad::keep_alive(recent_pads_, input_, now); }

}  // namespace varnel::client
