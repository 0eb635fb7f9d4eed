// The application's windows: each one has a GPU drawing context of its own,
// and an id that the event loop puts on every event meant for it, so that
// several windows (the main one, one per extra host display) live side by
// side. Windows are made by the event loop (event_loop.h) and belong to the
// main thread: every call here runs there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "platform/gpu.h"

namespace varnel::platform {

// Names a window in events; unique among the windows alive at one time.
using WindowId = uint32_t;

// A size in physical pixels, as the GPU draws.
struct PixelSize {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const PixelSize&, const PixelSize&) = default;
};

// A size in points (logical units): pixels divided by the scale factor.
struct PointSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const PointSize&, const PointSize&) = default;
};

// A window icon: straight RGBA, 8 bits a channel, rows top to bottom.
class WindowIcon {
 public:
  // None when the bytes do not hold exactly width × height pixels or a side
  // is 0: the window layer takes no such image.
  [[nodiscard]] static std::optional<WindowIcon> from_rgba(uint32_t width, uint32_t height,
                                                            std::vector<uint8_t> rgba);

  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  const std::vector<uint8_t>& rgba() const { return rgba_; }

 private:
  WindowIcon(uint32_t width, uint32_t height, std::vector<uint8_t> rgba)
      : width_(width), height_(height), rgba_(std::move(rgba)) {}

  uint32_t width_;
  uint32_t height_;
  std::vector<uint8_t> rgba_;
};

struct WindowAttributes {
  std::string title;
  // Inner size in points.
  PointSize size{800, 600};
  bool visible = true;
  bool resizable = true;
  // Borderless on the screen the window is on.
  bool fullscreen = false;
  std::optional<WindowIcon> icon;
};

class Window {
 public:
  virtual ~Window() = default;

  virtual WindowId id() const = 0;

  // The drawable area (the window's inner size).
  virtual PixelSize pixel_size() const = 0;
  // The whole window with the frame the window system draws around it
  // (title bar, borders), in pixels; the drawable area alone where there is
  // no such frame, as off screen or without a window manager.
  virtual PixelSize outer_size() const { return pixel_size(); }
  virtual PointSize point_size() const = 0;
  // Pixels per point (1 on an ordinary screen).
  virtual double scale_factor() const = 0;
  // Asks for a new inner size; the window answers with a Resized event.
  virtual void request_size(PointSize size) = 0;

  virtual void set_title(std::string_view title) = 0;
  virtual std::string title() const = 0;

  // Showing and hiding give the window's Occluded events.
  virtual void set_visible(bool visible) = 0;
  virtual bool visible() const = 0;

  // Whether the keyboard's input goes to this window now. Focus changes
  // come as Focused events; a window that changes hands needs this to know
  // where it stands.
  virtual bool has_focus() const = 0;
  // Brings the window to the front and gives it the keyboard; a window
  // system may refuse (the off-screen driver has no focus at all). The
  // change comes as a Focused event.
  virtual void focus() = 0;

  [[nodiscard]] virtual core::Status set_fullscreen(bool fullscreen) = 0;
  virtual bool fullscreen() const = 0;

  // Allows or forbids typed text in this window (a device with a system
  // keyboard shows or hides it). Main thread only.
  virtual void set_text_input(bool on) = 0;
  virtual bool text_input() const = 0;

  // For gpu::open_device: the device draws with this window's own context.
  virtual gpu::WindowHandle gpu_handle() const = 0;

  // For code that draws by itself: makes this window's context the thread's
  // current one, and shows what was drawn.
  [[nodiscard]] virtual core::Status make_current() = 0;
  virtual void swap() = 0;
};

}  // namespace varnel::platform
