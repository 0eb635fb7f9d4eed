#include "transport/video/reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/wrap.h"
#include "transport/fec/rs16.h"
#include "transport/video/unit_buffers.h"
#include "transport/video/video_test_support.h"

namespace varnel::transport::video {
namespace {

using namespace testing;
using proto::wire::VideoFragmentHeader;

constexpr uint64_t kNow = 5'000'000;

class ReassemblerTest : public ::testing::Test {
 protected:
  std::optional<Completed> push(const Fragment& f, uint64_t now = kNow) { return r.push(f.payload, now); }

  // Every completion the fragments give, in order.
  std::vector<Completed> push_all(const std::vector<Fragment>& fragments, uint64_t now = kNow) {
    std::vector<Completed> out;
    for (const auto& f : fragments) {
      if (auto done = push(f, now)) out.push_back(*std::move(done));
    }
    return out;
  }

  // Delivers a one-shard frame, so that `last` becomes `id`.
  void deliver(uint32_t id) {
    auto done = push_all(cut(random_bytes(10, id), layout(id, 16)));
    ASSERT_EQ(done.size(), 1u) << "frame " << id;
  }

  // Leaves frame `id` incomplete: one data shard of two.
  void start_frame(uint32_t id, bool keyframe = false) {
    auto l = layout(id, 16);
    l.keyframe = keyframe;
    auto fragments = cut(random_bytes(30, id), l);
    ASSERT_EQ(fragments.size(), 2u);
    EXPECT_FALSE(push(fragments[0]));
  }

  Reassembler r;
};

std::vector<Fragment> without(std::vector<Fragment> fragments, std::function<bool(const Fragment&)> lost) {
  std::erase_if(fragments, lost);
  return fragments;
}

// ---------------------------------------------------------------- recovery

struct Place {
  uint16_t block;
  uint16_t shard;  // index in the block: data below k, parity from k
};

TEST_F(ReassemblerTest, DeliversAFrameWholeWhateverMFragmentsOfABlockAreLost) {
  struct Case {
    std::string what;
    size_t au_size;
    uint16_t shard_len;
    uint16_t parity;
    std::vector<Place> lost;
    uint32_t rebuilt;
  };
  std::vector<Place> first_64;
  for (uint16_t s = 0; s < 64; ++s) first_64.push_back({0, s});
  const Case cases[] = {
      {"nothing lost", 150, 16, 3, {}, 0},
      {"k 1, m 1, the data shard lost", 10, 16, 1, {{0, 0}}, 1},
      {"k 10, m 3, three data shards lost", 150, 16, 3, {{0, 0}, {0, 4}, {0, 9}}, 3},
      {"k 10, m 3, two data and one parity lost", 150, 16, 3, {{0, 1}, {0, 2}, {0, 11}}, 2},
      {"k 10, m 3, only parity lost", 150, 16, 3, {{0, 10}, {0, 11}, {0, 12}}, 0},
      {"k 64, m 64, every data shard lost", 6400, 100, 64, first_64, 64},
      {"1404-byte shards, 16 of 64 lost", 64 * 1404 - 7, 1404, 16,
       {{0, 3}, {0, 5}, {0, 7}, {0, 11}, {0, 13}, {0, 17}, {0, 19}, {0, 23},
        {0, 29}, {0, 31}, {0, 37}, {0, 41}, {0, 43}, {0, 47}, {0, 53}, {0, 63}}, 16},
      {"two blocks, losses in both", 100 * 32 - 5, 32, 8, {{0, 0}, {0, 63}, {0, 64}, {1, 35}, {1, 38}}, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reassembler fresh;
    std::swap(r, fresh);
    const Bytes au = random_bytes(c.au_size, 7);
    auto fragments = without(cut(au, layout(40, c.shard_len, c.parity)), [&](const Fragment& f) {
      return std::ranges::any_of(c.lost, [&](Place p) {
        return p.block == f.header.block_index && p.shard == f.header.shard_index;
      });
    });
    // In the host's order, so the block completes on its last fragment and
    // not on k early ones (the sampled test below shuffles).
    auto done = push_all(fragments);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].frame.data, au);
    EXPECT_EQ(done[0].frame.rebuilt, c.rebuilt);
    EXPECT_TRUE(r.frames().empty());
  }
}

// A sender may give a block more data shards than the part's size needs.
// They are padding, but its parity covers them, so they are kept like any
// other shard, and making room for them keeps what earlier blocks stored.
TEST_F(ReassemblerTest, RebuildsABlockWhoseDataShardsReachBeyondThePartsSize) {
  // Block 0: 64 shards of 2 bytes. Block 1: the last 3 bytes in shards 0 and
  // 1, then two shards of padding; 2 parity shards over its 4.
  constexpr uint16_t kShardLen = 2;
  constexpr uint32_t kSize = 64 * kShardLen + 3;
  const Bytes au = random_bytes(kSize, 11);
  Bytes padded = au;
  padded.resize(size_t{64 + 4} * kShardLen, 0xEE);
  auto shard = [&](size_t global) { return core::ByteView(padded).subspan(global * kShardLen, kShardLen); };
  std::vector<core::ByteView> block_1;
  for (size_t s = 0; s < 4; ++s) block_1.push_back(shard(64 + s));
  auto parity = fec::encode(4, 2, kShardLen, block_1);
  ASSERT_TRUE(parity) << parity.error().one_line();

  VideoFragmentHeader h;
  h.frame_id = 50;
  h.size = kSize;
  h.block_count = 2;
  h.shard_len = kShardLen;
  auto fragment = [&](uint16_t block, uint16_t index, core::ByteView bytes) {
    VideoFragmentHeader f = h;
    f.block_index = block;
    f.shard_index = index;
    f.k = block == 0 ? 64 : 4;
    f.m = block == 0 ? 0 : 2;
    if (index >= f.k) f.flags |= VideoFragmentHeader::kParity;
    return r.push(peer::raw_fragment(f, bytes), kNow);
  };
  for (uint16_t s = 0; s < 64; ++s) ASSERT_FALSE(fragment(0, s, shard(s)));
  // Data shard 1 (inside the size) and 3 (beyond it) are lost.
  EXPECT_FALSE(fragment(1, 0, shard(64)));
  EXPECT_FALSE(fragment(1, 2, shard(66)));
  EXPECT_FALSE(fragment(1, 4, (*parity)[0]));
  auto done = fragment(1, 5, (*parity)[1]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->frame.data, au);
  EXPECT_EQ(done->frame.rebuilt, 2u);
  EXPECT_EQ(r.counters(), DropCounters{});
}

// Sampled shapes: k and m in 1..64, even shard lengths up to 1,404, exactly m
// of the k + m fragments lost at random.
TEST_F(ReassemblerTest, RebuildsSampledBlocksWithMLosses) {
  std::mt19937 rng(0x108);
  for (int round = 0; round < 40; ++round) {
    const size_t k = 1 + rng() % 64;
    const uint16_t m = static_cast<uint16_t>(1 + rng() % 64);
    const uint16_t len = static_cast<uint16_t>(2 + 2 * (rng() % 702));
    const Bytes au = random_bytes(k * len - rng() % len, round);
    auto fragments = cut(au, layout(round, len, m));
    ASSERT_EQ(fragments.size(), k + m);
    std::vector<size_t> order(k + m);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), rng);
    std::set<size_t> lost(order.begin(), order.begin() + m);
    const auto lost_data = static_cast<uint32_t>(std::ranges::count_if(lost, [&](size_t i) { return i < k; }));

    Reassembler fresh;
    std::optional<Completed> done;
    for (size_t i : order) {
      if (lost.contains(i)) continue;
      if (auto d = fresh.push(fragments[i].payload, kNow)) done = std::move(d);
    }
    ASSERT_TRUE(done) << "k " << k << ", m " << m << ", shard " << len;
    EXPECT_EQ(done->frame.data, au) << "k " << k << ", m " << m << ", shard " << len;
    EXPECT_EQ(done->frame.rebuilt, lost_data);
  }
}

TEST_F(ReassemblerTest, KeepsABlockOpenWithOneFragmentTooFewAndCompletesItWithTheNext) {
  const Bytes au = random_bytes(10 * 64, 9);
  auto fragments = cut(au, layout(3, 64, 4));
  // Five of the fourteen lost: three data shards and two parity shards.
  auto is_lost = [](const Fragment& f) {
    const auto s = f.header.shard_index;
    return s == 0 || s == 5 || s == 9 || s == 10 || s == 13;
  };
  EXPECT_TRUE(push_all(without(fragments, is_lost)).empty());
  ASSERT_EQ(r.frames().count(3), 1u);
  const Block& block = r.frames().at(3).parts[0].blocks[0];
  EXPECT_FALSE(block.done);
  EXPECT_EQ(block.count, 7u);
  EXPECT_EQ(block.parity_count(), 2u);

  auto done = push(fragments[9]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->frame.data, au);
  EXPECT_EQ(done->frame.rebuilt, 2u);
}

// ---------------------------------------------------------------- parity after completion

TEST_F(ReassemblerTest, CompletesOnTheDataAloneAndDropsTheParityThatFollows) {
  const Bytes au = random_bytes(150, 4);
  auto fragments = cut(au, layout(12, 16, 3));
  std::vector<Completed> done;
  for (const auto& f : fragments) {
    auto d = push(f);
    if (f.is_parity()) EXPECT_FALSE(d) << "parity " << f.header.shard_index;
    else if (d) done.push_back(*d);
  }
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].frame.data, au);
  EXPECT_EQ(done[0].frame.rebuilt, 0u);
  // The frame is delivered, so its parity is late.
  EXPECT_EQ(r.counters().late, 3u);
}

TEST_F(ReassemblerTest, DropsParityOfABlockAlreadyCompleteWhileTheFrameIsOpen) {
  const Bytes au = random_bytes(100 * 16, 5);
  auto fragments = cut(au, layout(12, 16, 2));
  // Block 0 whole, then its parity, then block 1.
  auto in_block = [](uint16_t b, bool parity) {
    return [=](const Fragment& f) { return f.header.block_index != b || f.is_parity() != parity; };
  };
  EXPECT_TRUE(push_all(without(fragments, in_block(0, false))).empty());
  EXPECT_TRUE(r.frames().at(12).parts[0].blocks[0].done);
  EXPECT_TRUE(push_all(without(fragments, in_block(0, true))).empty());
  EXPECT_EQ(r.counters().unneeded, 2u);
  auto done = push_all(without(fragments, in_block(1, false)));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].frame.data, au);
}

// ---------------------------------------------------------------- late and duplicate

TEST_F(ReassemblerTest, DropsFramesAtOrBehindTheLastDeliveredOneAcrossTheWrap) {
  struct Case {
    uint32_t last;
    uint32_t id;
    bool accepted;
  };
  const Case cases[] = {
      {7, 8, true},
      {7, 7, false},
      {7, 6, false},
      {0xFFFFFFFF, 0, true},
      {0xFFFFFFFF, 0xFFFFFFFF, false},
      {0, 0xFFFFFFFF, false},
      {0xFFFFFFF0, 5, true},
      {5, 0xFFFFFFF0, false},
      {5, 5u + 0x7FFFFFFF, true},
      {5, 5 + 0x80000000u, false},  // exactly 2^31 ahead is not ahead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "last " << c.last << ", frame " << c.id);
    Reassembler fresh;
    std::swap(r, fresh);
    deliver(c.last);
    auto done = push_all(cut(random_bytes(10, 1), layout(c.id, 16)));
    EXPECT_EQ(done.size(), c.accepted ? 1u : 0u);
    EXPECT_EQ(r.counters().late, c.accepted ? 0u : 1u);
    EXPECT_EQ(r.last(), c.accepted ? c.id : c.last);
  }
}

TEST_F(ReassemblerTest, DropsRepeatedDataAndParityShards) {
  const Bytes au = random_bytes(4 * 16, 6);
  auto f = cut(au, layout(20, 16, 2));  // data 0..3, parity 4..5
  EXPECT_FALSE(push(f[0]));
  EXPECT_FALSE(push(f[0]));
  EXPECT_FALSE(push(f[4]));
  EXPECT_FALSE(push(f[4]));
  EXPECT_FALSE(push(f[1]));
  EXPECT_EQ(r.counters().duplicate, 2u);
  auto done = push(f[2]);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->frame.data, au);
  EXPECT_EQ(done->frame.rebuilt, 1u);
  EXPECT_EQ(r.take_counters().duplicate, 2u);
  EXPECT_EQ(r.counters(), DropCounters{});
}

// ---------------------------------------------------------------- refused fragments

TEST_F(ReassemblerTest, DropsMalformedFragmentsWithoutStoringAnything) {
  // A data shard of a one-block frame of 4 shards of 16 bytes.
  VideoFragmentHeader base;
  base.frame_id = 30;
  base.size = 60;
  base.block_count = 1;
  base.k = 4;
  base.m = 2;
  base.shard_len = 16;
  const Bytes shard(4096, 0x33);
  struct Case {
    std::string what;
    std::function<void(VideoFragmentHeader&)> change;
    size_t shard_bytes = 16;
  };
  const Case cases[] = {
      {"channel 2", [](auto& h) { h.channel = 2; }},
      {"k 0", [](auto& h) { h.k = 0; }},
      {"k 65", [](auto& h) { h.k = 65, h.shard_index = 0; }},
      {"m 65", [](auto& h) { h.m = 65; }},
      {"odd shard length", [](auto& h) { h.shard_len = 15; }},
      {"shard length 0", [](auto& h) { h.shard_len = 0; }},
      {"payload shorter than the shard length", [](auto&) {}, 15},
      {"block index beyond the count", [](auto& h) { h.block_index = 1; }},
      {"data shard at index k", [](auto& h) { h.shard_index = 4; }},
      {"parity shard below k", [](auto& h) { h.flags = VideoFragmentHeader::kParity, h.shard_index = 3; }},
      {"parity shard at k + m", [](auto& h) { h.flags = VideoFragmentHeader::kParity, h.shard_index = 6; }},
      {"size beyond the part's blocks", [](auto& h) { h.size = 64 * 16 + 1; }},
      {"part above 128 MiB", [](auto& h) { h.block_count = 1025, h.shard_len = 2048, h.size = 0; }, 2048},
      {"multi-part frame of 4097 blocks",
       [](auto& h) { h.flags = VideoFragmentHeader::kMultiPart, h.block_count = 4097, h.shard_len = 2; }},
  };
  for (const auto& c : cases) {
    VideoFragmentHeader h = base;
    c.change(h);
    EXPECT_FALSE(r.push(peer::raw_fragment(h, core::ByteView(shard).first(c.shard_bytes)), kNow)) << c.what;
    EXPECT_TRUE(r.frames().empty()) << c.what;
  }
  EXPECT_EQ(r.counters().malformed, std::size(cases));
  EXPECT_EQ(r.held_bytes(), 0u);

  // The bounds themselves are allowed: a part of exactly 128 MiB and a
  // multi-part frame of 4096 blocks.
  VideoFragmentHeader at_limit = base;
  at_limit.block_count = 1024;
  at_limit.shard_len = 2048;
  at_limit.size = 0x8000000;
  EXPECT_FALSE(r.push(peer::raw_fragment(at_limit, Bytes(2048)), kNow));
  EXPECT_EQ(r.frames().count(30), 1u);
  EXPECT_GE(r.held_bytes(), kMaxPartBytes);
  VideoFragmentHeader many_blocks = base;
  many_blocks.frame_id = 31;
  many_blocks.flags = VideoFragmentHeader::kMultiPart;
  many_blocks.block_count = 4096;
  many_blocks.shard_len = 2;
  EXPECT_FALSE(r.push(peer::raw_fragment(many_blocks, Bytes(2)), kNow));
  EXPECT_EQ(r.frames().count(31), 1u);
  EXPECT_EQ(r.counters().malformed, std::size(cases));
  r.reset();
  EXPECT_EQ(r.held_bytes(), 0u);
}

TEST_F(ReassemblerTest, DropsFragmentsThatContradictTheirFrame) {
  struct Case {
    std::string what;
    std::function<void(VideoFragmentHeader&)> change;
  };
  const Case cases[] = {
      {"another shard length", [](auto& h) { h.shard_len = 32; }},
      {"another size", [](auto& h) { h.size = 50; }},
      {"another block count", [](auto& h) { h.block_count = 2; }},
      {"another k", [](auto& h) { h.k = 5, h.size = 60; }},
      {"another m", [](auto& h) { h.m = 3; }},
      {"multi-part bit", [](auto& h) { h.flags |= VideoFragmentHeader::kMultiPart | VideoFragmentHeader::kLastPart; }},
  };
  for (const auto& c : cases) {
    Reassembler fresh;
    std::swap(r, fresh);
    auto fragments = cut(random_bytes(60, 2), layout(30, 16, 2));  // k 4, m 2
    EXPECT_FALSE(push(fragments[0]));
    VideoFragmentHeader h = fragments[1].header;
    c.change(h);
    EXPECT_FALSE(r.push(peer::raw_fragment(h, Bytes(h.shard_len, 1)), kNow)) << c.what;
    EXPECT_EQ(r.counters().inconsistent, 1u) << c.what;
    // The frame still completes from its own fragments.
    EXPECT_EQ(push_all(fragments).size(), 1u) << c.what;
  }
}

// ---------------------------------------------------------------- multi-part frames

TEST_F(ReassemblerTest, DeliversAMultiPartFrameOnceEveryPartUpToTheLastIsComplete) {
  const Bytes au = random_bytes(3 * 200 + 2, 11);  // parts of 201, 201 and 200 bytes
  auto l = layout(50, 16, 2, 3);
  l.keyframe = true;
  auto fragments = cut(au, l);
  auto of_part = [](size_t p) { return [=](const Fragment& f) { return f.part() != p; }; };

  // The last part first: nothing until parts 0 and 1 are there too.
  EXPECT_TRUE(push_all(without(fragments, of_part(2))).empty());
  EXPECT_EQ(r.frames().at(50).last_part, 2);
  EXPECT_TRUE(push_all(without(fragments, of_part(0))).empty());
  auto done = push_all(without(fragments, of_part(1)));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].frame.data, au);
  EXPECT_EQ(done[0].frame.parts, 3);
  EXPECT_TRUE(done[0].frame.keyframe);
}

TEST_F(ReassemblerTest, WaitsForTheLastPartFlagBeforeDeliveringAMultiPartFrame) {
  const Bytes au = random_bytes(1000, 12);
  auto fragments = cut(au, layout(51, 64, 0, 4));
  // Parts 0 to 2 complete: the frame might have more parts.
  std::vector<Fragment> last_part;
  for (const auto& f : fragments) {
    if (f.part() == 3) last_part.push_back(f);
    else EXPECT_FALSE(push(f));
  }
  EXPECT_FALSE(r.frames().at(51).last_part);
  EXPECT_EQ(r.frames().at(51).parts_done, 3u);
  auto done = push_all(last_part);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].frame.data, au);
  EXPECT_EQ(done[0].frame.parts, 4);
}

TEST_F(ReassemblerTest, DropsPartsThatContradictTheKnownLastPart) {
  auto fragments = cut(random_bytes(600, 13), layout(52, 64, 0, 3));
  auto first_of = [&](size_t p) { return *std::ranges::find_if(fragments, [&](auto& f) { return f.part() == p; }); };
  auto as_part = [&](size_t p, bool last) {
    VideoFragmentHeader h = first_of(0).header;
    h.flags = static_cast<uint8_t>(VideoFragmentHeader::kMultiPart | (p << VideoFragmentHeader::kPartIndexShift) |
                                   (last ? VideoFragmentHeader::kLastPart : 0));
    return peer::raw_fragment(h, Bytes(64, 7));
  };
  EXPECT_FALSE(push(first_of(2)));  // the last part is 2
  EXPECT_FALSE(r.push(as_part(2, false), kNow));  // part 2 without the flag
  EXPECT_FALSE(r.push(as_part(3, false), kNow));  // a part beyond the last
  EXPECT_FALSE(r.push(as_part(1, true), kNow));   // another last part
  EXPECT_EQ(r.counters().inconsistent, 3u);
  EXPECT_EQ(r.frames().at(52).parts.size(), 3u);

  // Before the last part is known, a last part below parts already seen.
  Reassembler fresh;
  auto more = cut(random_bytes(600, 14), layout(53, 64, 0, 4));
  EXPECT_FALSE(fresh.push(std::ranges::find_if(more, [](auto& f) { return f.part() == 2; })->payload, kNow));
  VideoFragmentHeader h = more[0].header;
  h.flags |= VideoFragmentHeader::kLastPart;  // part 0 claims to be the last
  EXPECT_FALSE(fresh.push(peer::raw_fragment(h, Bytes(64, 7)), kNow));
  EXPECT_EQ(fresh.counters().inconsistent, 1u);
  EXPECT_FALSE(fresh.frames().at(53).last_part);
  // The whole frame still arrives.
  std::optional<Completed> done;
  for (const auto& f : more) {
    if (auto d = fresh.push(f.payload, kNow)) done = std::move(d);
  }
  ASSERT_TRUE(done);
  EXPECT_EQ(done->frame.parts, 4);
}

// ---------------------------------------------------------------- delivered fields

TEST_F(ReassemblerTest, CarriesTheFramesFieldsFromItsFirstFragment) {
  auto l = layout(60, 16, 1);
  l.timestamp = 0xABCDEF0123;
  l.recovery_point = true;
  l.generation = 9;
  l.stream_id = 2;
  auto fragments = cut(random_bytes(40, 15), l);
  EXPECT_FALSE(push(fragments[0], 1'000));
  EXPECT_FALSE(push(fragments[3], 2'000));  // parity
  auto done = push(fragments[2], 3'000);
  ASSERT_TRUE(done);
  const AssembledFrame& f = done->frame;
  EXPECT_EQ(f.frame_id, 60u);
  EXPECT_EQ(f.timestamp, 0xABCDEF0123u);
  EXPECT_EQ(f.first_seen, 1'000u);
  EXPECT_EQ(f.rebuilt, 1u);
  EXPECT_FALSE(f.keyframe);
  EXPECT_TRUE(f.recovery_point);
  EXPECT_FALSE(f.salvaged);
  EXPECT_EQ(f.generation, 9);
  EXPECT_EQ(f.stream_id, 2);
  EXPECT_EQ(f.parts, 1);
  EXPECT_TRUE(done->lost.empty());
  EXPECT_EQ(done->skipped, 0u);
}

// ---------------------------------------------------------------- lost and salvaged

TEST_F(ReassemblerTest, ListsSkippedFramesNewestFirst) {
  struct Case {
    std::string what;
    std::optional<uint32_t> last;
    std::vector<uint32_t> incomplete;
    uint32_t completed;
    std::vector<uint32_t> lost;
    std::vector<uint32_t> still_open;
  };
  const Case cases[] = {
      {"the next frame", 7, {}, 8, {}, {}},
      {"a gap with nothing stored", 5, {}, 9, {8, 7, 6}, {}},
      {"incomplete frames in the gap", 7, {8, 9}, 10, {9, 8}, {}},
      {"newer frames stay", 7, {9, 12}, 10, {9, 8}, {12}},
      {"nothing delivered yet: only stored frames", std::nullopt, {3, 6}, 8, {6, 3}, {}},
      // Plain unsigned order, as the list has always been sorted.
      {"a gap across the wrap", 0xFFFFFFFE, {0}, 2, {0xFFFFFFFF, 1, 0}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reassembler fresh;
    std::swap(r, fresh);
    if (c.last) deliver(*c.last);
    for (uint32_t id : c.incomplete) start_frame(id);
    auto done = push_all(cut(random_bytes(10, 3), layout(c.completed, 16)));
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].lost, c.lost);
    EXPECT_EQ(done[0].skipped, c.lost.size());
    std::vector<uint32_t> open;
    for (const auto& [id, frame] : r.frames()) open.push_back(id);
    EXPECT_EQ(open, c.still_open);
    EXPECT_EQ(r.last(), c.completed);
  }
}

TEST_F(ReassemblerTest, SalvagesWholeUnitsOfAbandonedFramesButNeverOfKeyFrames) {
  deliver(7);
  // Frames 8 and 9 each lose their last shard; 9 is a key frame.
  const auto au8 = annexb({20, 12, 30, 9, 25}, 8);
  const auto au9 = annexb({40, 40, 16}, 9);
  auto frame8 = cut(au8.bytes, layout(8, 8));
  auto frame9 = cut(au9.bytes, [] {
    auto l = layout(9, 8);
    l.keyframe = true;
    return l;
  }());
  frame8.pop_back();
  frame9.pop_back();
  EXPECT_TRUE(push_all(frame8).empty());
  EXPECT_TRUE(push_all(frame9).empty());

  auto done = push_all(cut(random_bytes(10, 3), layout(10, 16)));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].lost, (std::vector<uint32_t>{9, 8}));
  ASSERT_EQ(done[0].salvaged.size(), 1u);
  const AssembledFrame& s = done[0].salvaged[0];
  EXPECT_EQ(s.frame_id, 8u);
  EXPECT_TRUE(s.salvaged);
  EXPECT_FALSE(s.keyframe);
  EXPECT_EQ(s.timestamp, 1008u);
  // The last unit ran into the missing shard.
  EXPECT_EQ(s.data, au8.units(0, 4));
}

TEST_F(ReassemblerTest, GivesSalvagedFramesNewestFirst) {
  deliver(7);
  for (uint32_t id : {8u, 9u}) {
    auto fragments = cut(annexb({20, 20, 20}, id).bytes, layout(id, 8));
    fragments.pop_back();
    EXPECT_TRUE(push_all(fragments).empty());
  }
  auto done = push_all(cut(random_bytes(10, 3), layout(10, 16)));
  ASSERT_EQ(done.size(), 1u);
  ASSERT_EQ(done[0].salvaged.size(), 2u);
  EXPECT_EQ(done[0].salvaged[0].frame_id, 9u);
  EXPECT_EQ(done[0].salvaged[1].frame_id, 8u);
}

// A long silence or a restarted host can put the next frame up to 2^31 - 1
// ids ahead. The list keeps its largest 256 ids; the count is complete.
TEST_F(ReassemblerTest, BoundsTheLostListOfAFarJumpAndCountsEverySkippedFrame) {
  struct Case {
    std::string what;
    uint32_t last;
    uint32_t completed;
    uint32_t first_lost;   // the largest id, then downwards
    uint32_t lost_count;
    uint64_t skipped;
  };
  const Case cases[] = {
      {"2^31 - 1 ahead", 5, 5u + 0x7FFFFFFF, 0x80000003, 256, 0x7FFFFFFE},
      {"257 skipped", 100, 358, 357, 256, 257},
      {"256 skipped", 100, 357, 356, 256, 256},
      {"across the wrap", 0xC0000000, 0x3FFFFFFF, 0xFFFFFFFF, 256, 0x7FFFFFFE},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reassembler fresh;
    std::swap(r, fresh);
    deliver(c.last);
    auto done = push_all(cut(random_bytes(10, 3), layout(c.completed, 16)));
    ASSERT_EQ(done.size(), 1u);
    ASSERT_EQ(done[0].lost.size(), c.lost_count);
    for (uint32_t i = 0; i < c.lost_count; ++i) ASSERT_EQ(done[0].lost[i], c.first_lost - i) << i;
    EXPECT_EQ(done[0].skipped, c.skipped);
  }
}

// Against the list written out in full, then cut to its first 256: gaps of
// up to 1,500 ids anywhere on the circle, with abandoned frames inside.
TEST_F(ReassemblerTest, BoundedLostListIsTheHeadOfTheFullList) {
  std::mt19937 rng(0xC0FFEE);
  for (int round = 0; round < 60; ++round) {
    const uint32_t last = round % 3 == 0 ? 0xFFFFFFFF - rng() % 1000 : static_cast<uint32_t>(rng());
    const uint32_t gap = 1 + rng() % 1500;
    const uint32_t completed = last + gap;
    std::set<uint32_t> stored;
    for (int i = rng() % 6; i > 0; --i) stored.insert(last + 1 + rng() % gap);
    stored.erase(completed);

    Reassembler fresh;
    std::swap(r, fresh);
    deliver(last);
    for (uint32_t id : stored) start_frame(id);
    auto done = push_all(cut(random_bytes(10, 3), layout(completed, 16)));
    ASSERT_EQ(done.size(), 1u);

    std::vector<uint32_t> full(stored.begin(), stored.end());
    for (uint32_t id = last + 1; id != completed; ++id) {
      if (!stored.contains(id)) full.push_back(id);
    }
    std::ranges::sort(full, std::greater{});
    EXPECT_EQ(done[0].skipped, full.size());
    full.resize(std::min<size_t>(full.size(), Completed::kMaxLost));
    EXPECT_EQ(done[0].lost, full) << "last " << last << ", completed " << completed;
  }
}

// ---------------------------------------------------------------- NACK candidates

TEST_F(ReassemblerTest, AsksOfTheNewestFrameOnlyWhatLiesBelowItsFurthestFragment) {
  auto fragments = cut(random_bytes(10 * 16, 1), layout(70, 16));  // k 10
  for (size_t s : {0, 1, 4}) EXPECT_FALSE(push(fragments[s]));
  EXPECT_EQ(r.nack_candidates(kNow, 1000), (std::vector<nack::NackEntry>{{0b1100, 70, 0}}));
}

TEST_F(ReassemblerTest, AsksOfOlderFramesForAsManyShardsAsTheBlockStillNeeds) {
  // Frame 70: k 10, m 4; data 0..5 and one parity shard: 3 more needed.
  auto older = cut(random_bytes(10 * 16, 1), layout(70, 16, 4));
  for (size_t i : {0, 1, 2, 3, 4, 5, 12}) EXPECT_FALSE(push(older[i]));
  // Frame 71, the newest, has only its first shard.
  EXPECT_FALSE(push(cut(random_bytes(10 * 16, 2), layout(71, 16))[0]));
  EXPECT_EQ(r.nack_candidates(kNow, 1000), (std::vector<nack::NackEntry>{{0b0111000000, 70, 0}}));
}

TEST_F(ReassemblerTest, AsksForBlocksAndPartsNotStartedButNotForAnUnknownLastBlock) {
  // Frame 80: three parts of three blocks (64, 64, 2 shards of 2 bytes);
  // only block 0 of part 1 started. Frame 81 is the newest.
  auto frame = cut(random_bytes(3 * 130 * 2, 1), layout(80, 2, 0, 3));
  auto first_of_part1 = std::ranges::find_if(frame, [](auto& f) { return f.part() == 1; });
  EXPECT_FALSE(push(*first_of_part1));
  EXPECT_FALSE(push(cut(random_bytes(10, 2), layout(81, 2))[0]));

  const auto entries = r.nack_candidates(kNow, 1000);
  const std::vector<nack::NackEntry> expected = {
      {nack::kWholePart, 80, 0},             // part 0 not started
      {~uint64_t{0} << 1, 80, 4096 + 0},     // part 1 block 0: all but shard 0
      {~uint64_t{0}, 80, 4096 + 1},          // block 1 not started: 64 shards
      // block 2 not started and last: its k is unknown
  };
  EXPECT_EQ(entries, expected);
}

TEST_F(ReassemblerTest, ProposesEachBlockOncePerInterval) {
  auto fragments = cut(random_bytes(10 * 16, 1), layout(90, 16));
  EXPECT_FALSE(push(fragments[0]));
  EXPECT_FALSE(push(fragments[9]));
  const std::vector<nack::NackEntry> ask = {{0b0111111110, 90, 0}};
  EXPECT_EQ(r.nack_candidates(10'000, 5'000), ask);
  EXPECT_TRUE(r.nack_candidates(14'999, 5'000).empty());
  EXPECT_EQ(r.nack_candidates(15'000, 5'000), ask);
  // A clock that seems to run backwards does not ask again.
  EXPECT_TRUE(r.nack_candidates(9'000, 5'000).empty());
}

// ---------------------------------------------------------------- memory bound

// One data shard of about 1 KB of frame `id`, whose part declares 64 MiB
// (1024 blocks of 64 shards of 1 KB).
Bytes hostile_fragment(uint32_t id) {
  VideoFragmentHeader h;
  h.frame_id = id;
  h.size = kMaxPartBytes / 2;
  h.shard_len = 1024;
  h.block_count = 1024;
  h.block_index = 1023;
  h.k = 64;
  h.m = 8;
  return peer::raw_fragment(h, Bytes(1024, 0x77));
}

TEST_F(ReassemblerTest, HostileSizesHoldNoMoreThanTheBoundAndTheOldestFramesGoFirst) {
  // Sixteen frames of one fragment each: 1 GiB declared in all.
  constexpr uint32_t kFrames = 16;
  for (uint32_t id = 1; id <= kFrames; ++id) {
    EXPECT_FALSE(r.push(hostile_fragment(id), kNow + id)) << "frame " << id;
    ASSERT_LE(r.held_bytes(), kMaxHeldBytes) << "frame " << id;
  }
  // The newest frames stay, as many as fit; every older one was dropped and
  // counted.
  const size_t kept = r.frames().size();
  EXPECT_GE(kept, 2u);
  EXPECT_LT(kept, kFrames);
  EXPECT_EQ(r.counters().evicted, kFrames - kept);
  uint32_t expected = kFrames - static_cast<uint32_t>(kept) + 1;
  for (const auto& [id, frame] : r.frames()) EXPECT_EQ(id, expected++);

  // The stream goes on: a real frame is delivered whole, within the bound.
  const Bytes au = random_bytes(5000, 3);
  auto done = push_all(cut(au, layout(kFrames + 1, 1024, 2)), kNow + 100);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].frame.data, au);
  EXPECT_LE(r.held_bytes(), kMaxHeldBytes);
  EXPECT_TRUE(r.frames().empty());
}

TEST_F(ReassemblerTest, AFrameThatAloneWouldHoldMoreThanTheBoundIsRefusedFurtherAndCounted) {
  // A multi-part frame whose parts each reach the end of 128 MiB: the second
  // part cannot fit beside the first, and nothing else is there to drop.
  using H = VideoFragmentHeader;
  auto part = [](uint8_t index) {
    VideoFragmentHeader h;
    h.flags = H::kMultiPart | static_cast<uint8_t>(index << 5);
    h.frame_id = 9;
    h.size = kMaxPartBytes;
    h.shard_len = 512;
    h.block_count = 4096;
    h.block_index = 4095;
    h.k = 64;
    return peer::raw_fragment(h, Bytes(512, 0x31));
  };
  EXPECT_FALSE(r.push(part(0), kNow));
  EXPECT_EQ(r.counters().oversized, 0u);
  EXPECT_FALSE(r.push(part(1), kNow));
  EXPECT_EQ(r.counters().oversized, 1u);
  EXPECT_EQ(r.counters().evicted, 0u);
  EXPECT_LE(r.held_bytes(), kMaxHeldBytes);
  // Later frames still arrive whole.
  const Bytes au = random_bytes(3000, 4);
  auto done = push_all(cut(au, layout(10, 700, 1)));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].frame.data, au);
}

// ---------------------------------------------------------------- expire and reset

TEST_F(ReassemblerTest, ExpiresFramesFirstSeenBeforeTheDeadline) {
  deliver(1);
  auto start_at = [&](uint32_t id, uint64_t now) {
    EXPECT_FALSE(push(cut(random_bytes(30, id), layout(id, 16))[0], now));
  };
  start_at(5, 300);
  start_at(3, 100);
  start_at(4, 250);
  start_at(9, 200);
  EXPECT_EQ(r.expire(250), (std::vector<uint32_t>{3, 9}));
  ASSERT_EQ(r.frames().size(), 2u);
  EXPECT_EQ(r.frames().begin()->first, 4u);
  EXPECT_EQ(r.last(), 1u);
  EXPECT_TRUE(r.expire(250).empty());
}

TEST_F(ReassemblerTest, ResetForgetsTheLastFrameAndEverythingStored) {
  deliver(100);
  start_frame(101);
  r.reset();
  EXPECT_TRUE(r.frames().empty());
  EXPECT_FALSE(r.last());
  EXPECT_EQ(r.held_bytes(), 0u);
  // An older id is welcome again (a new stream configuration restarts them).
  auto done = push_all(cut(random_bytes(10, 1), layout(3, 16)));
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].lost.empty());
}

// A consumer gives each frame's buffer back once done with it, still
// holding that frame's bytes; a later part is written straight into such a
// buffer and the frame leaves in it, uncopied. What no shard wrote must
// still read as zeros, never as the earlier frame's bytes.
class WrittenInPlaceTest : public ReassemblerTest {
 protected:
  void SetUp() override { empty_pool(); }
  void TearDown() override { empty_pool(); }

  static void empty_pool() {
    while (unit_buffers().kept() > 0) (void)unit_buffers().take(0);
  }
  // A buffer as a decoder gives it back: `n` bytes of an earlier frame.
  static const uint8_t* give_back_stale(size_t n) {
    Bytes stale(n, 0xEE);
    const uint8_t* at = stale.data();
    unit_buffers().give(std::move(stale));
    return at;
  }
};

// A hand-made frame: one part of `size` bytes cut in `shard_len`-byte
// shards, with blocks of the given data shard counts; shards are taken from
// `au` where it has them.
std::vector<Bytes> hand_made(const Bytes& au, uint32_t size, uint16_t shard_len, const std::vector<uint16_t>& ks) {
  std::vector<Bytes> out;
  VideoFragmentHeader h;
  h.frame_id = 7;
  h.size = size;
  h.shard_len = shard_len;
  h.block_count = static_cast<uint16_t>(ks.size());
  for (uint16_t b = 0; b < ks.size(); ++b) {
    for (uint16_t s = 0; s < ks[b]; ++s) {
      VideoFragmentHeader f = h;
      f.block_index = b;
      f.shard_index = s;
      f.k = ks[b];
      const size_t at = (size_t{b} * 64 + s) * shard_len;
      Bytes shard(shard_len, 0);
      for (size_t i = 0; i < shard_len && at + i < au.size(); ++i) shard[i] = au[at + i];
      out.push_back(peer::raw_fragment(f, shard));
    }
  }
  return out;
}

TEST_F(WrittenInPlaceTest, AFrameWrittenIntoABufferGivenBackReadsExactlyAsSent) {
  struct Case {
    const char* name;
    std::vector<Bytes> payloads;
    Bytes expected;
    // The frame leaves in the buffer given back; none: either way.
    std::optional<bool> in_place;
    size_t given_back = 0;  // its bytes; 0: well beyond the frame's
  };
  std::vector<Case> cases;
  {
    const Bytes au = random_bytes(1000, 1);
    std::vector<Bytes> payloads;
    for (const auto& f : cut(au, layout(7, 16))) payloads.push_back(f.payload);
    cases.push_back({"one block, its last shard cut by the size", payloads, au, true});
  }
  {
    const Bytes au = random_bytes(4 * 64 * 1404 - 700, 2);
    std::vector<Bytes> payloads;
    // Four data shards of block 2 lost, rebuilt from its four parity
    // shards; the other blocks' parity, which would follow the completion,
    // is not sent.
    for (const auto& f : without(cut(au, layout(7, 1404, 4)), [](const Fragment& f) {
           return f.header.block_index == 2 ? is_data(f) && f.header.shard_index < 4 : !is_data(f);
         }))
      payloads.push_back(f.payload);
    cases.push_back({"four blocks of 1,404-byte shards, one rebuilt from parity", payloads, au, true});
  }
  {
    // Five shards of 10 bytes declared for a size of 100: the rest is zeros.
    const Bytes au = random_bytes(50, 3);
    Bytes expected = au;
    expected.resize(100, 0);
    cases.push_back({"blocks declaring fewer shards than the size needs", hand_made(au, 100, 10, {5}), expected, true});
  }
  {
    // Block 0 holds 2 shards of 4 bytes, block 1 the last 4 bytes: what
    // lies between them is zeros.
    const Bytes au = random_bytes(64 * 4 + 4, 4);
    Bytes expected(au.size(), 0);
    std::copy_n(au.begin(), 8, expected.begin());
    std::copy_n(au.begin() + 256, 4, expected.begin() + 256);
    cases.push_back({"a block of fewer than 64 shards before the last", hand_made(au, 260, 4, {2, 1}), expected, true});
  }
  {
    // Block 1's shards of padding reach beyond the size. Within the buffer
    // given back it stays in place; beyond it the part moves to room of its
    // own, keeping what was written, and is copied out (into whichever buffer
    // the pool offers: perhaps that same one, given back on the way).
    const Bytes au = random_bytes(64 * 2 + 3, 5);
    cases.push_back({"a block reaching beyond the size, within the buffer", hand_made(au, 131, 2, {64, 4}), au, true});
    cases.push_back({"a block reaching beyond the buffer", hand_made(au, 131, 2, {64, 4}), au, std::nullopt, 132});
  }

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler fresh;
    const uint8_t* stale = give_back_stale(c.given_back != 0 ? c.given_back : c.expected.size() + 4096);
    std::optional<Completed> done;
    for (const Bytes& p : c.payloads) {
      ASSERT_FALSE(done) << "completed before its last fragment";
      done = fresh.push(p, kNow);
    }
    ASSERT_TRUE(done);
    EXPECT_EQ(done->frame.data, c.expected);
    if (c.in_place) {
      EXPECT_EQ(done->frame.data.data() == stale, *c.in_place);
    }
    EXPECT_EQ(fresh.counters(), DropCounters{});
    fresh.recycle(std::move(*done));
    empty_pool();
  }
}

TEST_F(WrittenInPlaceTest, AFrameGivenBackCarriesTheNextOneUncopiedAndAFrameTooLargeForItIsCopied) {
  auto deliver_frame = [&](uint32_t id, const Bytes& au) {
    auto done = push_all(cut(au, layout(id, 1404, 2)));
    EXPECT_EQ(done.size(), 1u);
    return done.empty() ? Completed{} : std::move(done[0]);
  };
  // Nothing given back yet: the first frame is copied out.
  Completed first = deliver_frame(1, random_bytes(90'000, 6));
  const uint8_t* buffer = first.frame.data.data();
  r.recycle(std::move(first));

  const Bytes second_au = random_bytes(88'000, 7);
  Completed second = deliver_frame(2, second_au);
  EXPECT_EQ(second.frame.data, second_au);
  EXPECT_EQ(second.frame.data.data(), buffer) << "written in place";
  r.recycle(std::move(second));

  const Bytes third_au = random_bytes(200'000, 8);
  Completed third = deliver_frame(3, third_au);
  EXPECT_EQ(third.frame.data, third_au);
  EXPECT_NE(third.frame.data.data(), buffer) << "too large for the buffer given back";
  EXPECT_TRUE(r.frames().empty());
}

}  // namespace
}  // namespace varnel::transport::video
