#include "platform/linux/sdl_window.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "platform/linux/shell_texts.h"
#include "platform/linux/x11_window.h"
#include "platform/main_thread.h"

namespace varnel::platform {

std::optional<WindowIcon> WindowIcon::from_rgba(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  if (width == 0 || height == 0) return std::nullopt;
  // The window layer takes sides that fit a signed int and a pitch that does.
  constexpr uint64_t kMaxSide = uint64_t{std::numeric_limits<int>::max()} / 4;
  if (width > kMaxSide || height > kMaxSide) return std::nullopt;
  if (rgba.size() != uint64_t{width} * height * 4) return std::nullopt;
  return WindowIcon(width, height, std::move(rgba));
}

}  // namespace varnel::platform

namespace varnel::platform::sdl {

namespace {

// The SDL window's data slot through which gl_device finds the context.
constexpr const char* kContextKey = "varnel.gl";

// The last holder of a window's context releases the context, then the
// window; once SDL's video is gone both were freed by SDL itself.
// The session is only looked at: it holds the contexts' control blocks
// itself, and a loop that is gone has no session left or a dead one.
struct ReleaseWindow {
  std::weak_ptr<VideoSession> session;
  void operator()(gl::Context* context) const {
    SDL_Window* window = context->window;
    const auto live = session.lock();
    const bool alive = live && live->alive;
    if (!alive) context->context = nullptr;
    delete context;
    if (alive) SDL_DestroyWindow(window);
  }
};

int to_points(double value) {
  if (!std::isfinite(value)) return 1;
  return int(std::clamp(std::lround(value), 1L, long{std::numeric_limits<int>::max()}));
}

void apply_icon(SDL_Window* window, const WindowIcon& icon) {
  // SDL copies the pixels; the surface only borrows the icon's bytes.
  SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormatFrom(
      const_cast<uint8_t*>(icon.rgba().data()), int(icon.width()), int(icon.height()), 32, int(icon.width() * 4),
      SDL_PIXELFORMAT_RGBA32);
  if (surface == nullptr) return;
  SDL_SetWindowIcon(window, surface);
  SDL_FreeSurface(surface);
}

}  // namespace

core::Result<std::unique_ptr<SdlWindow>> SdlWindow::create(std::shared_ptr<VideoSession> session,
                                                           const WindowAttributes& attributes) {
  if (!on_main_thread()) return core::fail("SDL_CreateWindow : {}", texts::kOffMainThread);
  if (!session->alive) return core::fail("SDL_CreateWindow : {}", texts::kLoopClosed);
  uint32_t flags = gpu::prepare_window_for_gpu() | SDL_WINDOW_ALLOW_HIGHDPI;
  flags |= attributes.visible ? SDL_WINDOW_SHOWN : SDL_WINDOW_HIDDEN;
  if (attributes.resizable) flags |= SDL_WINDOW_RESIZABLE;
  if (attributes.fullscreen) flags |= SDL_WINDOW_FULLSCREEN_DESKTOP;
  SDL_Window* window =
      SDL_CreateWindow(attributes.title.c_str(), SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED,
                       to_points(attributes.size.width), to_points(attributes.size.height), flags);
  if (window == nullptr) return core::fail("SDL_CreateWindow : {}", SDL_GetError());
  SDL_GLContext gl = SDL_GL_CreateContext(window);
  if (gl == nullptr) {
    auto failure = core::fail("SDL_GL_CreateContext : {}", SDL_GetError());
    SDL_DestroyWindow(window);
    return failure;
  }
  if (attributes.icon) apply_icon(window, *attributes.icon);
  std::shared_ptr<gl::Context> context(new gl::Context(window, gl), ReleaseWindow{session});
  context->x11_window = x11_window(window);
  if (context->x11_window) {
    int w = 0;
    int h = 0;
    SDL_GetWindowSize(window, &w, &h);
    context->x11_size = std::pair{w, h};
  }
  std::erase_if(session->contexts, [](const auto& held) { return held.expired(); });
  session->contexts.push_back(context);
  auto made = std::unique_ptr<SdlWindow>(new SdlWindow(std::move(session), std::move(context)));
  // A window shown at creation announces it with an event; it is no change.
  made->session_->windows[made->id_] = {.hidden = !attributes.visible};
  return made;
}

SdlWindow::SdlWindow(std::shared_ptr<VideoSession> session, std::shared_ptr<gl::Context> context)
    : session_(std::move(session)), context_(std::move(context)), published_(context_) {
  id_ = SDL_GetWindowID(context_->window);
  SDL_SetWindowData(context_->window, kContextKey, &published_);
}

SdlWindow::~SdlWindow() {
  if (session_->alive) {
    session_->windows.erase(id_);
    SDL_SetWindowData(context_->window, kContextKey, nullptr);
    // A device still draws with the context: the window stays until it goes,
    // out of sight.
    if (context_.use_count() > 1) SDL_HideWindow(context_->window);
  }
}

SDL_Window* SdlWindow::native() const { return session_->alive ? context_->window : nullptr; }

PointSize point_size_of(const gl::Context& context) {
  int w = 0;
  int h = 0;
  if (context.x11_size) {
    std::tie(w, h) = *context.x11_size;
  } else {
    SDL_GetWindowSize(context.window, &w, &h);
  }
  return {double(std::max(w, 0)), double(std::max(h, 0))};
}

PixelSize pixel_size_of(const gl::Context& context) {
  const auto [w, h] = context.drawable_size();
  return {uint32_t(std::max(w, 0)), uint32_t(std::max(h, 0))};
}

PixelSize SdlWindow::pixel_size() const {
  if (!session_->alive) return {};
  return pixel_size_of(*context_);
}

PixelSize SdlWindow::outer_size() const {
  const PixelSize inner = pixel_size();
  if (!session_->alive) return inner;
  int top = 0;
  int left = 0;
  int bottom = 0;
  int right = 0;
  // Known only once a window manager framed the window; none: no frame.
  if (SDL_GetWindowBordersSize(context_->window, &top, &left, &bottom, &right) != 0) return inner;
  const double scale = scale_factor();
  auto pixels = [scale](int points) { return uint32_t(std::lround(std::max(points, 0) * scale)); };
  return {inner.width + pixels(left) + pixels(right), inner.height + pixels(top) + pixels(bottom)};
}

PointSize SdlWindow::point_size() const {
  if (!session_->alive) return {};
  return point_size_of(*context_);
}

double SdlWindow::scale_factor() const {
  const PointSize points = point_size();
  if (points.width <= 0) return 1.0;
  return double(pixel_size().width) / points.width;
}

void SdlWindow::request_size(PointSize size) {
  if (!session_->alive) return;
  SDL_SetWindowSize(context_->window, to_points(size.width), to_points(size.height));
}

void SdlWindow::set_title(std::string_view title) {
  if (!session_->alive) return;
  SDL_SetWindowTitle(context_->window, std::string(title).c_str());
}

std::string SdlWindow::title() const {
  if (!session_->alive) return {};
  const char* text = SDL_GetWindowTitle(context_->window);
  return text ? text : "";
}

void SdlWindow::set_visible(bool visible) {
  if (!session_->alive) return;
  if (visible) {
    SDL_ShowWindow(context_->window);
  } else {
    SDL_HideWindow(context_->window);
  }
}

bool SdlWindow::visible() const {
  if (!session_->alive) return false;
  return (SDL_GetWindowFlags(context_->window) & SDL_WINDOW_SHOWN) != 0;
}

bool SdlWindow::has_focus() const {
  if (!session_->alive) return false;
  return (SDL_GetWindowFlags(context_->window) & SDL_WINDOW_INPUT_FOCUS) != 0;
}

void SdlWindow::focus() {
  if (!session_->alive) return;
  // A window manager activates a raised window; a bare X server only gives
  // the keyboard to a window it is told to.
  SDL_RaiseWindow(context_->window);
  if (!has_focus()) (void)SDL_SetWindowInputFocus(context_->window);
}

core::Status SdlWindow::set_fullscreen(bool fullscreen) {
  if (!session_->alive) return core::fail("SDL_SetWindowFullscreen : {}", texts::kLoopClosed);
  const bool was = this->fullscreen();
  if (fullscreen && !was) windowed_ = point_size();
  if (SDL_SetWindowFullscreen(context_->window, fullscreen ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0) != 0) {
    return core::fail("SDL_SetWindowFullscreen : {}", SDL_GetError());
  }
  if (!fullscreen && was && windowed_) request_size(*std::exchange(windowed_, std::nullopt));
  return {};
}

void SdlWindow::set_text_input(bool on) {
  // SDL's text input is one switch for the whole application.
  if (on) {
    SDL_StartTextInput();
  } else {
    SDL_StopTextInput();
  }
}

bool SdlWindow::text_input() const { return SDL_IsTextInputActive() == SDL_TRUE; }

bool SdlWindow::fullscreen() const {
  if (!session_->alive) return false;
  return (SDL_GetWindowFlags(context_->window) & SDL_WINDOW_FULLSCREEN_DESKTOP) == SDL_WINDOW_FULLSCREEN_DESKTOP;
}

core::Status SdlWindow::make_current() {
  if (!session_->alive) return core::fail("SDL_GL_MakeCurrent : {}", texts::kLoopClosed);
  if (SDL_GL_MakeCurrent(context_->window, context_->context) != 0) {
    return core::fail("SDL_GL_MakeCurrent : {}", SDL_GetError());
  }
  return {};
}

void SdlWindow::swap() {
  if (!session_->alive) return;
  SDL_GL_SwapWindow(context_->window);
}

std::shared_ptr<gl::Context> window_gl_context(SDL_Window* window) {
  if (window == nullptr) return nullptr;
  const auto* published = static_cast<const std::weak_ptr<gl::Context>*>(SDL_GetWindowData(window, kContextKey));
  return published ? published->lock() : nullptr;
}

}  // namespace varnel::platform::sdl
