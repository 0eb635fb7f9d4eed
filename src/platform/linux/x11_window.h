// What X itself says of a window's size. SDL takes a switch to full screen
// for done and reports the screen's size at once; on an X server without a
// window manager nobody carries the switch out, the window keeps its size,
// and SDL never hears otherwise. X's own configure notices, which SDL hands
// on as window-system events when asked, tell the size the window has.
//
// Apart from the rest of the platform code because X's headers define
// names (Status, Window, None) that clash with ours.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <optional>

namespace varnel::platform::sdl {

// Asks SDL to hand on X's events as window-system events.
void hear_x11_events();

// The X window behind `window`; none on another video driver.
[[nodiscard]] std::optional<uint64_t> x11_window(SDL_Window* window);

// A size X gave one of its windows.
struct X11Configured {
  uint64_t window = 0;
  int width = 0;
  int height = 0;
};

// What `event` says of a window's size, when it is X's notice of one.
[[nodiscard]] std::optional<X11Configured> x11_configured(const SDL_Event& event);

}  // namespace varnel::platform::sdl
