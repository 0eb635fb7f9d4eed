// Where the two key areas sit: the key bar above the device keyboard and
// the key row under the picture. Pure geometry in points; their keys come
// with the key bar's own code.
#pragma once

#include <optional>

#include "render/draw_recorder.h"

namespace varnel::overlay {

using Rect = render::RectPt;

// The key bar's anchor: its bottom centre 6 points above the device
// keyboard when the keyboard's frame is known. A platform that reports no
// such frame (a desktop) has no keyboard on the screen: the bar stands 6
// points above the content's bottom, where the key row stands, clear of the
// menu and of the picture's top. At most `max_width` wide.
struct KeyBarPlace {
  float x = 0;  // the anchor's centre
  float y = 0;  // the bar's bottom
  float max_width = 0;
};
[[nodiscard]] KeyBarPlace key_bar_place(const Rect& content, bool keyboard_frame_known, float keyboard_top);
// The height the key bar takes above the device keyboard, from its drawn
// rectangle: content bottom − its top + 4 when the keyboard is known, else 0.
[[nodiscard]] float key_bar_height(const Rect& content, const Rect& bar, bool keyboard_frame_known);

// The key row's key size for a viewport width: (width − 88) / 13.5 within 22..72.
[[nodiscard]] float key_row_key_size(float viewport_width);
// The key row's top centre: under the video when it ends higher, never
// under the viewport's bottom − 42 nor above its top.
struct KeyRowPlace {
  float x = 0;
  float y = 0;
};
[[nodiscard]] KeyRowPlace key_row_place(const Rect& viewport, const std::optional<Rect>& video);

}  // namespace varnel::overlay
