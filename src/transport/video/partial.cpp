/*
 * Manages a part's storage as it moves between a pooled whole buffer and separately allocated
 * room, returning displaced whole buffers to unit_buffers().
 */
#include "transport/video/partial.h"

#include <cstring>
#include <memory>
#include <utility>

#include "transport/video/unit_buffers.h"

namespace varnel::transport::video {

void ShardBuffer::reserve(size_t n) {
  if (n <= room()) return;
  if (n > room_) {
    auto bigger = std::make_unique_for_overwrite<uint8_t[]>(n);
    if (size_ > 0) std::memcpy(bigger.get(), data(), size_);
    bytes_ = std::move(bigger);
    room_ = n;
  } else if (size_ > 0) {
    // Only a whole buffer smaller than `n` leads here, with the allocated room already large
    // enough.
    std::memcpy(bytes_.get(), whole_.data(), size_);
  }
  // Must follow the copies above, which read the kept bytes out of whole_.
  if (!whole_.empty()) unit_buffers().give(std::exchange(whole_, core::Bytes{}));
}

void ShardBuffer::adopt(core::Bytes&& buffer) {
  if (!whole_.empty()) unit_buffers().give(std::exchange(whole_, core::Bytes{}));
  whole_ = std::move(buffer);
  size_ = 0;
}

core::Bytes ShardBuffer::release(size_t n) {
  core::Bytes out = std::exchange(whole_, core::Bytes{});
  // Within its size: nothing is written.
  out.resize(n);
  size_ = 0;
  return out;
}

}  // namespace varnel::transport::video
