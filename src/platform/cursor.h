// The pointer's look over the application's windows. On this desktop the
// host's cursor and the device's pointer are one and the same system cursor,
// so there is one for the whole application, not one per window.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/error.h"

namespace varnel::platform {

// A cursor picture: straight RGBA, 8 bits a channel, rows top to bottom,
// and the pixel that points.
struct CursorImage {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t hot_x = 0;
  uint32_t hot_y = 0;
  std::vector<uint8_t> rgba;
  friend bool operator==(const CursorImage&, const CursorImage&) = default;
};

// The largest side the window layer takes.
inline constexpr uint32_t kMaxCursorSide = 2048;

// The system's own pointer shapes, those a GUI asks for over its controls.
enum class SystemCursor : uint8_t { Arrow, TextInput, Move, ResizeNS, ResizeEW, ResizeNESW, ResizeNWSE, Hand, NotAllowed };

// How the pointer looks: one of the system's shapes, or no pointer at all.
struct PointerLook {
  bool visible = true;
  SystemCursor shape = SystemCursor::Arrow;
  friend bool operator==(const PointerLook&, const PointerLook&) = default;
};

class Cursor {
 public:
  virtual ~Cursor() = default;
  // Shows `image` from now on. An image larger than kMaxCursorSide a side,
  // whose pixels do not match its size or whose hotspot lies outside it is
  // refused with an error, and the previous cursor stays.
  [[nodiscard]] virtual core::Status set_image(const CursorImage& image) = 0;
  // The system's own arrow.
  virtual void set_default() = 0;
  // Another of the system's shapes (the arrow too).
  virtual void set_system(SystemCursor shape) = 0;
  virtual void set_visible(bool visible) = 0;
};

// The window layer's cursor; main thread only, once the event loop exists.
[[nodiscard]] std::unique_ptr<Cursor> system_cursor();

}  // namespace varnel::platform
