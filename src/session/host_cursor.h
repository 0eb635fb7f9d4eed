// The host's mouse cursor shown as the window's cursor: the shapes the host
// sent, cached by id, the host's last cursor state, and the cursor image
// made from them at the size the picture is shown at. The overlay draws the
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
  // Files `messages` in arrival order, then, unless there is no window
  // cursor (`cursor` null), the host's visibility is unknown or the pointer
  // is grabbed, shows the host's cursor through `cursor` scaled as the
  // picture placed at `placed` (none: no presenter or no stream
  // configuration yet, shown at its own size).
  void apply(std::vector<input::cursor::CursorMessage> messages, const std::optional<render::gpu::Placed>& placed,
             bool grabbed, platform::Cursor* cursor);

  // Someone else set the window's cursor and made it visible (the grab's
  // release, the pointer leaving the overlay): the next apply sets the
  // host's cursor and visibility again.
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

  std::unordered_map<uint32_t, input::cursor::CursorShape> shapes_;
  std::optional<input::cursor::CursorMessage::State> state_;
  std::optional<Applied> applied_;
  // The window's cursor was last made invisible.
  bool hidden_ = false;
};

}  // namespace varnel::client
