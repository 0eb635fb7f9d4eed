#include "render/shaders.h"

namespace varnel::render::gpu::shaders {

// The triangle (-1, 1), (3, 1), (-1, -3) covers the viewport; (x, y) is 0 at
// its top-left corner and 1 at its bottom-right one.
const std::string_view kFluxVertex = R"glsl(#version 330 core
layout(std140) uniform Crop {
  vec2 off;
  vec2 scale;
} crop;
out vec2 uv;
void main() {
  float x = float((gl_VertexID << 1) & 2);
  float y = float(gl_VertexID & 2);
  gl_Position = vec4(2.0 * x - 1.0, 1.0 - 2.0 * y, 0.0, 1.0);
  uv = crop.off + vec2(x, y) * crop.scale;
}
)glsl";

const std::string_view kFluxFragment = R"glsl(#version 330 core
uniform sampler2D tex;
in vec2 uv;
out vec4 color;
void main() {
  color = vec4(texture(tex, uv).rgb, 1.0);
}
)glsl";

const std::string_view kFsrVertex = R"glsl(#version 330 core
void main() {
  float x = float((gl_VertexID << 1) & 2);
  float y = float(gl_VertexID & 2);
  gl_Position = vec4(2.0 * x - 1.0, 1.0 - 2.0 * y, 0.0, 1.0);
}
)glsl";

// Edge-adaptive spatial upsampling. Around the source position the 12 texels
//      b c
//    e f g h
//    i j k l
//      n o
// give the edge's direction and length (from f, g, j, k, each weighted
// bilinearly), which shape a Lanczos-like kernel over all 12; the result is
// held within the range of f, g, j, k.
const std::string_view kEasuFragment = R"glsl(#version 330 core
layout(std140) uniform Params {
  vec2 src;
  vec2 scale;
  vec2 origin;
  float sharp;
  float pad;
} params;
uniform sampler2D tex;
out vec4 color;

const float kEps = 1.0 / 32768.0;

vec3 texel(ivec2 at) {
  ivec2 last = textureSize(tex, 0) - ivec2(1);
  return texelFetch(tex, clamp(at, ivec2(0), last), 0).rgb;
}

// Twice the luma, roughly.
float luma(vec3 c) { return c.b * 0.5 + (c.r * 0.5 + c.g); }

void edge(inout vec2 dir, inout float len, float w, float lA, float lB, float lC, float lD, float lE) {
  float dc = lD - lC;
  float cb = lC - lB;
  float lenX = max(abs(dc), abs(cb));
  float dirX = lD - lB;
  dir.x += dirX * w;
  lenX = clamp(abs(dirX) / max(lenX, kEps), 0.0, 1.0);
  lenX *= lenX;
  len += lenX * w;

  float ec = lE - lC;
  float ca = lC - lA;
  float lenY = max(abs(ec), abs(ca));
  float dirY = lE - lA;
  dir.y += dirY * w;
  lenY = clamp(abs(dirY) / max(lenY, kEps), 0.0, 1.0);
  lenY *= lenY;
  len += lenY * w;
}

void tap(inout vec3 sum, inout float weight, vec2 off, vec2 dir, vec2 len2, float lob, float clp, vec3 c) {
  vec2 v;
  v.x = off.x * dir.x + off.y * dir.y;
  v.y = off.x * (-dir.y) + off.y * dir.x;
  v *= len2;
  float d2 = min(v.x * v.x + v.y * v.y, clp);
  float wB = (2.0 / 5.0) * d2 - 1.0;
  float wA = lob * d2 - 1.0;
  wB *= wB;
  wA *= wA;
  wB = (25.0 / 16.0) * wB - (25.0 / 16.0 - 1.0);
  float w = wB * wA;
  sum += c * w;
  weight += w;
}

void main() {
  vec2 pp = gl_FragCoord.xy * params.scale - vec2(0.5);
  vec2 fp = floor(pp);
  pp -= fp;
  ivec2 p = ivec2(fp);

  vec3 b = texel(p + ivec2(0, -1));
  vec3 c = texel(p + ivec2(1, -1));
  vec3 e = texel(p + ivec2(-1, 0));
  vec3 f = texel(p);
  vec3 g = texel(p + ivec2(1, 0));
  vec3 h = texel(p + ivec2(2, 0));
  vec3 i = texel(p + ivec2(-1, 1));
  vec3 j = texel(p + ivec2(0, 1));
  vec3 k = texel(p + ivec2(1, 1));
  vec3 l = texel(p + ivec2(2, 1));
  vec3 n = texel(p + ivec2(0, 2));
  vec3 o = texel(p + ivec2(1, 2));

  float bL = luma(b);
  float cL = luma(c);
  float eL = luma(e);
  float fL = luma(f);
  float gL = luma(g);
  float hL = luma(h);
  float iL = luma(i);
  float jL = luma(j);
  float kL = luma(k);
  float lL = luma(l);
  float nL = luma(n);
  float oL = luma(o);

  vec2 dir = vec2(0.0);
  float len = 0.0;
  edge(dir, len, (1.0 - pp.x) * (1.0 - pp.y), bL, eL, fL, gL, jL);
  edge(dir, len, pp.x * (1.0 - pp.y), cL, fL, gL, hL, kL);
  edge(dir, len, (1.0 - pp.x) * pp.y, fL, iL, jL, kL, nL);
  edge(dir, len, pp.x * pp.y, gL, jL, kL, lL, oL);

  float dirR = dir.x * dir.x + dir.y * dir.y;
  if (dirR < kEps) {
    dir = vec2(1.0, 0.0);
  } else {
    dir /= sqrt(dirR);
  }
  len = len * 0.5;
  len *= len;
  float stretch = (dir.x * dir.x + dir.y * dir.y) / max(max(abs(dir.x), abs(dir.y)), kEps);
  vec2 len2 = vec2(1.0 + (stretch - 1.0) * len, 1.0 - 0.5 * len);
  float lob = 0.5 + ((1.0 / 4.0 - 0.04) - 0.5) * len;
  float clp = 1.0 / lob;

  vec3 lo = min(min(f, g), min(j, k));
  vec3 hi = max(max(f, g), max(j, k));

  vec3 sum = vec3(0.0);
  float weight = 0.0;
  tap(sum, weight, vec2(0.0, -1.0) - pp, dir, len2, lob, clp, b);
  tap(sum, weight, vec2(1.0, -1.0) - pp, dir, len2, lob, clp, c);
  tap(sum, weight, vec2(-1.0, 1.0) - pp, dir, len2, lob, clp, i);
  tap(sum, weight, vec2(0.0, 1.0) - pp, dir, len2, lob, clp, j);
  tap(sum, weight, vec2(0.0, 0.0) - pp, dir, len2, lob, clp, f);
  tap(sum, weight, vec2(-1.0, 0.0) - pp, dir, len2, lob, clp, e);
  tap(sum, weight, vec2(1.0, 1.0) - pp, dir, len2, lob, clp, k);
  tap(sum, weight, vec2(2.0, 1.0) - pp, dir, len2, lob, clp, l);
  tap(sum, weight, vec2(2.0, 0.0) - pp, dir, len2, lob, clp, h);
  tap(sum, weight, vec2(1.0, 0.0) - pp, dir, len2, lob, clp, g);
  tap(sum, weight, vec2(1.0, 2.0) - pp, dir, len2, lob, clp, o);
  tap(sum, weight, vec2(0.0, 2.0) - pp, dir, len2, lob, clp, n);

  color = vec4(min(hi, max(lo, sum / max(weight, kEps))), 1.0);
}
)glsl";

// Robust contrast-adaptive sharpening on the cross
//      b
//    d e f
//      h
// of the intermediate texel under the fragment. The negative lobe is the
// largest that keeps every channel within the cross's range, capped, scaled
// by the sharpness and eased where the centre looks like noise. The limit
// towards white divides by 4·min − 4, which is never positive: its guard
// keeps it negative.
const std::string_view kRcasFragment = R"glsl(#version 330 core
layout(origin_upper_left) in vec4 gl_FragCoord;
layout(std140) uniform Params {
  vec2 src;
  vec2 scale;
  vec2 origin;
  float sharp;
  float pad;
} params;
uniform sampler2D tex;
out vec4 color;

const float kEps = 1.0 / 32768.0;
const float kLimit = 0.25 - 1.0 / 16.0;

vec3 texel(ivec2 at) {
  ivec2 last = textureSize(tex, 0) - ivec2(1);
  return texelFetch(tex, clamp(at, ivec2(0), last), 0).rgb;
}

float luma(vec3 c) { return c.b * 0.5 + (c.r * 0.5 + c.g); }

void main() {
  ivec2 at = ivec2(floor(gl_FragCoord.xy - params.origin));
  vec3 b = texel(at + ivec2(0, -1));
  vec3 d = texel(at + ivec2(-1, 0));
  vec3 e = texel(at);
  vec3 f = texel(at + ivec2(1, 0));
  vec3 h = texel(at + ivec2(0, 1));

  float bL = luma(b);
  float dL = luma(d);
  float eL = luma(e);
  float fL = luma(f);
  float hL = luma(h);
  float nz = 0.25 * bL + 0.25 * dL + 0.25 * fL + 0.25 * hL - eL;
  float range = max(max(max(bL, dL), max(eL, fL)), hL) - min(min(min(bL, dL), min(eL, fL)), hL);
  nz = clamp(abs(nz) / max(range, kEps), 0.0, 1.0);
  nz = -0.5 * nz + 1.0;

  vec3 lo = min(min(b, d), min(f, h));
  vec3 hi = max(max(b, d), max(f, h));
  vec3 hitMin = min(lo, e) / max(4.0 * hi, vec3(kEps));
  vec3 hitMax = (vec3(1.0) - max(hi, e)) / min(4.0 * lo - vec3(4.0), vec3(-kEps));
  vec3 lobeRGB = max(-hitMin, hitMax);
  float lobe = max(-kLimit, min(max(lobeRGB.r, max(lobeRGB.g, lobeRGB.b)), 0.0)) * params.sharp;
  lobe *= nz;

  vec3 pix = (lobe * b + lobe * d + lobe * h + lobe * f + e) / max(4.0 * lobe + 1.0, kEps);
  color = vec4(pix, 1.0);
}
)glsl";

}  // namespace varnel::render::gpu::shaders
