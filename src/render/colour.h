// Colours of the GUIs (the shell's views and the stream's overlay): red,
// green, blue and alpha bytes with the colour channels premultiplied by the
// alpha, as the looks are written down; the GUI toolkit takes straight
// channels in 0..1, so every colour passes through `straight` once.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace varnel::render {

struct Rgba {
  uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// The straight (not premultiplied) channels in 0..1, as ImGui takes them.
struct StraightColour {
  float r = 0, g = 0, b = 0, a = 1;
};

[[nodiscard]] inline StraightColour straight(Rgba colour) {
  if (colour.a == 0) return {0, 0, 0, 0};
  const float alpha = float(colour.a) / 255.0f;
  auto channel = [&](uint8_t premultiplied) { return std::min(1.0f, float(premultiplied) / 255.0f / alpha); };
  return {channel(colour.r), channel(colour.g), channel(colour.b), alpha};
}

// An opaque colour times `opacity` (0..1), premultiplied.
[[nodiscard]] inline Rgba faded(Rgba opaque, float opacity) {
  const float o = std::clamp(opacity, 0.0f, 1.0f);
  auto scale = [&](uint8_t c) { return uint8_t(std::lround(float(c) * o)); };
  return {scale(opaque.r), scale(opaque.g), scale(opaque.b), scale(opaque.a)};
}

}  // namespace varnel::render
