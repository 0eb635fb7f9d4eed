/*
 * Keeps the host's cursor shapes and state, and decides what the window's cursor looks like. apply
 * first files the messages, then follows either the overlay's look or the host's state, through
 * show_host_image, show_system and show. These three remember what they last set, so the window is
 * called only on a change. applied_ and system_ are never both set: whichever kind of cursor goes
 * on the window clears the record of the other.
 */
#include "stream/host_cursor.h"

#include <algorithm>
#include <cmath>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/log.h"

namespace varnel::client {

namespace {

using input::cursor::CursorMessage;
using input::cursor::CursorShape;

// A 32-pixel side at 1.5 gives 48; a 1-pixel side at 0.25 rounds to 0 and is raised to 1, so no
// image ends up empty.
uint32_t scaled_side(double scale, uint32_t side) {
  return uint32_t(std::clamp(std::round(scale * side), 1.0, double(kMaxScaledCursorSide)));
}

// Where target pixel `i` of `to` samples a row or column of `from` pixels:
// the lower neighbour, the upper one and the weight of the upper one.
struct Sample {
  uint32_t low;
  uint32_t high;
  double weight;
};

// Aligns pixel centres, hence the two halves. Going from 2 pixels to 4, target 1 falls at 1.5 × 2
// / 4 - 0.5 = 0.25: neighbours 0 and 1, upper weight 0.25. Targets 0 and 3 fall outside and are
// clamped to the edge pixels. `from` must be at least 1, or from - 1 wraps.
Sample sample(uint32_t i, uint32_t from, uint32_t to) {
  const double pos = std::clamp((i + 0.5) * from / to - 0.5, 0.0, double(from - 1));
  const auto low = uint32_t(std::floor(pos));
  return Sample{low, std::min(low + 1, from - 1), pos - low};
}

// Blends along x in the two neighbouring rows, then between the rows, for each of the four
// channels alone. `src` must hold sw × sh × 4 bytes, since the reads are not checked;
// scaled_cursor makes sure of it.
std::vector<uint8_t> resample(const core::Bytes& src, uint32_t sw, uint32_t sh, uint32_t tw, uint32_t th) {
  std::vector<uint8_t> out(size_t(tw) * th * 4);
  auto at = [&](uint32_t x, uint32_t y, uint32_t c) { return double(src[(size_t(y) * sw + x) * 4 + c]); };
  for (uint32_t j = 0; j < th; ++j) {
    const Sample sy = sample(j, sh, th);
    for (uint32_t i = 0; i < tw; ++i) {
      const Sample sx = sample(i, sw, tw);
      for (uint32_t c = 0; c < 4; ++c) {
        const double top = at(sx.low, sy.low, c) * (1 - sx.weight) + at(sx.high, sy.low, c) * sx.weight;
        const double bottom = at(sx.low, sy.high, c) * (1 - sx.weight) + at(sx.high, sy.high, c) * sx.weight;
        const double v = top * (1 - sy.weight) + bottom * sy.weight;
        out[(size_t(j) * tw + i) * 4 + c] = uint8_t(std::min(std::round(v), 255.0));
      }
    }
  }
  return out;
}

}  // namespace

platform::CursorImage scaled_cursor(const CursorShape& shape, double scale) {
  // Widened to size_t before multiplying, so large sides cannot wrap in 32 bits and match a short
  // buffer by accident.
  const bool whole = shape.width > 0 && shape.height > 0 && shape.rgba.size() == size_t(shape.width) * shape.height * 4;
  if (!whole)
    return platform::CursorImage{shape.width, shape.height, shape.hotspot_x, shape.hotspot_y,
                                 std::vector<uint8_t>(shape.rgba.begin(), shape.rgba.end())};
  platform::CursorImage image;
  image.width = scaled_side(scale, shape.width);
  image.height = scaled_side(scale, shape.height);
  if (image.width == shape.width && image.height == shape.height) {
    image.rgba.assign(shape.rgba.begin(), shape.rgba.end());
  } else {
    image.rgba = resample(shape.rgba, shape.width, shape.height, image.width, image.height);
  }
  // Both sides are at least 1 here, so the subtraction cannot wrap. A hotspot at 5 with scale 1.5
  // gives 7.5, rounded to 8.
  image.hot_x = std::min(image.width - 1, uint32_t(std::round(scale * shape.hotspot_x)));
  image.hot_y = std::min(image.height - 1, uint32_t(std::round(scale * shape.hotspot_y)));
  return image;
}

void HostCursor::apply(std::vector<CursorMessage> messages, const std::optional<render::gpu::Placed>& placed,
                       bool grabbed, platform::Cursor* cursor, const std::optional<platform::PointerLook>& overlay_look) {
  // Filed even without a cursor or during a grab, so the cache and state are current once the
  // cursor can be set again.
  for (auto& message : messages) {
    std::visit(
        [&](auto& m) {
          using T = std::decay_t<decltype(m)>;
          if constexpr (std::is_same_v<T, CursorMessage::State>) {
            state_ = m;
          } else {
            // Only a new id grows the cache; a replaced shape keeps the others.
            if (shapes_.size() >= kCursorCacheSize && !shapes_.contains(m.id)) shapes_.clear();
            // Read before the shape is moved into the map.
            const uint32_t id = m.id;
            // A new image under the id on the window must reach the window.
            if (applied_ && applied_->shape_id == id) applied_.reset();
            shapes_.insert_or_assign(id, std::move(m));
          }
        },
        message.kind);
  }
  if (!cursor || grabbed) return;

  if (overlay_look) {
    // The shape is set before the cursor is made visible, so the previous look does not flash. A
    // hidden look leaves the shape alone.
    if (overlay_look->visible) show_system(overlay_look->shape, *cursor);
    show(overlay_look->visible, *cursor);
    return;
  }
  // Visibility and image are handled apart: while the host hides its cursor, the image is still
  // kept up to date for when it shows again.
  show(!state_ || state_->visible, *cursor);
  if (show_host_image(placed, *cursor)) return;
  // A look the overlay left makes way for the arrow while the host's own is
  // not known (or refused).
  if (system_ && *system_ != platform::SystemCursor::Arrow) show_system(platform::SystemCursor::Arrow, *cursor);
}

bool HostCursor::show_host_image(const std::optional<render::gpu::Placed>& placed, platform::Cursor& cursor) {
  if (!state_) return false;
  const auto found = shapes_.find(state_->shape_id);
  if (found == shapes_.end()) return false;
  double scale = 1.0;
  // A picture 1280 wide for a state width of 1920 gives 0.667. The floor of 1 avoids dividing by
  // zero.
  if (placed) scale = double(placed->rect.width()) / std::max<double>(state_->width, 1);
  scale = std::clamp(scale, kMinCursorScale, kMaxCursorScale);
  // Compared in thousandths, so a tiny change of placement does not rebuild the image: 0.6668 and
  // 0.6671 both give 667.
  const auto key = int64_t(std::llround(scale * 1000));
  if (applied_ && applied_->shape_id == state_->shape_id && applied_->scale_key == key) return true;

  // On a refusal the records stay as they were, so the image is tried again at the next apply.
  if (auto set = cursor.set_image(scaled_cursor(found->second, scale)); !set) {
    core::log_with_error(core::logger("client"), core::LogLevel::debug, "forme de curseur refusée", set.error());
    return false;
  }
  applied_ = Applied{state_->shape_id, key};
  system_.reset();
  return true;
}

void HostCursor::show_system(platform::SystemCursor shape, platform::Cursor& cursor) {
  if (system_ == shape) return;
  if (shape == platform::SystemCursor::Arrow) {
    cursor.set_default();
  } else {
    cursor.set_system(shape);
  }
  system_ = shape;
  // Forces the host's image to be set again once the pointer is back over the picture.
  applied_.reset();
}

void HostCursor::show(bool visible, platform::Cursor& cursor) {
  // The flags have opposite senses: when they differ, the window already is as asked.
  if (hidden_ != visible) return;
  cursor.set_visible(visible);
  hidden_ = !visible;
}

// With hidden_ false, the next apply calls set_visible only if the cursor has to be hidden.
void HostCursor::forget_applied() {
  applied_.reset();
  system_.reset();
  hidden_ = false;
}

}  // namespace varnel::client
