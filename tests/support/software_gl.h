// Headless OpenGL for tests: SDL's offscreen driver on Mesa's software
// rasteriser, set up so that nothing of the driver outlives the test.
#pragma once

#include <dlfcn.h>
#include <stdlib.h>

namespace varnel::test_support {

// Call before SDL's video starts; values already in the environment win.
inline void use_software_gl() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  // No shader cache on disk and no rasteriser threads: nothing of the
  // driver keeps running in the background when the process ends.
  setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
  setenv("LP_NUM_THREADS", "0", 0);
  // Mesa's libraries stay mapped, so that what they keep at exit is
  // reported under their names (and matched by the leak suppressions).
  for (const char* library : {"libEGL_mesa.so.0", "libGLX_mesa.so.0", "libglapi.so.0", "libgallium_dri.so",
                              "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"}) {
    dlopen(library, RTLD_NOW | RTLD_NODELETE | RTLD_GLOBAL);
  }
}

}  // namespace varnel::test_support
