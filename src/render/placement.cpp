/*
 * Fits the video into the window and works out which part of it shows. place() gives the unlifted
 * rectangle and the lift, visible_part() turns these into a crop and a viewport, and upscales()
 * decides from them whether the upscaling pass applies. Sums run in int64_t and are narrowed at
 * the end, and no state is kept.
 */
#include "render/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace varnel::render::gpu {

namespace {

// The picture's anchor ends this many rows above the keyboard's top edge.
constexpr int64_t kKeyboardMargin = 24;

// Rounds half away from zero; values no window can have are held at a bound
// so that the integer arithmetic below stays defined.
int64_t round_held(double v) {
  // NaN is sorted out first because clamp lets it through and llround has no defined result for
  // it.
  if (std::isnan(v)) return 0;
  constexpr double kBound = 1e15;
  return std::llround(std::clamp(v, -kBound, kBound));
}

int32_t to_i32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

// clamp() without its precondition lo <= hi: lo wins.
int64_t bound(int64_t v, int64_t lo, int64_t hi) { return std::max(lo, std::min(v, hi)); }

}  // namespace

Placed place(const PlacementInputs& in, uint32_t video_width, uint32_t video_height) {
  const double w = std::max<uint32_t>(video_width, 1);
  const double h = std::max<uint32_t>(video_height, 1);
  // Widened to signed, so that insets larger than the surface give a negative size instead of
  // wrapping.
  const int64_t sw = in.surface_width;
  const int64_t sh = in.surface_height;
  const int64_t inset = in.inset;
  const int64_t reserve = in.bottom_reserve;

  const double scale = std::min(double(sw - 2 * inset) / w, double(sh - 2 * inset - reserve) / h);
  const int64_t height = round_held(scale * h);
  // Centred on the whole surface unless that would enter the reserve: a 1000 x 1000 video on 1000
  // x 800 with reserve 100 is scaled by 0.7 to 700 rows, and top is 0 rather than the centred 50.
  const int64_t top = std::min(sh - inset - reserve - height, (sh - height) / 2);
  const int64_t bottom = top + height;
  const int64_t width = round_held(scale * w);
  const int64_t left = (sw - width) / 2;
  const int64_t right = left + width;

  int64_t lift = 0;
  if (in.lift != Lift::None) {
    const int64_t anchor = in.lift == Lift::Bottom ? bottom : bound(round_held(in.focus_y), top, bottom);
    const int64_t keyboard = in.keyboard_height;
    // With surface height 800, bottom 700 and keyboard 300, focus row 500 gives lift 24 and lands
    // at 476, 24 rows above the keyboard. The upper bound stops the lift once the bottom edge
    // meets the keyboard, so Lift::Bottom gives 200 here, not 224.
    lift = bound(anchor + keyboard - sh + kKeyboardMargin, 0, std::max<int64_t>(bottom + keyboard - sh, 0));
  }
  return Placed{Rect{to_i32(left), to_i32(top), to_i32(right), to_i32(bottom)}, to_i32(lift)};
}

Visible visible_part(const Placed& placed, uint32_t surface_height) {
  const int64_t top = placed.rect.top;
  const int64_t bottom = placed.rect.bottom;
  const int64_t lift = placed.lift;
  const int64_t visible_top = std::max<int64_t>(top - lift, 0);
  // At least one row stays, so the viewport is never empty even when the picture lies wholly
  // outside the surface.
  const int64_t visible_bottom = std::max(std::min<int64_t>(surface_height, bottom - lift), visible_top + 1);
  const double placed_height = double(std::max<int64_t>(bottom - top, 1));

  Visible out;
  out.crop.off_x = 0.0f;
  // Rows 0 to 700 lifted by 200 show from row 0 to 500: the crop starts at 200/700 and covers
  // 500/700 of the texture.
  out.crop.off_y = float(double(lift - top + visible_top) / placed_height);
  out.crop.scale_x = 1.0f;
  out.crop.scale_y = float(double(visible_bottom - visible_top) / placed_height);
  out.viewport.x = placed.rect.left;
  out.viewport.y = to_i32(visible_top);
  out.viewport.width = to_i32(std::max<int64_t>(int64_t{placed.rect.right} - placed.rect.left, 1));
  out.viewport.height = to_i32(visible_bottom - visible_top);
  return out;
}

bool upscales(bool fsr_on, const Placed& placed, uint32_t video_width, uint32_t video_height) {
  if (!fsr_on || placed.lift != 0) return false;
  const int64_t width = int64_t{placed.rect.right} - placed.rect.left;
  const int64_t height = int64_t{placed.rect.bottom} - placed.rect.top;
  return width > int64_t{video_width} || height > int64_t{video_height};
}

}  // namespace varnel::render::gpu
