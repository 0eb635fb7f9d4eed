#include "platform/linux/sdl_event_loop.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/log.h"
#include "platform/linux/display_link_timer.h"
#include "platform/linux/shell_texts.h"
#include "platform/linux/stop_signals.h"
#include "platform/linux/x11_window.h"
#include "platform/main_thread.h"

namespace varnel::platform {

// Shared by the loop and every copy of its proxies. The lock keeps a wake
// and the loop's end apart: once `open` is false no wake reaches SDL.
struct EventLoopProxy::Link {
  std::mutex mutex;
  bool open = true;
  // A Wake sits in SDL's queue, not yet taken by the loop.
  std::atomic<bool> pending{false};
  uint32_t type = 0;
};

bool EventLoopProxy::wake() const {
  if (!link_) return false;
  std::lock_guard lock(link_->mutex);
  if (!link_->open) return false;
  if (link_->pending.exchange(true, std::memory_order_acq_rel)) return true;
  SDL_Event event{};
  event.type = link_->type;
  if (SDL_PushEvent(&event) != 1) {
    link_->pending.store(false, std::memory_order_release);
    return false;
  }
  return true;
}

core::Result<std::unique_ptr<EventLoop>> create_event_loop() {
  auto made = sdl::SdlEventLoop::create();
  if (!made) return std::unexpected(std::move(made.error()));
  return std::unique_ptr<EventLoop>(std::move(*made));
}

}  // namespace varnel::platform

namespace varnel::platform::sdl {

// Rung for every event put in SDL's queue but the mark SDL queues behind
// what it found at each look (which SDL_PollEvent takes for no event). SDL
// calls its event watches just before it queues the event, so a ring may
// come a moment ahead of its event.
struct Doorbell {
  struct Rings {
    uint64_t count = 0;
    Instant last;
  };

  std::mutex mutex;
  std::condition_variable rung;
  Rings rings;

  static int ring(void* userdata, SDL_Event* event) {
    // The mark SDL queues behind what it found at each look of its own.
    if (event->type == SDL_POLLSENTINEL) return 0;
    auto* bell = static_cast<Doorbell*>(userdata);
    {
      std::lock_guard lock(bell->mutex);
      ++bell->rings.count;
      bell->rings.last = std::chrono::steady_clock::now();
    }
    bell->rung.notify_all();
    return 0;
  }
  Rings read() {
    std::lock_guard lock(mutex);
    return rings;
  }
  // Until it rings again after `seen` rings, or `until`.
  void wait_past(uint64_t seen, Instant until) {
    std::unique_lock lock(mutex);
    rung.wait_until(lock, until, [&] { return rings.count != seen; });
  }
};

namespace {

// How long a doorbell sleep goes without looking at SDL's queue, should an
// event ever come in without a ring.
constexpr auto kLongestDoorbellSleep = std::chrono::milliseconds(250);
// How long after a ring its event may still be on its way into the queue.
constexpr auto kRingToEvent = std::chrono::milliseconds(5);

// Events handed on in one turn at most, so that a flood of input cannot keep
// about_to_wait from running; the rest wait for the next turn.
constexpr int kMaxEventsPerTurn = 512;

std::atomic<bool> g_loop_alive{false};

std::shared_ptr<spdlog::logger> log() { return core::logger("platform"); }

core::Status start_video() {
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return {};
  const std::string first = SDL_GetError();
  const char* chosen = SDL_getenv("SDL_VIDEODRIVER");
  if (chosen != nullptr && *chosen != '\0') return core::fail("SDL_InitSubSystem : {}", first);
  // No display to open (a server, CI): the same program runs off screen.
  log()->info(texts::kOffscreenFallback);
  SDL_SetHint(SDL_HINT_VIDEODRIVER, "offscreen");
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return {};
  return core::fail("SDL_InitSubSystem : {}", first);
}

RawEvent raw_of(const SDL_Event& event) {
  static_assert(sizeof(SDL_Event) <= sizeof(RawEvent::bytes));
  RawEvent raw;
  std::memcpy(raw.bytes.data(), &event, sizeof event);
  return raw;
}

// A window's pixels per point and its size in pixels.
struct WindowFacts {
  double scale = 1.0;
  PixelSize pixels;
};

std::optional<WindowFacts> facts_of(WindowId id) {
  const auto context = window_gl_context(SDL_GetWindowFromID(id));
  if (!context) return std::nullopt;
  const PixelSize pixels = pixel_size_of(*context);
  const PointSize points = point_size_of(*context);
  WindowFacts facts;
  facts.pixels = pixels;
  if (points.width > 0 && pixels.width > 0) facts.scale = pixels.width / points.width;
  return facts;
}

MouseButton button_of(uint8_t button) {
  switch (button) {
    case SDL_BUTTON_LEFT: return MouseButton::Left;
    case SDL_BUTTON_RIGHT: return MouseButton::Right;
    case SDL_BUTTON_MIDDLE: return MouseButton::Middle;
    case SDL_BUTTON_X1: return MouseButton::Back;
    case SDL_BUTTON_X2: return MouseButton::Forward;
    default: return MouseButton::Other;
  }
}

// SDL gives to the right and away from the user as positive, and says when
// the system turned both around ("natural" scrolling); the event's x grows
// to the left.
MouseWheel wheel_of(const SDL_MouseWheelEvent& wheel) {
  // Subtractions from 0.0 rather than negations, so that no amount is -0.
  double x = wheel.preciseX;
  double y = wheel.preciseY;
  if (wheel.direction == SDL_MOUSEWHEEL_FLIPPED) {
    x = 0.0 - x;
    y = 0.0 - y;
  }
  return {.unit = MouseWheel::Unit::Line, .x = 0.0 - x, .y = y};
}

bool made_up_from_touch(const SDL_Event& event) {
  switch (event.type) {
    case SDL_MOUSEMOTION: return event.motion.which == SDL_TOUCH_MOUSEID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return event.button.which == SDL_TOUCH_MOUSEID;
    case SDL_MOUSEWHEEL: return event.wheel.which == SDL_TOUCH_MOUSEID;
    default: return false;
  }
}

// Milliseconds to wait for `deadline`, rounded up so that the wait never
// ends before it.
int wait_ms(Instant now, Instant deadline) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return int(std::clamp<int64_t>(left, 1, INT_MAX));
}

}  // namespace

SDL_Event sdl_event(const RawEvent& raw) {
  SDL_Event event;
  std::memcpy(&event, raw.bytes.data(), sizeof event);
  return event;
}

uint32_t wake_event_type() {
  static const uint32_t type = SDL_RegisterEvents(1);
  return type;
}

Modifiers modifiers_of(uint16_t mod) {
  return {.shift = (mod & KMOD_SHIFT) != 0,
          .ctrl = (mod & KMOD_CTRL) != 0,
          .alt = (mod & KMOD_ALT) != 0,
          .super = (mod & KMOD_GUI) != 0};
}

WindowId input_window(const SDL_Event& event) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: return event.key.windowID;
    case SDL_TEXTINPUT: return event.text.windowID;
    case SDL_MOUSEMOTION: return event.motion.windowID;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP: return event.button.windowID;
    case SDL_MOUSEWHEEL: return event.wheel.windowID;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: return event.tfinger.windowID;
    case SDL_WINDOWEVENT: return event.window.windowID;
    default: return 0;
  }
}

std::optional<WindowEventKind> input_event(const SDL_Event& event, double pixels_per_point, PixelSize pixel_size) {
  switch (event.type) {
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      // SDL's scancodes are the keyboard's USB HID usages.
      KeyboardInput key{.pressed = event.type == SDL_KEYDOWN, .repeat = event.key.repeat != 0};
      const int code = int(event.key.keysym.scancode);
      if (code > int(SDL_SCANCODE_UNKNOWN) && code <= 0xFFFF) key.usage = uint16_t(code);
      return key;
    }
    case SDL_TEXTINPUT: {
      const char* text = event.text.text;
      return KeyboardInput{.pressed = true, .text = std::string(text, strnlen(text, sizeof event.text.text))};
    }
    case SDL_MOUSEMOTION:
      return CursorMoved{.x = event.motion.x * pixels_per_point, .y = event.motion.y * pixels_per_point};
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
      return MouseInput{.button = button_of(event.button.button), .pressed = event.type == SDL_MOUSEBUTTONDOWN};
    case SDL_MOUSEWHEEL: return wheel_of(event.wheel);
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: {
      const TouchPhase phase = event.type == SDL_FINGERDOWN   ? TouchPhase::Started
                               : event.type == SDL_FINGERUP ? TouchPhase::Ended
                                                            : TouchPhase::Moved;
      // SDL gives a finger's place as a share of the window, 0 to 1.
      return Touch{.id = uint64_t(event.tfinger.fingerId),
                   .phase = phase,
                   .x = double(event.tfinger.x) * pixel_size.width,
                   .y = double(event.tfinger.y) * pixel_size.height};
    }
    case SDL_WINDOWEVENT:
      if (event.window.event == SDL_WINDOWEVENT_LEAVE) return CursorLeft{};
      return std::nullopt;
    default: return std::nullopt;
  }
}

core::Result<std::unique_ptr<SdlEventLoop>> SdlEventLoop::create() {
  if (!on_main_thread()) return core::fail("SDL_InitSubSystem : {}", texts::kOffMainThread);
  if (wake_event_type() == uint32_t(-1)) return core::fail("SDL_RegisterEvents : {}", SDL_GetError());
  bool expected = false;
  if (!g_loop_alive.compare_exchange_strong(expected, true)) {
    return core::fail("SDL_InitSubSystem : {}", texts::kLoopExists);
  }
  // Closing the last window is the application's business, not a quit.
  SDL_SetHint(SDL_HINT_QUIT_ON_LAST_WINDOW_CLOSE, "0");
  // The screen may sleep except while a stream keeps it awake.
  SDL_SetHint(SDL_HINT_VIDEO_ALLOW_SCREENSAVER, "1");
  std::unique_ptr<StopSignals> stop_signals = StopSignals::install();
  if (stop_signals) SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (auto started = start_video(); !started) {
    stop_signals.reset();
    g_loop_alive.store(false);
    return std::unexpected(std::move(started.error()));
  }
  // A Wake left over from an earlier loop means nothing to this one.
  SDL_FlushEvent(wake_event_type());
  hear_x11_events();
  return std::unique_ptr<SdlEventLoop>(new SdlEventLoop(std::move(stop_signals)));
}

SdlEventLoop::SdlEventLoop(std::unique_ptr<StopSignals> stop_signals)
    : link_(std::make_shared<EventLoopProxy::Link>()),
      session_(std::make_shared<VideoSession>()),
      stop_signals_(std::move(stop_signals)) {
  link_->type = wake_event_type();
  const char* driver = SDL_GetCurrentVideoDriver();
  const std::string_view name = driver != nullptr ? driver : "";
  if (name == "offscreen" || name == "dummy") {
    doorbell_ = std::make_unique<Doorbell>();
    SDL_AddEventWatch(&Doorbell::ring, doorbell_.get());
  }
}

SdlEventLoop::~SdlEventLoop() {
  {
    std::lock_guard lock(link_->mutex);
    link_->open = false;
  }
  // No quit request comes in from here on.
  stop_signals_.reset();
  if (doorbell_) SDL_DelEventWatch(&Doorbell::ring, doorbell_.get());
  // Contexts still held (a window or a device kept past the loop) go now,
  // while SDL's video can still release them; the windows SDL frees itself.
  for (const auto& held : session_->contexts) {
    if (auto context = held.lock(); context && context->context) {
      SDL_GL_DeleteContext(context->context);
      context->context = nullptr;
    }
  }
  session_->alive = false;
  session_->windows.clear();
  SDL_FlushEvent(wake_event_type());
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
  g_loop_alive.store(false);
}

EventLoopProxy SdlEventLoop::proxy() const { return EventLoopProxy(link_); }

core::Result<std::unique_ptr<Window>> SdlEventLoop::create_window(const WindowAttributes& attributes) {
  auto made = SdlWindow::create(session_, attributes);
  if (!made) return std::unexpected(std::move(made.error()));
  std::erase_if(scales_, [&](const auto& seen) { return !session_->windows.contains(seen.first); });
  scales_[(*made)->id()] = (*made)->scale_factor();
  // SDL starts taking text with its video, but a GUI that had no text field
  // may have stopped it since; a window that streams needs it.
  if (SDL_IsTextInputActive() == SDL_FALSE) SDL_StartTextInput();
  return std::unique_ptr<Window>(std::move(*made));
}

void SdlEventLoop::run(AppHandler& handler) {
  while (run_turn(handler)) {
  }
}

bool SdlEventLoop::run_turn(AppHandler& handler) {
  if (exiting_) return false;
  SDL_Event event;
  if (!started_) {
    started_ = true;
    handler.event(*this, Resumed{});
  } else if (sleep(event)) {
    dispatch(handler, event);
  }
  for (int n = 0; n < kMaxEventsPerTurn && !exiting_ && SDL_PollEvent(&event) == 1; ++n) {
    ++taken_;
    dispatch(handler, event);
  }
  if (!exiting_) handler.about_to_wait(*this);
  return !exiting_;
}

bool SdlEventLoop::sleep(SDL_Event& event) {
  if (doorbell_ && flow_.kind() != ControlFlow::Kind::Poll) {
    return sleep_on_doorbell(event, flow_.kind() == ControlFlow::Kind::WaitUntil
                                        ? std::optional(flow_.deadline())
                                        : std::nullopt);
  }
  switch (flow_.kind()) {
    case ControlFlow::Kind::Poll: return false;
    case ControlFlow::Kind::Wait: return SDL_WaitEvent(&event) == 1;
    case ControlFlow::Kind::WaitUntil:
      // SDL counts whole milliseconds from its own tick; a wait that ends a
      // little early goes on for what is left.
      for (;;) {
        const Instant now = std::chrono::steady_clock::now();
        if (now >= flow_.deadline()) return false;
        if (SDL_WaitEventTimeout(&event, wait_ms(now, flow_.deadline())) == 1) return true;
      }
  }
  return false;
}

bool SdlEventLoop::sleep_on_doorbell(SDL_Event& event, std::optional<Instant> deadline) {
  for (;;) {
    // Read before looking: a ring from here on is not missed.
    const Doorbell::Rings rings = doorbell_->read();
    if (SDL_PollEvent(&event) == 1) {
      ++taken_;
      return true;
    }
    const Instant now = std::chrono::steady_clock::now();
    if (deadline && now >= *deadline) return false;
    if (rings.count > taken_) {
      // Rung for an event not taken yet: it is about to land in the queue.
      if (now - rings.last < kRingToEvent) {
        std::this_thread::yield();
        continue;
      }
      // Taken or dropped by someone else: nothing to wait for.
      taken_ = rings.count;
    }
    taken_ = std::min(taken_, rings.count);
    doorbell_->wait_past(rings.count, deadline ? std::min(*deadline, now + kLongestDoorbellSleep)
                                               : now + kLongestDoorbellSleep);
  }
}

void SdlEventLoop::dispatch(AppHandler& handler, const SDL_Event& event) {
  if (handle_display_link_event(event)) return;
  if (event.type == link_->type) {
    // Cleared before the handler looks at its channels: a wake sent from now
    // on brings another turn.
    link_->pending.store(false, std::memory_order_release);
    handler.event(*this, Wake{});
    return;
  }
  switch (event.type) {
    case SDL_QUIT: handler.event(*this, Quit{}); return;
    case SDL_APP_DIDENTERBACKGROUND: handler.event(*this, Suspended{}); return;
    case SDL_APP_DIDENTERFOREGROUND: handler.event(*this, Resumed{}); return;
    default: break;
  }
  if (event.type == SDL_SYSWMEVENT) {
    x11_notice(handler, event);
    return;
  }
  if (input(handler, event)) return;
  if (event.type == SDL_WINDOWEVENT) {
    switch (event.window.event) {
      case SDL_WINDOWEVENT_RESIZED:  // SIZE_CHANGED always comes with it and says it
      case SDL_WINDOWEVENT_SIZE_CHANGED:
      case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      case SDL_WINDOWEVENT_CLOSE:
      case SDL_WINDOWEVENT_FOCUS_GAINED:
      case SDL_WINDOWEVENT_FOCUS_LOST:
      case SDL_WINDOWEVENT_SHOWN:
      case SDL_WINDOWEVENT_RESTORED:
      case SDL_WINDOWEVENT_HIDDEN:
      case SDL_WINDOWEVENT_MINIMIZED:
      case SDL_WINDOWEVENT_EXPOSED: window_notice(handler, event.window); return;
      default: break;
    }
  }
  handler.event(*this, raw_of(event));
}

bool SdlEventLoop::deliver(AppHandler& handler, WindowId window, WindowEventKind kind) {
  handler.event(*this, WindowEvent{window, std::move(kind)});
  return !exiting_;
}

bool SdlEventLoop::input(AppHandler& handler, const SDL_Event& event) {
  WindowId window = 0;
  switch (event.type) {
    case SDL_MOUSEMOTION:
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
    case SDL_MOUSEWHEEL:
      // The finger itself comes as Touch.
      if (made_up_from_touch(event)) return true;
      window = input_window(event);
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
    case SDL_TEXTINPUT: window = input_window(event); break;
    case SDL_FINGERDOWN:
    case SDL_FINGERMOTION:
    case SDL_FINGERUP: window = finger_window(event.tfinger); break;
    case SDL_WINDOWEVENT:
      if (event.window.event != SDL_WINDOWEVENT_LEAVE) return false;
      window = input_window(event);
      break;
    default: return false;
  }
  const std::optional<WindowFacts> facts =
      session_->windows.contains(window) ? facts_of(window) : std::nullopt;
  if (facts) {
    if (event.type == SDL_KEYDOWN || event.type == SDL_KEYUP) {
      const Modifiers now = modifiers_of(event.key.keysym.mod);
      if (now != modifiers_) {
        modifiers_ = now;
        if (!deliver(handler, window, ModifiersChanged{now})) return true;
      }
    }
    if (auto kind = input_event(event, facts->scale, facts->pixels)) {
      if (!deliver(handler, window, std::move(*kind))) return true;
    }
  }
  // Over a window or not, the mouse moved.
  if (event.type == SDL_MOUSEMOTION) handler.event(*this, raw_of(event));
  return true;
}

WindowId SdlEventLoop::finger_window(const SDL_TouchFingerEvent& event) const {
  if (event.windowID != 0) return session_->windows.contains(event.windowID) ? event.windowID : 0;
  for (SDL_Window* focus : {SDL_GetMouseFocus(), SDL_GetKeyboardFocus()}) {
    if (focus == nullptr) continue;
    if (const WindowId id = SDL_GetWindowID(focus); session_->windows.contains(id)) return id;
  }
  if (session_->windows.size() == 1) return session_->windows.begin()->first;
  return 0;
}

void SdlEventLoop::x11_notice(AppHandler& handler, const SDL_Event& event) {
  const auto configured = x11_configured(event);
  if (!configured) return;
  for (const auto& [id, state] : session_->windows) {
    const auto context = window_gl_context(SDL_GetWindowFromID(id));
    if (!context || context->x11_window != configured->window) continue;
    const std::pair size{configured->width, configured->height};
    if (context->x11_size == size) return;
    context->x11_size = size;
    // SDL says nothing when its own idea of the size was this one already.
    deliver(handler, id, Resized{pixel_size_of(*context)});
    return;
  }
}

std::optional<double> SdlEventLoop::scale_change(WindowId window) {
  const auto facts = facts_of(window);
  if (!facts) return std::nullopt;
  auto [seen, fresh] = scales_.try_emplace(window, facts->scale);
  if (fresh || seen->second == facts->scale) return std::nullopt;
  seen->second = facts->scale;
  return facts->scale;
}

void SdlEventLoop::window_notice(AppHandler& handler, const SDL_WindowEvent& event) {
  // Events of a window the application has let go of have no one to go to.
  auto state = session_->windows.find(event.windowID);
  if (state == session_->windows.end()) return;
  const WindowId id = event.windowID;
  auto visibility = [&](bool hidden) {
    if (state->second.hidden == hidden) return;
    state->second.hidden = hidden;
    deliver(handler, id, Occluded{hidden});
  };
  switch (event.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
      // The new pixels per point first, so that the size is read with it.
      if (auto scale = scale_change(id); scale && !deliver(handler, id, ScaleFactorChanged{*scale})) return;
      // The event counts points; the application draws in pixels.
      PixelSize size{uint32_t(std::max(event.data1, 0)), uint32_t(std::max(event.data2, 0))};
      if (auto facts = facts_of(id)) size = facts->pixels;
      deliver(handler, id, Resized{size});
      return;
    }
    case SDL_WINDOWEVENT_DISPLAY_CHANGED:
      if (auto scale = scale_change(id)) deliver(handler, id, ScaleFactorChanged{*scale});
      return;
    case SDL_WINDOWEVENT_CLOSE: deliver(handler, id, CloseRequested{}); return;
    case SDL_WINDOWEVENT_FOCUS_GAINED: deliver(handler, id, Focused{true}); return;
    case SDL_WINDOWEVENT_FOCUS_LOST: deliver(handler, id, Focused{false}); return;
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_RESTORED: visibility(false); return;
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED: visibility(true); return;
    case SDL_WINDOWEVENT_EXPOSED: deliver(handler, id, RedrawRequested{}); return;
    default: return;
  }
}

}  // namespace varnel::platform::sdl
