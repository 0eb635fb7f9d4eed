// What the platform tells of the main screen.
#pragma once

#include <cstdint>
#include <optional>

namespace varnel::platform {

struct ScreenReading {
  // The screen's size in points, in the current orientation.
  double bounds_width = 0;
  double bounds_height = 0;
  // Its size in pixels, in the screen's natural orientation.
  double native_width = 0;
  double native_height = 0;
  // The highest refresh rate it can run at.
  int32_t max_fps = 0;
};

// None when the screen cannot be read (no display, video not started).
// Any thread.
[[nodiscard]] std::optional<ScreenReading> read_main_screen();

// The screen's corner radius in points, 0 to 80; 0 for square corners (a
// desktop's windows).
[[nodiscard]] float corner_radius();

}  // namespace varnel::platform
