/*
 * Hands out 64-byte-aligned pixel memory behind shared pointers, either fresh each time or reused
 * through a pool. The pool's shelf holds free blocks of one byte size, and a buffer's deleter puts
 * its block back there when the last reference goes. That deleter holds the shelf weakly, so
 * buffers may outlive their pool.
 */
#include "platform/pixel_buffer.h"

#include <new>

namespace varnel::platform {

namespace {

constexpr size_t kAlign = 64;

uint8_t* new_block(size_t size) {
  return static_cast<uint8_t*>(::operator new[](size, std::align_val_t{kAlign}, std::nothrow));
}

void delete_block(uint8_t* p) { ::operator delete[](p, std::align_val_t{kAlign}); }

struct AlignedDelete {
  void operator()(uint8_t* p) const { delete_block(p); }
};

}  // namespace

// Four bytes per pixel, rounded up to a multiple of 64: width 16 gives 64, width 17 needs 68 and
// gives 128.
size_t PixelBuffer::stride_for(uint32_t width) { return (size_t{width} * 4 + kAlign - 1) / kAlign * kAlign; }

PixelBuffer PixelBuffer::allocate(uint32_t width, uint32_t height) {
  PixelBuffer buffer;
  if (width == 0 || height == 0) return buffer;
  const size_t stride = stride_for(width);
  uint8_t* raw = new_block(stride * height);
  if (raw == nullptr) return buffer;
  try {
    buffer.pixels_ = std::shared_ptr<uint8_t[]>(raw, AlignedDelete{});
  } catch (const std::bad_alloc&) {
    return PixelBuffer();  // the deleter has run
  }
  buffer.width_ = width;
  buffer.height_ = height;
  buffer.stride_ = stride;
  return buffer;
}

PixelBufferPool::PixelBufferPool() : shelf_(std::make_shared<Shelf>()) {
  // Taking a block back then never allocates.
  shelf_->blocks.reserve(kKept);
}

PixelBufferPool::Shelf::~Shelf() {
  for (uint8_t* block : blocks) delete_block(block);
}

PixelBuffer PixelBufferPool::get(uint32_t width, uint32_t height) {
  PixelBuffer buffer;
  if (width == 0 || height == 0) return buffer;
  const size_t stride = PixelBuffer::stride_for(width);
  const size_t size = stride * height;
  uint8_t* raw = nullptr;
  {
    std::lock_guard lock(shelf_->mutex);
    // Sizes are compared in bytes, so 16x2 and 32x1, both 128 bytes, share blocks. Another size
    // empties the shelf first, which keeps its blocks interchangeable. A reused block still holds
    // its old pixels.
    if (shelf_->block_size != size) {
      for (uint8_t* block : shelf_->blocks) delete_block(block);
      shelf_->blocks.clear();
      shelf_->block_size = size;
    } else if (!shelf_->blocks.empty()) {
      raw = shelf_->blocks.back();
      shelf_->blocks.pop_back();
    }
  }
  if (raw == nullptr) raw = new_block(size);
  if (raw == nullptr) return buffer;

  // Back on the shelf if it is still there, still for this size and not full.
  auto recycle = [shelf = std::weak_ptr<Shelf>(shelf_), size](uint8_t* p) {
    // `s` outlives the lock below, so the mutex is released before the shelf can be destroyed.
    if (auto s = shelf.lock()) {
      std::lock_guard lock(s->mutex);
      if (s->block_size == size && s->blocks.size() < kKept) {
        s->blocks.push_back(p);
        return;
      }
    }
    delete_block(p);
  };
  try {
    buffer.pixels_ = std::shared_ptr<uint8_t[]>(raw, std::move(recycle));
  } catch (const std::bad_alloc&) {
    return PixelBuffer();  // the block went back with the deleter
  }
  buffer.width_ = width;
  buffer.height_ = height;
  buffer.stride_ = stride;
  return buffer;
}

}  // namespace varnel::platform
