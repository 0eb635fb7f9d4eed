/*
 * Checks the secure random helpers for length, spread and repeats. The values can't be predicted,
 * so the tests use bounds that a working source will practically never miss.
 */
#include "core/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace varnel::core {
namespace {

TEST(SecureRandom, FillsExactlyTheAskedLength) {
  for (size_t n : {0, 1, 16, 1000}) {
    auto bytes = random_bytes(n);
    ASSERT_TRUE(bytes) << bytes.error().one_line();
    EXPECT_EQ(bytes->size(), n);
  }
  // 4 MiB of zeros from a working source is not going to happen.
  Bytes big(4 << 20, 0);
  ASSERT_TRUE(fill_random(big));
  // About one byte in 256 should be zero, some 16384 of the 4194304. None at all, or 32768 and
  // more, means the buffer was not filled properly.
  EXPECT_GT(std::count(big.begin(), big.end(), 0), 0);
  EXPECT_LT(std::count(big.begin(), big.end(), 0), static_cast<long>(big.size() / 128));
}

TEST(SecureRandom, ValuesDoNotRepeat) {
  std::set<uint64_t> seen;
  for (int i = 0; i < 1000; ++i) {
    auto v = random_u64();
    ASSERT_TRUE(v);
    EXPECT_TRUE(seen.insert(*v).second);
  }
  auto a = random_array<32>(), b = random_array<32>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace varnel::core
