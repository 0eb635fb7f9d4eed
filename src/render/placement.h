// Where the video goes in the window: aspect fit inside the insets, lifted
// above the on-screen keyboard when asked, and which of its rows are visible
// once lifted. Pure arithmetic, in surface pixels with the origin at the
// top-left corner.
#pragma once

#include <cstdint>

#include "platform/gpu.h"

namespace varnel::render::gpu {

// How the picture moves out of the keyboard's way (the byte values are
// those the stream stores).
enum class Lift : uint8_t {
  Bottom = 0,  // the picture's bottom edge stays visible
  Focus = 1,   // the focus row stays visible
  None = 2,
};

struct Rect {
  int32_t left = 0;
  int32_t top = 0;
  int32_t right = 0;
  int32_t bottom = 0;

  int32_t width() const { return right - left; }
  int32_t height() const { return bottom - top; }
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The picture's rectangle before lifting, and how many pixels higher it is
// drawn (at least 0).
struct Placed {
  Rect rect;
  int32_t lift = 0;
  friend bool operator==(const Placed&, const Placed&) = default;
};

struct PlacementInputs {
  uint32_t surface_width = 1;
  uint32_t surface_height = 1;
  uint32_t inset = 0;           // kept free on every side
  uint32_t bottom_reserve = 0;  // further kept free at the bottom
  int32_t keyboard_height = 0;  // rows covered from the bottom
  Lift lift = Lift::None;
  float focus_y = 0.0f;  // the row that must stay visible with Lift::Focus
};

[[nodiscard]] Placed place(const PlacementInputs& in, uint32_t video_width, uint32_t video_height);

// The uniform of the plain pass: the texture coordinate of the first drawn
// texel and the fraction of the texture drawn.
struct Crop {
  float off_x = 0.0f;
  float off_y = 0.0f;
  float scale_x = 1.0f;
  float scale_y = 1.0f;
  friend bool operator==(const Crop&, const Crop&) = default;
};

// The visible part of a lifted picture: its crop and the viewport it fills.
struct Visible {
  Crop crop;
  platform::gpu::Viewport viewport;
};

[[nodiscard]] Visible visible_part(const Placed& placed, uint32_t surface_height);

// Upscaling runs for a video that is shown larger than it is, unlifted, when
// it is wanted.
[[nodiscard]] bool upscales(bool fsr_on, const Placed& placed, uint32_t video_width, uint32_t video_height);

}  // namespace varnel::render::gpu
