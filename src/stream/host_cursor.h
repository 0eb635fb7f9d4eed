// The window's cursor during a stream, decided in one place: over the
// picture the host's mouse cursor (the shapes the host sent, cached by id,
// at the size the picture is shown at, or none while the host hides it),
// over the overlay the look the overlay's GUI wants. The overlay draws the
// host cursor from the same cache and state. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "input/cursor.h"
#include "platform/cursor.h"
#include "render/placement.h"

namespace varnel::client {

// Shapes kept at most; the host may reuse ids, so older ones are dropped.
inline constexpr size_t kCursorCacheSize = 64;
inline constexpr double kMinCursorScale = 0.25;
inline constexpr double kMaxCursorScale = 4.0;
// The largest side of a scaled cursor.
inline constexpr uint32_t kMaxScaledCursorSide = 256;

// The cursor image for `shape` shown `scale` times its size: each side
// rounded and kept within 1..256, the pixels resampled bilinearly when the
// size changes, the hotspot scaled and kept inside the image. A shape whose
// pixels do not match its size is passed on unchanged for the window layer
// to refuse.
[[nodiscard]] platform::CursorImage scaled_cursor(const input::cursor::CursorShape& shape, double scale);

class HostCursor {
 public:
  // Files `messages` in arrival order, then sets the window's cursor
  // through `cursor`, unless there is none (null) or the pointer is
  // grabbed. With the pointer over the overlay it takes the overlay's
  // `overlay_look`. Over the picture it shows the host's cursor scaled as
  // the picture placed at `placed` (none: no presenter or no stream
  // configuration yet, shown at its own size), hidden while the host hides
  // it; until the host's first state it only takes back a look the overlay
  // left (the system's arrow, visible).
  void apply(std::vector<input::cursor::CursorMessage> messages, const std::optional<render::gpu::Placed>& placed,
             bool grabbed, platform::Cursor* cursor,
             const std::optional<platform::PointerLook>& overlay_look = std::nullopt);

  // Someone else set the window's cursor and made it visible (the grab's
  // release): the next apply sets the cursor and its visibility again.
  void forget_applied();

  const std::unordered_map<uint32_t, input::cursor::CursorShape>& shapes() const { return shapes_; }
  const std::optional<input::cursor::CursorMessage::State>& state() const { return state_; }
  // The host shows its cursor (false while hidden or not yet known).
  bool host_visible() const { return state_ && state_->visible; }

 private:
  struct Applied {
    uint32_t shape_id = 0;
    int64_t scale_key = 0;
  };

  // True when the host's image for its state is on the window.
  bool show_host_image(const std::optional<render::gpu::Placed>& placed, platform::Cursor& cursor);
  // The system's `shape`; its arrow is the system's default cursor.
  void show_system(platform::SystemCursor shape, platform::Cursor& cursor);
  void show(bool visible, platform::Cursor& cursor);

  std::unordered_map<uint32_t, input::cursor::CursorShape> shapes_;
  std::optional<input::cursor::CursorMessage::State> state_;
  // What the window's cursor shows: a host image, or a system shape the
  // overlay wanted (or the arrow that replaced it); neither once someone
  // else set it.
  std::optional<Applied> applied_;
  std::optional<platform::SystemCursor> system_;
  // The window's cursor was last made invisible.
  bool hidden_ = false;
};

}  // namespace varnel::client
