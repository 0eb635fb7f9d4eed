// The GL context of one window, shared by every GL object made for it.
#pragma once

#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>
#include <SDL.h>

namespace varnel::platform::gl {

struct Context {
  SDL_Window* window = nullptr;
  SDL_GLContext context = nullptr;

  Context(SDL_Window* w, SDL_GLContext c) : window(w), context(c) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context() {
    if (context) SDL_GL_DeleteContext(context);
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
