// The buffers of access units on their way from the reassemblers to the
// decoders. A completed frame hands its buffer over with its data; whoever
// is done with the data (the decode thread, or the main thread for what it
// decodes itself) gives the buffer back here, and the reassembler takes its
// next part buffers from here. So a steady stream moves the same few
// buffers round in a circle instead of allocating one per frame on the
// network thread and freeing it on another.
//
// Process-wide, like an allocator: buffers are plain storage, and the pool
// keeps at most 64 of them and 32 MiB in all (more than the frames a
// session has on their way at once; anything beyond is freed as usual).
#pragma once

#include <cstddef>

#include "core/buffer_pool.h"

namespace varnel::transport::video {

inline constexpr size_t kKeptUnitBuffers = 64;
inline constexpr size_t kMaxKeptUnitBytes = size_t{32} << 20;

core::BufferPool& unit_buffers();

}  // namespace varnel::transport::video
