// A decoded picture in memory: 32-bit BGRA (bytes B, G, R, A per pixel),
// rows top to bottom, `stride` bytes apart. Copies share the same pixels
// (one reference each, released with the last copy), so a picture moves
// between threads and is handed on without copying its bytes. The producer
// fills it before handing it out; from then on it is only read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace varnel::platform {

class PixelBuffer {
 public:
  PixelBuffer() = default;

  // Uninitialised pixels with rows aligned for vector code; an empty buffer
  // when the memory cannot be had or a side is 0.
  [[nodiscard]] static PixelBuffer allocate(uint32_t width, uint32_t height);

  explicit operator bool() const { return pixels_ != nullptr; }
  uint32_t width() const { return width_; }
  uint32_t height() const { return height_; }
  size_t stride() const { return stride_; }
  size_t size_bytes() const { return stride_ * height_; }

  const uint8_t* data() const { return pixels_.get(); }
  // For the producer, before the picture is shared.
  uint8_t* writable_data() { return pixels_.get(); }

  // How many copies share these pixels (0 for an empty buffer).
  long use_count() const { return pixels_.use_count(); }

 private:
  friend class PixelBufferPool;
  static size_t stride_for(uint32_t width);

  std::shared_ptr<uint8_t[]> pixels_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  size_t stride_ = 0;
};

// Hands out buffers of one picture size and takes their memory back when
// the last copy is released (on any thread), so that a stream's pictures do
// not each map and fault in fresh pages. A few released buffers are kept;
// the pool may go away before the buffers it handed out.
class PixelBufferPool {
 public:
  PixelBufferPool();

  // Like PixelBuffer::allocate; a new size lets go of the kept memory.
  [[nodiscard]] PixelBuffer get(uint32_t width, uint32_t height);

  // Released buffers kept for reuse at most.
  static constexpr size_t kKept = 4;

 private:
  struct Shelf {
    std::mutex mutex;
    size_t block_size = 0;
    std::vector<uint8_t*> blocks;
    ~Shelf();
  };
  std::shared_ptr<Shelf> shelf_;
};

}  // namespace varnel::platform
