// SDL's screen-saver switch: it also holds off the screen's power saving and
// locking for as long as it is disabled.
#include <SDL.h>

#include "platform/keep_awake.h"

namespace varnel::platform {

void set_idle_sleep_disabled(bool disabled) {
  if (disabled) {
    SDL_DisableScreenSaver();
  } else {
    SDL_EnableScreenSaver();
  }
}

bool idle_sleep_disabled() { return SDL_IsScreenSaverEnabled() == SDL_FALSE; }

}  // namespace varnel::platform
