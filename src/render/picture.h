// A decoded picture as the presenter reads it: 32-bit BGRA (bytes B, G, R, A
// per pixel), rows top to bottom, `stride` bytes apart, `stride * height`
// bytes readable. The presenter only reads it during upload.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::render::gpu {

struct PictureView {
  const uint8_t* bgra = nullptr;  // none: the pixels cannot be read now
  uint32_t width = 0;
  uint32_t height = 0;
  size_t stride = 0;
};

}  // namespace varnel::render::gpu
