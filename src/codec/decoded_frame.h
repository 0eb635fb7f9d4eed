// A decoded picture as the rest of the client sees it: a retained 32-bit
// BGRA pixel buffer with its size. Cheap to move and to copy (copies share
// the pixels): the stream queues it, the presenter uploads it, the bot reads
// its pixels.
#pragma once

#include <cstdint>

#include "platform/pixel_buffer.h"

namespace varnel::codec {

using PixelBuffer = platform::PixelBuffer;

struct DecodedFrame {
  PixelBuffer buffer;
  uint32_t width = 0;   // as the buffer reports it
  uint32_t height = 0;
};

}  // namespace varnel::codec
