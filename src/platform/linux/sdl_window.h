// Windows over SDL, each with an OpenGL 3.3 core context of its own.
//
// The SDL window lives as long as its GL context is held: by the Window and
// by every GPU device opened on it (gl_device.h), so that a device released
// after its Window never draws into a destroyed window. A Window released
// while a device still holds the context hides its SDL window at once.
#pragma once

#include <SDL.h>

#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "platform/linux/gl_context.h"
#include "platform/window.h"

namespace varnel::platform::sdl {

// What the loop and its windows share on the main thread: whether SDL's
// video is still up (after the loop is gone, SDL has freed every window and
// context itself), and the facts the loop keeps per live window.
struct VideoSession {
  struct WindowState {
    bool hidden = false;
  };
  bool alive = true;
  std::map<WindowId, WindowState> windows;
  // Every window context made, so that the loop can release the ones still
  // held when it goes (SDL frees windows, not contexts).
  std::vector<std::weak_ptr<gl::Context>> contexts;
};

class SdlWindow final : public Window {
 public:
  static core::Result<std::unique_ptr<SdlWindow>> create(std::shared_ptr<VideoSession> session,
                                                         const WindowAttributes& attributes);
  SdlWindow(const SdlWindow&) = delete;
  SdlWindow& operator=(const SdlWindow&) = delete;
  ~SdlWindow() override;

  WindowId id() const override { return id_; }
  PixelSize pixel_size() const override;
  PixelSize outer_size() const override;
  PointSize point_size() const override;
  double scale_factor() const override;
  void request_size(PointSize size) override;
  void set_title(std::string_view title) override;
  std::string title() const override;
  void set_visible(bool visible) override;
  bool visible() const override;
  bool has_focus() const override;
  void focus() override;
  core::Status set_fullscreen(bool fullscreen) override;
  bool fullscreen() const override;
  void set_text_input(bool on) override;
  bool text_input() const override;
  gpu::WindowHandle gpu_handle() const override { return {native()}; }
  core::Status make_current() override;
  void swap() override;

  // Null once SDL's video is gone.
  SDL_Window* native() const;

 private:
  SdlWindow(std::shared_ptr<VideoSession> session, std::shared_ptr<gl::Context> context);

  std::shared_ptr<VideoSession> session_;
  std::shared_ptr<gl::Context> context_;
  // What gl_device finds through the SDL window (see window_gl_context).
  std::weak_ptr<gl::Context> published_;
  WindowId id_ = 0;
  // The size before full screen, put back on leaving it: SDL keeps the
  // screen's where no window manager resized the window.
  std::optional<PointSize> windowed_;
};

// The GL context of a window made by SdlWindow, for a GPU device to draw
// with; null for any other SDL window.
std::shared_ptr<gl::Context> window_gl_context(SDL_Window* window);

// A window's size as the window system has it (see gl::Context::x11_size).
PointSize point_size_of(const gl::Context& context);
PixelSize pixel_size_of(const gl::Context& context);

}  // namespace varnel::platform::sdl
