// The presenter at 1080p on the copy path: upload alone, upload and draw with
// the plain pass (at the picture's size and enlarged), upload and draw with
// the two upscaling passes, textures made over 1,000 steady frames, and the
// display link's real tick rate. Runs headless on SDL's offscreen driver
// unless the environment picks another.
#include <SDL.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/display_link_timer.h"
#include "platform/linux/gl_device.h"
#include "render/presenter.h"

namespace {

using namespace varnel;

constexpr uint32_t kVideoWidth = 1920;
constexpr uint32_t kVideoHeight = 1080;

struct Window {
  SDL_Window* window = nullptr;
  std::optional<render::gpu::Presenter> presenter;
  std::string problem;

  Window(int width, int height) {
    setenv("SDL_VIDEODRIVER", "offscreen", 0);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
      problem = SDL_GetError();
      return;
    }
    window = SDL_CreateWindow("varnel bench", 0, 0, width, height, platform::gpu::prepare_window_for_gpu());
    if (!window) {
      problem = SDL_GetError();
      return;
    }
    auto device = platform::gl::GlDevice::open(window);
    if (!device) {
      problem = device.error();
      return;
    }
    auto made = render::gpu::Presenter::create(std::move(*device));
    if (!made) {
      problem = made.error().message();
      return;
    }
    presenter.emplace(std::move(*made));
  }
  ~Window() {
    presenter.reset();
    if (window) SDL_DestroyWindow(window);
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
  }
};

// A 1080p picture with padded rows, as decoders hand them out.
std::vector<uint8_t> picture_bytes(size_t stride) {
  std::vector<uint8_t> bytes(stride * kVideoHeight);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i * 2654435761u >> 24);
  return bytes;
}

constexpr size_t kStride = kVideoWidth * 4 + 256;

render::gpu::PictureView view_of(const std::vector<uint8_t>& bytes) {
  return {bytes.data(), kVideoWidth, kVideoHeight, kStride};
}

void frames(benchmark::State& state, int window_width, int window_height, bool fsr, bool draw) {
  Window w(window_width, window_height);
  if (!w.presenter) {
    state.SkipWithError(("pas d'OpenGL : " + w.problem).c_str());
    return;
  }
  w.presenter->fsr_on = fsr;
  w.presenter->sharpness = 0.25f;
  const auto a = picture_bytes(kStride);
  auto b = a;
  b[0] ^= 0xff;
  std::optional<render::gpu::OverlayFrame> none;
  // Warm up: textures, programs, the intermediate picture.
  w.presenter->upload(view_of(a));
  (void)w.presenter->draw(none);
  const uint64_t made_before = w.presenter->device().textures_created();
  int64_t n = 0;
  for (auto _ : state) {
    w.presenter->upload(view_of(n++ % 2 ? a : b));
    if (draw) (void)w.presenter->draw(none);
  }
  state.counters["textures_made"] = double(w.presenter->device().textures_created() - made_before);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kStride) * kVideoHeight);
}

void BM_Upload1080p(benchmark::State& state) { frames(state, 1920, 1080, false, false); }
void BM_UploadDrawPlain1080p(benchmark::State& state) { frames(state, 1920, 1080, false, true); }
void BM_UploadDrawPlainTo1440p(benchmark::State& state) { frames(state, 2560, 1440, false, true); }
void BM_UploadDrawUpscaledTo1440p(benchmark::State& state) { frames(state, 2560, 1440, true, true); }

BENCHMARK(BM_Upload1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadDrawPlain1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadDrawPlainTo1440p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UploadDrawUpscaledTo1440p)->Unit(benchmark::kMillisecond);

// Textures made over 1,000 steady frames, plain and upscaled (expected: 0).
// The count does not depend on the size: a small picture keeps it quick.
void BM_TexturesPer1000SteadyFrames(benchmark::State& state) {
  const bool fsr = state.range(0) != 0;
  constexpr uint32_t kWidth = 320;
  constexpr uint32_t kHeight = 180;
  Window w(fsr ? 2 * kWidth : kWidth, fsr ? 2 * kHeight : kHeight);
  if (!w.presenter) {
    state.SkipWithError(("pas d'OpenGL : " + w.problem).c_str());
    return;
  }
  w.presenter->fsr_on = fsr;
  const std::vector<uint8_t> a(size_t{kWidth} * 4 * kHeight, 0x55);
  const std::vector<uint8_t> b(size_t{kWidth} * 4 * kHeight, 0xaa);
  std::optional<render::gpu::OverlayFrame> none;
  w.presenter->upload({a.data(), kWidth, kHeight, size_t{kWidth} * 4});
  (void)w.presenter->draw(none);
  uint64_t made = 0;
  for (auto _ : state) {
    const uint64_t before = w.presenter->device().textures_created();
    for (int i = 0; i < 1000; ++i) {
      w.presenter->upload({(i % 2 ? a : b).data(), kWidth, kHeight, size_t{kWidth} * 4});
      (void)w.presenter->draw(none);
    }
    made += w.presenter->device().textures_created() - before;
  }
  state.counters["textures_per_1000_frames"] = double(made) / double(state.iterations());
}
BENCHMARK(BM_TexturesPer1000SteadyFrames)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond);

// Ticks a 60 Hz display link delivers to the main loop in 5 s.
void BM_DisplayLinkRate60Hz(benchmark::State& state) {
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) {
    state.SkipWithError(SDL_GetError());
    return;
  }
  double rate = 0;
  for (auto _ : state) {
    int ticks = 0;
    auto link = platform::make_display_link({30, 60, 60}, [&] { ++ticks; }, false);
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + std::chrono::seconds(5);
    SDL_Event event;
    while (std::chrono::steady_clock::now() < end) {
      if (SDL_WaitEventTimeout(&event, 2)) platform::sdl::handle_display_link_event(event);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rate = ticks / seconds;
  }
  state.counters["ticks_per_second"] = rate;
  SDL_QuitSubSystem(SDL_INIT_EVENTS);
}
BENCHMARK(BM_DisplayLinkRate60Hz)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
