// Random calls and garbage shards: the code either decodes or refuses, never
// reads or writes outside the spans it is given (ASan/UBSan watch), and a
// refusal leaves the caller's bytes as they were.
#include <gtest/gtest.h>

#include <numeric>

#include "transport/fec/fec_test_support.h"
#include "transport/fec/rs16.h"

namespace varnel::transport::fec {
namespace {

TEST(Rs16Robustness, RandomCallsDecodeOrRefuseCleanly) {
  std::mt19937_64 rng(0xFEC);
  Codec codec;
  size_t decoded = 0;
  size_t refused = 0;
  for (int round = 0; round < 400; ++round) {
    // A mostly sound call with a few things wrong now and then: counts out of
    // range, odd or zero lengths, shards of the wrong size, recovery indices
    // out of range or repeated, more losses than recovery shards.
    auto now_and_then = [&rng](unsigned one_in) { return rng() % one_in == 0; };
    const size_t k = now_and_then(20) ? rng() % 3 : 1 + rng() % 70;
    const size_t m = now_and_then(20) ? rng() % 3 : 1 + rng() % 70;
    const size_t shard_len = now_and_then(10) ? rng() % 5 : 2 + 2 * (rng() % 150);
    const size_t slot_count = now_and_then(20) ? rng() % 70 : k;
    std::vector<core::Bytes> data;
    for (size_t i = 0; i < slot_count; ++i) {
      data.push_back(testing::random_shards(rng, 1, now_and_then(50) ? rng() % 300 : shard_len)[0]);
    }
    std::vector<size_t> order(std::max<size_t>(m, 1));
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    const size_t parity_count = rng() % (m + 1);
    std::vector<core::Bytes> parity;
    std::vector<RecoveryShard> recovery;
    for (size_t j = 0; j < parity_count; ++j) {
      parity.push_back(testing::random_shards(rng, 1, now_and_then(50) ? rng() % 300 : shard_len)[0]);
    }
    for (size_t j = 0; j < parity_count; ++j) {
      size_t index = order[j % order.size()];
      if (now_and_then(50)) index = rng() % (m + 5);
      recovery.push_back({index, parity[j]});
    }
    const size_t allowed = now_and_then(10) ? parity_count + 1 : parity_count;
    std::vector<OriginalSlot> slots;
    size_t losses = 0;
    for (auto& d : data) {
      const bool lose = losses < allowed && rng() % 3 == 0;
      losses += lose;
      slots.push_back({d, !lose});
    }
    const auto before = data;
    const DecodePath path = static_cast<DecodePath>(rng() % 3);
    auto restored = codec.decode(k, m, shard_len, slots, recovery, path);
    if (restored) {
      ++decoded;
      size_t missing = 0;
      for (size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].present) {
          EXPECT_EQ(data[i], before[i]) << "a present shard was written";
        } else {
          ++missing;
        }
      }
      EXPECT_EQ(*restored, missing);
    } else {
      ++refused;
      EXPECT_EQ(data, before) << restored.error().one_line();
    }
    // Encoding garbage of the same shape either works or is refused.
    std::vector<core::ByteView> views(data.begin(), data.end());
    auto encoded = encode(k, m, shard_len, views);
    if (encoded) {
      EXPECT_EQ(encoded->size(), m);
    }
  }
  // The sampling reaches both outcomes.
  EXPECT_GT(decoded, 20u);
  EXPECT_GT(refused, 20u);
}

}  // namespace
}  // namespace varnel::transport::fec
