/*
 * Reads X window ids and sizes through SDL's window-system interface, and yields nothing when SDL
 * lacks X11 support or runs another driver. Configure notices reach x11_configured only after
 * hear_x11_events, since SDL leaves these events off by default.
 */
#include "platform/linux/x11_window.h"

#include <SDL_syswm.h>

namespace varnel::platform::sdl {

void hear_x11_events() { SDL_EventState(SDL_SYSWMEVENT, SDL_ENABLE); }

std::optional<uint64_t> x11_window(SDL_Window* window) {
#if defined(SDL_VIDEO_DRIVER_X11)
  SDL_SysWMinfo info;
  // SDL checks this version before filling the struct, so it must be set first.
  SDL_VERSION(&info.version);
  if (window == nullptr || SDL_GetWindowWMInfo(window, &info) != SDL_TRUE || info.subsystem != SDL_SYSWM_X11)
    return std::nullopt;
  return uint64_t(info.info.x11.window);
#else
  (void)window;
  return std::nullopt;
#endif
}

std::optional<X11Configured> x11_configured(const SDL_Event& event) {
#if defined(SDL_VIDEO_DRIVER_X11)
  if (event.type != SDL_SYSWMEVENT || event.syswm.msg == nullptr) return std::nullopt;
  const SDL_SysWMmsg& message = *event.syswm.msg;
  if (message.subsystem != SDL_SYSWM_X11 || message.msg.x11.event.type != ConfigureNotify) return std::nullopt;
  const XConfigureEvent& configured = message.msg.x11.event.xconfigure;
  return X11Configured{uint64_t(configured.window), configured.width, configured.height};
#else
  (void)event;
  return std::nullopt;
#endif
}

}  // namespace varnel::platform::sdl
