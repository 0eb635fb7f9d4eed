#include "platform/linux/sdl_event_loop.h"

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

#include "core/log.h"
#include "platform/linux/display_link_timer.h"
#include "platform/linux/shell_texts.h"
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

namespace {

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

Modifiers modifiers_of(uint16_t mod) {
  return {.shift = (mod & KMOD_SHIFT) != 0,
          .ctrl = (mod & KMOD_CTRL) != 0,
          .alt = (mod & KMOD_ALT) != 0,
          .super = (mod & KMOD_GUI) != 0};
}

RawEvent raw_of(const SDL_Event& event) {
  static_assert(sizeof(SDL_Event) <= sizeof(RawEvent::bytes));
  RawEvent raw;
  std::memcpy(raw.bytes.data(), &event, sizeof event);
  return raw;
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
  if (auto started = start_video(); !started) {
    g_loop_alive.store(false);
    return std::unexpected(std::move(started.error()));
  }
  // A Wake left over from an earlier loop means nothing to this one.
  SDL_FlushEvent(wake_event_type());
  return std::unique_ptr<SdlEventLoop>(new SdlEventLoop());
}

SdlEventLoop::SdlEventLoop()
    : link_(std::make_shared<EventLoopProxy::Link>()), session_(std::make_shared<VideoSession>()) {
  link_->type = wake_event_type();
}

SdlEventLoop::~SdlEventLoop() {
  {
    std::lock_guard lock(link_->mutex);
    link_->open = false;
  }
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
    dispatch(handler, event);
  }
  if (!exiting_) handler.about_to_wait(*this);
  return !exiting_;
}

bool SdlEventLoop::sleep(SDL_Event& event) {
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
    case SDL_WINDOWEVENT:
      // RESIZED always comes with SIZE_CHANGED, which says it.
      if (event.window.event == SDL_WINDOWEVENT_RESIZED) return;
      switch (event.window.event) {
        case SDL_WINDOWEVENT_SIZE_CHANGED:
        case SDL_WINDOWEVENT_CLOSE:
        case SDL_WINDOWEVENT_FOCUS_GAINED:
        case SDL_WINDOWEVENT_FOCUS_LOST:
        case SDL_WINDOWEVENT_SHOWN:
        case SDL_WINDOWEVENT_RESTORED:
        case SDL_WINDOWEVENT_HIDDEN:
        case SDL_WINDOWEVENT_MINIMIZED:
        case SDL_WINDOWEVENT_EXPOSED:
          if (auto kind = window_event(event.window)) handler.event(*this, WindowEvent{event.window.windowID, *kind});
          return;
        default: break;
      }
      break;
    case SDL_KEYDOWN:
    case SDL_KEYUP: {
      const Modifiers now = modifiers_of(event.key.keysym.mod);
      if (now != modifiers_ && session_->windows.contains(event.key.windowID)) {
        modifiers_ = now;
        handler.event(*this, WindowEvent{event.key.windowID, ModifiersChanged{now}});
        if (exiting_) return;
      }
      break;
    }
    default: break;
  }
  handler.event(*this, raw_of(event));
}

std::optional<WindowEventKind> SdlEventLoop::window_event(const SDL_WindowEvent& event) {
  // Events of a window the application has let go of have no one to go to.
  auto state = session_->windows.find(event.windowID);
  if (state == session_->windows.end()) return std::nullopt;
  auto visibility = [&](bool hidden) -> std::optional<WindowEventKind> {
    if (state->second.hidden == hidden) return std::nullopt;
    state->second.hidden = hidden;
    return Occluded{hidden};
  };
  switch (event.event) {
    case SDL_WINDOWEVENT_SIZE_CHANGED: {
      // The event counts points; the application draws in pixels.
      PixelSize size{uint32_t(std::max(event.data1, 0)), uint32_t(std::max(event.data2, 0))};
      if (SDL_Window* window = SDL_GetWindowFromID(event.windowID)) {
        int w = 0;
        int h = 0;
        SDL_GetWindowSizeInPixels(window, &w, &h);
        size = {uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0))};
      }
      return Resized{size};
    }
    case SDL_WINDOWEVENT_CLOSE: return CloseRequested{};
    case SDL_WINDOWEVENT_FOCUS_GAINED: return Focused{true};
    case SDL_WINDOWEVENT_FOCUS_LOST: return Focused{false};
    case SDL_WINDOWEVENT_SHOWN:
    case SDL_WINDOWEVENT_RESTORED: return visibility(false);
    case SDL_WINDOWEVENT_HIDDEN:
    case SDL_WINDOWEVENT_MINIMIZED: return visibility(true);
    case SDL_WINDOWEVENT_EXPOSED: return RedrawRequested{};
    default: return std::nullopt;
  }
}

}  // namespace varnel::platform::sdl
