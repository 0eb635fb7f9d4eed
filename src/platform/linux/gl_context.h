// The GL context of one window, shared by every GL object made for it.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>

#include <cstdint>
#include <optional>
#include <utility>

namespace varnel::platform::gl {

struct Context {
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;
  // On X, the window there and the size X last gave it (x11_window.h): SDL's
  // own may be the screen's after a switch to full screen nobody carried out.
  std::optional<uint64_t> x11_window;
  std::optional<std::pair<int, int>> x11_size;

  Context(SDL_Window* w, SDL_GLContext c) : window(w), context(c) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (context) SDL_GL_DeleteContext(context);
  }

  // The drawable's size in pixels; on X, where a point is a pixel, the one
  // X gave the window.
  std::pair<int, int> drawable_size() const {
    if (x11_size) return *x11_size;
    int w = 0;
    int h = 0;
    SDL_GL_GetDrawableSize(window, &w, &h);
    return {w, h};
  }

  // GL calls go to the current context; objects of several windows must not
  // be confused.
  void make_current() const {
    if (SDL_GL_GetCurrentContext() != context || SDL_GL_GetCurrentWindow() != window) {
      SDL_GL_MakeCurrent(window, context);
    }
  }
};

}  // namespace varnel::platform::gl
