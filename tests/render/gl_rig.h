// A real window and presenter for pixel tests: SDL's offscreen video driver
// with Mesa's software OpenGL unless the environment chose otherwise. When
// no GL context can be had the rig says why, and the test fails: these tests
// are never skipped.
#pragma once

#include <SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/gl_device.h"
#include "render/fsr_reference.h"
#include "render/presenter.h"
#include "support/software_gl.h"

namespace varnel::render::gpu::testing {

class GlRig {
 public:
  GlRig() = default;
  GlRig(const GlRig&) = delete;
  GlRig& operator=(const GlRig&) = delete;
  ~GlRig() {
    presenter.reset();
    if (window_) SDL_DestroyWindow(window_);
    // Shuts the GL driver down (and its worker threads with it) before the
    // process ends and the leak checker looks at it.
    if (video_started_) SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }

  // Opens a window of width × height with its presenter; the error text when
  // it cannot.
  std::optional<std::string> open(int width, int height) {
    test_support::use_software_gl();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return std::string("SDL video : ") + SDL_GetError();
    video_started_ = true;
    const uint32_t flags = platform::gpu::prepare_window_for_gpu();
    window_ = SDL_CreateWindow("varnel test", 0, 0, width, height, flags);
    if (!window_) return std::string("fenêtre : ") + SDL_GetError();
    auto device = platform::gl::GlDevice::open(window_);
    if (!device) return "GL : " + device.error();
    (*device)->keep_frames(true);
    this->device = device->get();
    auto made = Presenter::create(std::move(*device));
    if (!made) return made.error().message();
    presenter.emplace(std::move(*made));
    return std::nullopt;
  }

  // Uploads the picture and draws one frame; the frame as drawn.
  // Rows are `pad` bytes longer than the picture, the extra bytes garbage.
  const platform::gl::CapturedFrame& show(const Image& picture, std::optional<OverlayFrame> overlay = {},
                                          size_t pad = 0) {
    const size_t stride = size_t(picture.width) * 4 + pad;
    std::vector<uint8_t> bgra(stride * size_t(picture.height), 0xEE);
    auto byte = [](float v) { return uint8_t(std::lround(std::clamp(v, 0.0f, 1.0f) * 255.0f)); };
    for (int y = 0; y < picture.height; ++y) {
      for (int x = 0; x < picture.width; ++x) {
        uint8_t* p = &bgra[size_t(y) * stride + size_t(x) * 4];
        const Rgb& c = picture.at(x, y);
        p[0] = byte(c.b);
        p[1] = byte(c.g);
        p[2] = byte(c.r);
        p[3] = 255;
      }
    }
    presenter->upload({bgra.data(), uint32_t(picture.width), uint32_t(picture.height), stride});
    return redraw(std::move(overlay));
  }

  const platform::gl::CapturedFrame& redraw(std::optional<OverlayFrame> overlay = {}) {
    auto drawn = presenter->draw(overlay);
    EXPECT_TRUE(drawn.has_value());
    return device->last_frame();
  }

  // The part of the frame inside a rectangle, as RGB floats.
  static Image crop(const platform::gl::CapturedFrame& frame, const Rect& r) {
    Image out(r.width(), r.height());
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        const uint8_t* p = frame.at(uint32_t(r.left + x), uint32_t(r.top + y));
        out.at(x, y) = {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f};
      }
    }
    return out;
  }

  platform::gl::GlDevice* device = nullptr;
  std::optional<Presenter> presenter;

 private:
  SDL_Window* window_ = nullptr;
  bool video_started_ = false;
};

}  // namespace varnel::render::gpu::testing
