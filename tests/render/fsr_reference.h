// A plain C++ reference of the two upscaling passes, step for step in f32 as
// the GPU programs compute them, for comparing the GPU's output with.
// Pictures are RGB floats in 0..1, row 0 at the top; texels outside a
// picture repeat the edge texel.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace varnel::render::gpu::testing {

// Also serves as an accumulator for weighted sums, so values outside 0..1 occur between steps.
struct Rgb {
  float r = 0, g = 0, b = 0;
};

struct Image {
  int width = 0;
  int height = 0;
  std::vector<Rgb> pixels;

  Image() = default;
  Image(int w, int h) : width(w), height(h), pixels(size_t(w) * size_t(h)) {}

  Rgb& at(int x, int y) { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  const Rgb& at(int x, int y) const { return pixels[size_t(y) * size_t(width) + size_t(x)]; }
  // Moves coordinates outside the picture to the nearest edge: in a picture 10 wide, x = -1 reads
  // column 0 and x = 11 reads column 9. The picture must not be empty, since std::clamp needs its
  // lower bound to be no greater than its upper.
  const Rgb& clamped(int x, int y) const { return at(std::clamp(x, 0, width - 1), std::clamp(y, 0, height - 1)); }
};

namespace fsr_reference {

// Lower bound for divisors, so that flat areas give 0 / kEps = 0 instead of 0 / 0.
constexpr float kEps = 1.0f / 32768.0f;

// Not normalised: white gives 2, not 1, and thresholds on luma differences are on that scale. The
// grouping matters, because f32 addition rounds differently in another order.
inline float luma(const Rgb& c) { return c.b * 0.5f + (c.r * 0.5f + c.g); }

inline Rgb operator*(const Rgb& c, float w) { return {c.r * w, c.g * w, c.b * w}; }
inline Rgb operator+(const Rgb& a, const Rgb& b) { return {a.r + b.r, a.g + b.g, a.b + b.b}; }
inline Rgb min3(const Rgb& a, const Rgb& b) { return {std::min(a.r, b.r), std::min(a.g, b.g), std::min(a.b, b.b)}; }
inline Rgb max3(const Rgb& a, const Rgb& b) { return {std::max(a.r, b.r), std::max(a.g, b.g), std::max(a.b, b.b)}; }

// Adds one texel's share to the gradient and edge strength. lC is the centre, lB and lD its left
// and right neighbours, lA and lE those above and below; w is the texel's bilinear weight.
inline void edge(float& dir_x, float& dir_y, float& len, float w, float lA, float lB, float lC, float lD, float lE) {
  float dc = lD - lC;
  float cb = lC - lB;
  float lenX = std::max(std::abs(dc), std::abs(cb));
  float dirX = lD - lB;
  dir_x += dirX * w;
  // Compares the difference across the centre with the larger single step. Lumas 0, 0, 1 form an
  // edge and give 1; 0, 1, 0 form a thin line and give 0.
  lenX = std::clamp(std::abs(dirX) / std::max(lenX, kEps), 0.0f, 1.0f);
  lenX *= lenX;
  len += lenX * w;

  float ec = lE - lC;
  float ca = lC - lA;
  float lenY = std::max(std::abs(ec), std::abs(ca));
  float dirY = lE - lA;
  dir_y += dirY * w;
  lenY = std::clamp(std::abs(dirY) / std::max(lenY, kEps), 0.0f, 1.0f);
  lenY *= lenY;
  len += lenY * w;
}

inline void tap(Rgb& sum, float& weight, float off_x, float off_y, float dir_x, float dir_y, float len_x,
                float len_y, float lob, float clp, const Rgb& c) {
  // Turns the offset into the gradient's frame: vx runs across the edge, vy along it. The two
  // lengths then scale each axis separately.
  float vx = off_x * dir_x + off_y * dir_y;
  float vy = off_x * (-dir_y) + off_y * dir_x;
  vx *= len_x;
  vy *= len_y;
  // clp is 1 / lob, the squared distance where wA reaches 0. Stopping there keeps wA from rising
  // again for texels farther out.
  float d2 = std::min(vx * vx + vy * vy, clp);
  float wB = (2.0f / 5.0f) * d2 - 1.0f;
  float wA = lob * d2 - 1.0f;
  wB *= wB;
  wA *= wA;
  // Makes wB 1 at distance 0 and 0 at d2 = 1 (25/16 × 0.36 - 9/16), then negative just beyond,
  // which sharpens the result.
  wB = (25.0f / 16.0f) * wB - (25.0f / 16.0f - 1.0f);
  float w = wB * wA;
  sum = sum + c * w;
  weight += w;
}

// The value EASU gives output pixel (x, y) of a target `scale` times the
// source's size (scale = source size / target size, per axis).
inline Rgb easu_at(const Image& src, int x, int y, float scale_x, float scale_y) {
  // Maps pixel centres to pixel centres. With scale 0.4, x = 0 gives 0.5 × 0.4 - 0.5 = -0.3, so
  // floor picks texel -1 with fraction 0.7; truncating would pick 0.
  float ppx = (float(x) + 0.5f) * scale_x - 0.5f;
  float ppy = (float(y) + 0.5f) * scale_y - 0.5f;
  float fpx = std::floor(ppx);
  float fpy = std::floor(ppy);
  ppx -= fpx;
  ppy -= fpy;
  const int px = int(fpx);
  const int py = int(fpy);

  // Twelve texels: a 4 × 4 block without its corners. The sample point lies between f, g, j and k.
  const Rgb b = src.clamped(px + 0, py - 1), c = src.clamped(px + 1, py - 1);
  const Rgb e = src.clamped(px - 1, py + 0), f = src.clamped(px + 0, py + 0);
  const Rgb g = src.clamped(px + 1, py + 0), h = src.clamped(px + 2, py + 0);
  const Rgb i = src.clamped(px - 1, py + 1), j = src.clamped(px + 0, py + 1);
  const Rgb k = src.clamped(px + 1, py + 1), l = src.clamped(px + 2, py + 1);
  const Rgb n = src.clamped(px + 0, py + 2), o = src.clamped(px + 1, py + 2);

  const float bL = luma(b), cL = luma(c), eL = luma(e), fL = luma(f), gL = luma(g), hL = luma(h);
  const float iL = luma(i), jL = luma(j), kL = luma(k), lL = luma(l), nL = luma(n), oL = luma(o);

  float dir_x = 0, dir_y = 0, len = 0;
  // One call for each of f, g, j and k as centre. The weights add up to 1, so len ends between 0
  // and 2.
  edge(dir_x, dir_y, len, (1.0f - ppx) * (1.0f - ppy), bL, eL, fL, gL, jL);
  edge(dir_x, dir_y, len, ppx * (1.0f - ppy), cL, fL, gL, hL, kL);
  edge(dir_x, dir_y, len, (1.0f - ppx) * ppy, fL, iL, jL, kL, nL);
  edge(dir_x, dir_y, len, ppx * ppy, gL, jL, kL, lL, oL);

  const float dirR = dir_x * dir_x + dir_y * dir_y;
  // Without a clear gradient, normalising would divide by almost nothing, so the x axis serves as
  // direction.
  if (dirR < kEps) {
    dir_x = 1.0f;
    dir_y = 0.0f;
  } else {
    const float norm = std::sqrt(dirR);
    dir_x /= norm;
    dir_y /= norm;
  }
  len = len * 0.5f;
  len *= len;
  // For a unit direction this is 1 along an axis and about 1.414 on a diagonal.
  const float stretch =
      (dir_x * dir_x + dir_y * dir_y) / std::max(std::max(std::abs(dir_x), std::abs(dir_y)), kEps);
  const float len_x = 1.0f + (stretch - 1.0f) * len;
  const float len_y = 1.0f - 0.5f * len;
  // Goes from 0.5 on flat areas to 0.21 on a full edge, moving the cut-off clp from 2 to about
  // 4.76.
  const float lob = 0.5f + ((1.0f / 4.0f - 0.04f) - 0.5f) * len;
  const float clp = 1.0f / lob;

  // Limits taken from the four nearest texels; the final clamp to them removes the overshoot of
  // the negative weights.
  const Rgb lo = min3(min3(f, g), min3(j, k));
  const Rgb hi = max3(max3(f, g), max3(j, k));

  Rgb sum;
  float weight = 0;
  tap(sum, weight, 0.0f - ppx, -1.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, b);
  tap(sum, weight, 1.0f - ppx, -1.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, c);
  tap(sum, weight, -1.0f - ppx, 1.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, i);
  tap(sum, weight, 0.0f - ppx, 1.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, j);
  tap(sum, weight, 0.0f - ppx, 0.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, f);
  tap(sum, weight, -1.0f - ppx, 0.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, e);
  tap(sum, weight, 1.0f - ppx, 1.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, k);
  tap(sum, weight, 2.0f - ppx, 1.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, l);
  tap(sum, weight, 2.0f - ppx, 0.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, h);
  tap(sum, weight, 1.0f - ppx, 0.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, g);
  tap(sum, weight, 1.0f - ppx, 2.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, o);
  tap(sum, weight, 0.0f - ppx, 2.0f - ppy, dir_x, dir_y, len_x, len_y, lob, clp, n);

  const float w = std::max(weight, kEps);
  const Rgb mean{sum.r / w, sum.g / w, sum.b / w};
  return min3(hi, max3(lo, mean));
}

inline Image easu(const Image& src, int target_width, int target_height) {
  Image out(target_width, target_height);
  const float scale_x = float(src.width) / float(target_width);
  const float scale_y = float(src.height) / float(target_height);
  for (int y = 0; y < target_height; ++y) {
    for (int x = 0; x < target_width; ++x) out.at(x, y) = easu_at(src, x, y, scale_x, scale_y);
  }
  return out;
}

inline Rgb rcas_at(const Image& mid, int x, int y, float sharp) {
  // 0.1875. With sharp at most 1, the divisor 4 × lobe + 1 stays at 0.25 or more.
  constexpr float kLimit = 0.25f - 1.0f / 16.0f;
  const Rgb b = mid.clamped(x, y - 1), d = mid.clamped(x - 1, y), e = mid.clamped(x, y);
  const Rgb f = mid.clamped(x + 1, y), h = mid.clamped(x, y + 1);

  const float bL = luma(b), dL = luma(d), eL = luma(e), fL = luma(f), hL = luma(h);
  float nz = 0.25f * bL + 0.25f * dL + 0.25f * fL + 0.25f * hL - eL;
  const float range = std::max(std::max(std::max(bL, dL), std::max(eL, fL)), hL) -
                      std::min(std::min(std::min(bL, dL), std::min(eL, fL)), hL);
  nz = std::clamp(std::abs(nz) / std::max(range, kEps), 0.0f, 1.0f);
  // Halves the sharpening where the centre stands out like noise: a lone 1 among zeros gives 0.5,
  // a centre equal to its neighbours' mean gives 1.
  nz = -0.5f * nz + 1.0f;

  const Rgb lo = min3(min3(b, d), min3(f, h));
  const Rgb hi = max3(max3(b, d), max3(f, h));
  auto lobe_of = [&](float lo_c, float hi_c, float e_c) {
    const float hit_min = std::min(lo_c, e_c) / std::max(4.0f * hi_c, kEps);
    // 4·lo − 4 is never positive: its guard keeps it negative.
    const float hit_max = (1.0f - std::max(hi_c, e_c)) / std::min(4.0f * lo_c - 4.0f, -kEps);
    // Both limits are zero or below, and the one nearer zero wins. With lo 0.2, hi 0.6 and centre
    // 0.5 they are -0.083 and -0.125, so -0.083 is kept.
    return std::max(-hit_min, hit_max);
  };
  const float lr = lobe_of(lo.r, hi.r, e.r), lg = lobe_of(lo.g, hi.g, e.g), lb = lobe_of(lo.b, hi.b, e.b);
  // The most restricted channel sets the lobe for all three, so no channel is pushed past its
  // limit.
  float lobe = std::max(-kLimit, std::min(std::max(lr, std::max(lg, lb)), 0.0f)) * sharp;
  lobe *= nz;
  const float denom = std::max(4.0f * lobe + 1.0f, kEps);
  auto channel = [&](float bc, float dc, float ec, float fc, float hc) {
    return (lobe * bc + lobe * dc + lobe * hc + lobe * fc + ec) / denom;
  };
  return {channel(b.r, d.r, e.r, f.r, h.r), channel(b.g, d.g, e.g, f.g, h.g), channel(b.b, d.b, e.b, f.b, h.b)};
}

inline Image rcas(const Image& mid, float sharp) {
  // Written to a separate picture because each pixel needs its neighbours unsharpened.
  Image out(mid.width, mid.height);
  for (int y = 0; y < mid.height; ++y) {
    for (int x = 0; x < mid.width; ++x) out.at(x, y) = rcas_at(mid, x, y, sharp);
  }
  return out;
}

// As an 8-bit target stores it.
inline Image quantized(const Image& in) {
  Image out = in;
  auto q = [](float v) { return std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f; };
  for (Rgb& p : out.pixels) p = {q(p.r), q(p.g), q(p.b)};
  return out;
}

}  // namespace fsr_reference
}  // namespace varnel::render::gpu::testing
