// The main screen as SDL's video layer sees it: the desktop mode of the first
// display, already in pixels and in the current orientation.
#include <SDL.h>

#include "platform/screen.h"

namespace varnel::platform {

namespace {

// Virtual and some remote displays report no refresh rate; pacing at the
// common rate beats pacing at one tick a second.
constexpr int32_t kUnknownRefreshFps = 60;

}  // namespace

std::optional<ScreenReading> read_main_screen() {
  if (SDL_WasInit(SDL_INIT_VIDEO) == 0) return std::nullopt;
  SDL_DisplayMode mode{};
  if (SDL_GetDesktopDisplayMode(0, &mode) != 0 || mode.w <= 0 || mode.h <= 0) return std::nullopt;
  ScreenReading reading;
  reading.bounds_width = mode.w;
  reading.bounds_height = mode.h;
  reading.native_width = mode.w;
  reading.native_height = mode.h;
  reading.max_fps = mode.refresh_rate > 0 ? mode.refresh_rate : kUnknownRefreshFps;
  return reading;
}

}  // namespace varnel::platform

namespace varnel::platform {

// A desktop window has square corners.
float corner_radius() { return 0.0f; }

}  // namespace varnel::platform
