#include "transport/video/salvage.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "transport/video/reassembler.h"
#include "transport/video/video_test_support.h"

namespace varnel::transport::video {
namespace {

using namespace testing;

constexpr uint64_t kNow = 1'000'000;

// Units of 20, 12, 30, 9 and 25 bytes in 8-byte shards: the start codes sit
// at 0, 20, 32, 62 and 71; shard s holds bytes 8s to 8s + 8; 12 shards.
const AccessUnit kUnits = annexb({20, 12, 30, 9, 25});

TEST(Salvage, KeepsOnlyTheUnitsThatLieWholeInsideARunOfPresentShards) {
  struct Case {
    std::string what;
    std::set<size_t> missing;  // data shards never received
    bool keyframe;
    std::optional<Bytes> kept;
  };
  auto units = [](size_t from, size_t to) { return kUnits.units(from, to); };
  auto both = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Case cases[] = {
      {"the last shard missing: the unit cut by it is dropped", {11}, false, units(0, 4)},
      {"the first shard missing: bytes before the first start code go, the run reaches the end", {0}, false,
       units(1, 5)},
      {"a hole in the middle", {5}, false, both(units(0, 2), units(3, 5))},
      {"a hole inside the last unit", {10}, false, units(0, 4)},
      {"one start code, cut at both ends", {0, 1, 2, 3, 4, 5, 6, 7, 10, 11}, false, std::nullopt},
      {"every shard after the first missing", {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, false, std::nullopt},
      {"a key frame is never salvaged", {11}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto l = layout(8, 8);
    l.keyframe = c.keyframe;
    Reassembler r;
    for (const auto& f : cut(kUnits.bytes, l)) {
      if (!c.missing.contains(f.header.shard_index)) {
        EXPECT_FALSE(r.push(f.payload, kNow)) << c.what;
      }
    }
    auto saved = salvage(8, r.frames().at(8));
    if (!c.kept) {
      EXPECT_FALSE(saved) << c.what;
      continue;
    }
    ASSERT_TRUE(saved) << c.what;
    EXPECT_EQ(saved->data, *c.kept) << c.what;
  }
}

TEST(Salvage, TakesShardsOfARebuiltBlockAsPresent) {
  // 100 shards of 8 bytes: block 0 has 64 and one parity shard, block 1 has
  // 36 and none. Shard 10 of block 0 is rebuilt; the last shard is lost.
  const auto au = annexb({100, 200, 300, 150, 50}, 2);
  auto l = layout(8, 8);
  l.parity_for = [](size_t, size_t block, size_t) -> uint16_t { return block == 0 ? 1 : 0; };
  Reassembler r;
  for (const auto& f : cut(au.bytes, l)) {
    const size_t shard = global_shard(f);
    if (is_data(f) && (shard == 10 || shard == 99)) continue;
    EXPECT_FALSE(r.push(f.payload, kNow));
  }
  const Partial& frame = r.frames().at(8);
  ASSERT_TRUE(frame.parts[0].blocks[0].done);
  EXPECT_EQ(frame.rebuilt, 1u);
  auto saved = salvage(8, frame);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->data, au.units(0, 4));
}

TEST(Salvage, WalksEveryStartedPartAndCarriesTheFramesFields) {
  // Three parts of 60 bytes; part 1 never arrives. Each part's units are
  // kept up to its own end.
  const auto au = annexb({25, 35, 60, 20, 40});  // parts split at 60 and 120
  auto l = layout(21, 8, 0, 3);
  l.recovery_point = true;
  l.generation = 4;
  l.stream_id = 1;
  Reassembler r;
  for (const auto& f : cut(au.bytes, l)) {
    if (f.part() != 1) {
      EXPECT_FALSE(r.push(f.payload, kNow));
    }
  }
  auto saved = salvage(21, r.frames().at(21));
  ASSERT_TRUE(saved);
  Bytes expected = au.units(0, 2);
  const Bytes tail = au.units(3, 5);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(saved->data, expected);
  EXPECT_EQ(saved->frame_id, 21u);
  EXPECT_EQ(saved->parts, 3);
  EXPECT_TRUE(saved->salvaged);
  EXPECT_FALSE(saved->keyframe);
  EXPECT_TRUE(saved->recovery_point);
  EXPECT_EQ(saved->generation, 4);
  EXPECT_EQ(saved->stream_id, 1);
  EXPECT_EQ(saved->first_seen, kNow);
}

// A four-byte start code before the next unit leaves its first zero with
// the unit before, as a trailing zero (which Annex-B allows).
TEST(Salvage, LeavesTheZeroOfAFourByteStartCodeWithTheUnitBeforeIt) {
  const Bytes au = {0, 0, 0, 1, 0x41, 0x42, 0x43, 0, 0, 0, 1, 0x44, 0x45, 0x46, 0x47, 0x48,
                    0, 0, 1, 0x49, 0x4A, 0x4B, 0x4C, 0x4D};
  Reassembler r;
  auto fragments = cut(au, layout(5, 4));  // six shards; the last is lost
  fragments.pop_back();
  for (const auto& f : fragments) EXPECT_FALSE(r.push(f.payload, kNow));
  auto saved = salvage(5, r.frames().at(5));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->data, (Bytes{0, 0, 0, 1, 0x41, 0x42, 0x43, 0, 0, 0, 0, 1, 0x44, 0x45, 0x46, 0x47, 0x48}));
}

}  // namespace
}  // namespace varnel::transport::video
