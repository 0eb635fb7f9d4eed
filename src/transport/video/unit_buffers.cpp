#include "transport/video/unit_buffers.h"

namespace varnel::transport::video {

core::BufferPool& unit_buffers() {
  // Never destroyed: threads that outlive main's return may still give back.
  static auto* pool = new core::BufferPool(kKeptUnitBuffers, kMaxKeptUnitBytes);
  return *pool;
}

}  // namespace varnel::transport::video
