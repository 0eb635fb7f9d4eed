/*
 * Places the key bar and the key row by plain arithmetic on rectangles in points, with y growing
 * downwards and no state kept between calls.
 */
#include "overlay/key_areas.h"

#include <algorithm>

namespace varnel::overlay {

KeyBarPlace key_bar_place(const Rect& content, bool keyboard_frame_known, float keyboard_top) {
  KeyBarPlace place;
  place.x = content.cx();
  place.max_width = std::max(0.0f, content.width() - 24);
  place.y = (keyboard_frame_known ? keyboard_top : content.y1) - 6;
  return place;
}

float key_bar_height(const Rect& content, const Rect& bar, bool keyboard_frame_known) {
  return keyboard_frame_known ? content.y1 - bar.y0 + 4 : 0.0f;
}

// Escape's 1.5 keys and twelve function keys make 13.5: a width of 763 gives 675 / 13.5 = 50.
float key_row_key_size(float viewport_width) { return std::clamp((viewport_width - 32 - 56) / 13.5f, 22.0f, 72.0f); }

KeyRowPlace key_row_place(const Rect& viewport, const std::optional<Rect>& video) {
  float y = viewport.y1 - 42;
  if (video) y = std::min(video->y1 + 2, y);
  // Applied last, so the top edge wins in a viewport under 42 points high.
  y = std::max(y, viewport.y0);
  return {viewport.cx(), y};
}

}  // namespace varnel::overlay
