// The overlay's GUI pass with the menu open (the pass the stream runs for
// every drawn frame while the menu shows): building the frame, the toolkit's
// layout and the copy of the draw lists handed to the presenter. Drawing
// them is the presenter's share (render_bench).
#include <benchmark/benchmark.h>

#include <chrono>

#include "overlay/overlay.h"

namespace {

using namespace varnel;

void BM_OverlayPass(benchmark::State& state) {
  auto [tx, rx] = core::channel<overlay::macros::MacroList>();
  auto built = overlay::Overlay::create({}, 2.0f, std::move(rx));
  if (!built) {
    state.SkipWithError("overlay");
    return;
  }
  overlay::Overlay& o = *built;
  o.menu_open = state.range(0) != 0;
  o.pointer_present = true;
  o.pointer_pos = {20, 384};
  overlay::Figures figures;
  figures.width_pt = 1024;
  figures.height_pt = 768;
  figures.pixels_per_point = 2;
  auto now = std::chrono::steady_clock::now();
  const auto wall = std::chrono::system_clock::now();
  // Past the opening animation and the first-pass measuring.
  for (int i = 0; i < 30; ++i) (void)o.run(figures, now += std::chrono::milliseconds(16), wall);
  size_t vertices = 0;
  for (auto _ : state) {
    auto out = o.run(figures, now += std::chrono::milliseconds(16), wall);
    vertices = 0;
    for (const auto& list : out.frame.lists) vertices += size_t(list->VtxBuffer.Size);
    benchmark::DoNotOptimize(out);
  }
  state.counters["sommets"] = double(vertices);
}
BENCHMARK(BM_OverlayPass)->ArgName("menu")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
