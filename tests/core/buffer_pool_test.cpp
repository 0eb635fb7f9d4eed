/*
 * Checks which buffer the pool hands out, how its two limits (number of buffers, total bytes of
 * capacity) bound what it keeps, and that threads can share it. Buffers are told apart by their
 * capacity.
 */
#include "core/buffer_pool.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace varnel::core {
namespace {

// The one byte pushed makes the buffer non-empty, so a test can see that the pool emptied it. It
// fits in the reserved space and leaves the capacity alone.
Bytes with_capacity(size_t n) {
  Bytes b;
  b.reserve(n);
  b.push_back(1);
  return b;
}

TEST(BufferPool, GivesTheSmallestKeptBufferThatFitsElseTheLargestEmptied) {
  BufferPool pool(8, 1 << 20);
  EXPECT_EQ(pool.take(100).capacity(), 0u) << "nothing kept yet";
  for (size_t n : {4000, 1000, 64000, 2000}) pool.give(with_capacity(n));
  const Bytes fit = pool.take(1500);
  EXPECT_EQ(fit.capacity(), 2000u);
  EXPECT_TRUE(fit.empty());
  EXPECT_EQ(pool.take(100000).capacity(), 64000u) << "none fits: the largest";
  EXPECT_EQ(pool.kept(), 2u);
}

TEST(BufferPool, KeepsNoMoreThanItsBoundsAllow) {
  BufferPool pool(3, 10000);
  pool.give(Bytes());
  pool.give(with_capacity(10001));
  EXPECT_EQ(pool.kept(), 0u) << "an empty buffer and one above all the bytes kept";
  pool.give(with_capacity(6000));
  pool.give(with_capacity(5000));
  EXPECT_EQ(pool.kept(), 1u) << "beyond the bytes kept";
  for (int i = 0; i < 3; ++i) pool.give(with_capacity(500));
  EXPECT_EQ(pool.kept(), 3u) << "beyond the buffers kept";
  // What is taken makes room again.
  EXPECT_EQ(pool.take(6000).capacity(), 6000u);
  // Two buffers of 500 remain, so 9000 more lands exactly on the limit of 10000 and is still kept.
  pool.give(with_capacity(9000));
  EXPECT_EQ(pool.kept(), 3u);
}

TEST(BufferPool, ServesSeveralThreadsAtOnce) {
  BufferPool pool(4, 1 << 16);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&pool] {
      for (int i = 0; i < 2000; ++i) {
        Bytes b = pool.take(1000);
        b.resize(1000, 7);
        pool.give(std::move(b));
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(pool.kept(), 4u);
}

}  // namespace
}  // namespace varnel::core
