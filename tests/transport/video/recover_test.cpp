/*
 * Runs recover on one block of 8 data and 3 parity shards. stored_block cuts random bytes, zeroes
 * the chosen losses and keeps the chosen parity; a row may then spoil that state before the call.
 * Success must restore the region and report the shards rebuilt, while failure must leave the
 * region untouched.
 */
#include "transport/video/recover.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "transport/video/video_test_support.h"

namespace varnel::transport::video {
namespace {

using namespace testing;

constexpr uint16_t kK = 8;
constexpr uint16_t kM = 3;
constexpr uint16_t kLen = 70;  // not a multiple of 64

// One encoded block as the reassembler keeps it: the region of the part's
// buffer with the missing shards zeroed, and the parity shards beside it.
struct StoredBlock {
  Bytes original;  // k x shard_len
  Bytes region;
  Block block;
  std::vector<Bytes> parity_bytes;
  std::vector<ParityView> parity;  // views of parity_bytes, as recover reads them
};

StoredBlock stored_block(const std::set<uint16_t>& missing, const std::vector<uint16_t>& parity) {
  StoredBlock s;
  s.original = random_bytes(kK * kLen, 21);
  auto fragments = cut(s.original, layout(1, kLen, kM));
  s.region = s.original;
  s.block.k = kK;
  s.block.m = kM;
  for (uint16_t i = 0; i < kK; ++i) {
    if (missing.contains(i)) {
      std::fill_n(s.region.begin() + i * kLen, kLen, 0);
    } else {
      // Bit i marks data shard i as present, and count has to match the bits set: with 0, 3 and 7
      // missing, received is 0x76 and count is 5.
      s.block.received |= uint64_t{1} << i;
      ++s.block.count;
    }
  }
  for (uint16_t index : parity) {
    // With a single block cut data first, a fragment's position is its shard index, so parity sits
    // at 8 to 10.
    const auto& payload = fragments.at(index).payload;
    s.parity_bytes.emplace_back(payload.begin() + 32, payload.end());
    s.block.parity |= uint64_t{1} << (index - kK);
  }
  // The views are taken once parity_bytes has stopped growing, so its elements no longer move. A
  // copied StoredBlock would still view the source's bytes.
  for (size_t i = 0; i < parity.size(); ++i) s.parity.push_back({parity[i], s.parity_bytes[i]});
  return s;
}

TEST(Recover, RebuildsMissingDataOrFailsWithoutWriting) {
  struct Case {
    std::string what;
    std::set<uint16_t> missing;
    std::vector<uint16_t> parity;
    std::function<void(StoredBlock&)> spoil;
    std::optional<size_t> rebuilt;  // none: fails
  };
  const Case cases[] = {
      {"as many parity shards as losses", {0, 3, 7}, {8, 9, 10}, {}, 3},
      {"more parity than needed", {5}, {10, 8}, {}, 1},
      {"nothing missing", {}, {9}, {}, 0},
      {"one loss more than parity shards", {0, 1, 2, 3}, {8, 9, 10}, {}, std::nullopt},
      {"a parity shard one byte short", {2}, {8}, [](StoredBlock& s) { s.parity[0].bytes = s.parity[0].bytes.first(kLen - 1); },
       std::nullopt},
      {"a parity index given twice", {2, 4}, {8, 8}, {}, std::nullopt},
      {"a parity index among the data", {2}, {8}, [](StoredBlock& s) { s.parity[0].index = 7; }, std::nullopt},
      {"a parity index beyond k + m", {2}, {8}, [](StoredBlock& s) { s.parity[0].index = 11; }, std::nullopt},
      {"a region shorter than k shards", {2}, {8}, [](StoredBlock& s) { s.region.resize(s.region.size() - 2); },
       std::nullopt},
      {"k above 64", {2}, {8}, [](StoredBlock& s) { s.block.k = 65; }, std::nullopt},
  };
  fec::Codec codec;
  for (const auto& c : cases) {
    StoredBlock s = stored_block(c.missing, c.parity);
    if (c.spoil) c.spoil(s);
    // Taken after the spoiling, because a spoiled region can itself be shorter than the original.
    const Bytes before = s.region;
    auto result = recover(s.block, s.parity, s.region, kLen, codec);
    // Tests for an absent count, not for zero: the row with nothing missing expects success with 0
    // rebuilt.
    if (!c.rebuilt) {
      EXPECT_FALSE(result) << c.what;
      EXPECT_EQ(s.region, before) << c.what;
      continue;
    }
    ASSERT_TRUE(result) << c.what << ": " << result.error().one_line();
    EXPECT_EQ(*result, *c.rebuilt) << c.what;
    EXPECT_EQ(s.region, s.original) << c.what;
  }
}

}  // namespace
}  // namespace varnel::transport::video
