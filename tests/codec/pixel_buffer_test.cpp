// The decoded pictures' memory: shared by copies, and recycled by a pool
// once every copy is gone.
#include "platform/pixel_buffer.h"

#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace varnel::platform {
namespace {

TEST(PixelBuffer, RowsAreAlignedAndCopiesShareThePixels) {
  PixelBuffer a = PixelBuffer::allocate(1919, 3);
  ASSERT_TRUE(a);
  EXPECT_EQ(a.width(), 1919u);
  EXPECT_EQ(a.stride() % 64, 0u);
  EXPECT_GE(a.stride(), 1919u * 4);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.data()) % 64, 0u);
  PixelBuffer b = a;
  EXPECT_EQ(b.data(), a.data());
  EXPECT_EQ(a.use_count(), 2);
  EXPECT_FALSE(PixelBuffer::allocate(0, 10));
}

TEST(PixelBufferPool, ReusesTheMemoryOfReleasedPicturesOfTheSameSize) {
  PixelBufferPool pool;
  PixelBuffer first = pool.get(64, 32);
  ASSERT_TRUE(first);
  const uint8_t* memory = first.data();
  PixelBuffer held = pool.get(64, 32);
  EXPECT_NE(held.data(), memory);  // in use: not handed out twice

  first = PixelBuffer();
  EXPECT_EQ(pool.get(64, 32).data(), memory);

  // Another size lets the kept memory go and starts afresh.
  PixelBuffer other = pool.get(32, 32);
  EXPECT_EQ(other.width(), 32u);
  EXPECT_EQ(other.stride(), 128u);
}

TEST(PixelBufferPool, BuffersMayBeReleasedOnAnyThreadAndOutliveThePool) {
  std::vector<PixelBuffer> out;
  {
    PixelBufferPool pool;
    for (size_t i = 0; i < PixelBufferPool::kKept + 3; ++i) out.push_back(pool.get(16, 16));
    // Released on other threads, as the presenter and the bot do.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < PixelBufferPool::kKept + 1; ++i) {
      PixelBuffer b = std::move(out.back());
      out.pop_back();
      threads.emplace_back([b = std::move(b)]() mutable { b = PixelBuffer(); });
    }
    for (auto& t : threads) t.join();
  }
  // The pool is gone; its last buffers are freed by their own release.
  out.clear();
}

}  // namespace
}  // namespace varnel::platform
