// The test host's fragmenter, which the end-to-end tests trust to cut frames
// as the host does.
#include "peer/fragmenter.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "transport/video/video_test_support.h"

namespace varnel::peer {
namespace {

using core::Bytes;
using proto::wire::VideoFragmentHeader;
using transport::video::testing::random_bytes;

// Walks the fragments once in the order given, tallying data and parity per block, so sizes,
// indices and shard order are all checked against the same running counts.
TEST(Fragmenter, CutsPartsIntoBlocksOf64DataShardsThenTheirParity) {
  // Parts of 597 and 596 bytes: 150 and 149 shards of 4 bytes, in blocks of
  // 64, 64 and 22 (21).
  const Bytes au = random_bytes(597 + 596, 3);
  FrameLayout l;
  l.frame_id = 77;
  l.timestamp = 123;
  l.keyframe = true;
  l.generation = 5;
  l.stream_id = 1;
  l.parts = 2;
  l.shard_len = 4;
  // Gives each block its own parity count, 0, 1, 2 for part 0 and 10, 11, 12 for part 1, so a
  // count taken from the wrong part or block shows up in m.
  l.parity_for = [](size_t part, size_t block, size_t) -> uint16_t { return static_cast<uint16_t>(part * 10 + block); };
  auto fragments = fragment(au, l);
  ASSERT_TRUE(fragments) << fragments.error().one_line();

  // (part, block) -> data and parity shards seen, in order.
  std::map<std::pair<size_t, uint16_t>, std::pair<size_t, size_t>> seen;
  size_t shard_in_part = 0, part_before = 0;
  for (const Fragment& f : *fragments) {
    const auto& h = f.header;
    // Ties the header struct to the bytes sent: once both agree, the checks on h below hold for
    // the payload too.
    auto decoded = VideoFragmentHeader::decode(f.payload);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, h);
    EXPECT_EQ(f.payload.size(), VideoFragmentHeader::kSize + 4);
    EXPECT_EQ(h.frame_id, 77u);
    EXPECT_EQ(h.timestamp, 123u);
    EXPECT_EQ(h.generation, 5);
    EXPECT_EQ(h.stream_id, 1);
    EXPECT_TRUE(h.keyframe() && h.multi_part());
    EXPECT_EQ(h.last_part(), f.part() == 1);
    EXPECT_EQ(h.size, f.part() == 0 ? 597u : 596u);
    EXPECT_EQ(h.block_count, 3);
    EXPECT_EQ(h.k, h.block_index < 2 ? 64 : (f.part() == 0 ? 22 : 21));
    EXPECT_EQ(h.m, f.part() * 10 + h.block_index);
    // Shards are counted through a whole part, across its blocks, and start again at 0 with the
    // next part.
    if (f.part() != part_before) shard_in_part = 0, part_before = f.part();
    auto& [data, parity] = seen[{f.part(), h.block_index}];
    if (f.is_parity()) {
      // Parity indices carry on from k: block 2 of part 1 has k 21 and m 12, so they run from 21
      // to 32.
      EXPECT_EQ(h.shard_index, h.k + parity++);
    } else {
      EXPECT_EQ(parity, 0u) << "data after parity";
      EXPECT_EQ(h.shard_index, data++);
      // Data shard j of the part holds bytes 4j..4j+4 of it, zero-padded.
      const size_t part_start = f.part() == 0 ? 0 : 597;
      for (size_t i = 0; i < 4; ++i) {
        const size_t at = shard_in_part * 4 + i;
        // Shard 149 of part 0 covers bytes 596 to 599, of which only 596 is inside the size; the
        // other three must be zeros, not the first bytes of part 1.
        EXPECT_EQ(f.payload[32 + i], at < h.size ? au[part_start + at] : 0);
      }
      ++shard_in_part;
    }
  }
  EXPECT_EQ(seen.size(), 6u);
}

TEST(Fragmenter, RefusesLayoutsTheFormatCannotCarry) {
  struct Case {
    std::string what;
    // The defaults make a valid layout, so each case below fails for the one value it changes.
    size_t parts = 1;
    uint16_t shard_len = 16;
    uint16_t parity = 0;
    size_t au_size = 100;
  };
  // The last case fills 65,536 blocks of 128 bytes, one block more than a 16-bit count can hold.
  const Case cases[] = {
      {"no part", 0},
      {"nine parts", 9},
      {"odd shard length", 1, 15},
      {"shard length 0", 1, 0},
      {"65 parity shards", 1, 16, 65},
      {"65,536 blocks in a part", 1, 2, 0, 65536 * 64 * 2},
  };
  for (const auto& c : cases) {
    FrameLayout l;
    l.parts = c.parts;
    l.shard_len = c.shard_len;
    l.parity = c.parity;
    EXPECT_FALSE(fragment(Bytes(c.au_size), l)) << c.what;
  }
}

// The reassembler drops k 0 as malformed, so even an empty frame takes one data shard, with size 0
// marking it all as padding.
TEST(Fragmenter, CutsAnEmptyFrameIntoOneZeroShard) {
  auto fragments = fragment({}, FrameLayout{});
  ASSERT_TRUE(fragments);
  ASSERT_EQ(fragments->size(), 1u);
  EXPECT_EQ((*fragments)[0].header.size, 0u);
  EXPECT_EQ((*fragments)[0].header.k, 1);
}

// The reassembler tests build their malformed fragments this way, so nothing may be checked or
// corrected here.
TEST(Fragmenter, WritesAnyHeaderInRawMode) {
  VideoFragmentHeader h;
  h.channel = 9;
  h.k = 0;
  h.m = 0xFFFF;
  h.shard_len = 3;
  const Bytes raw = raw_fragment(h, Bytes{1, 2});
  // 32 header bytes plus the 2 bytes given, although shard_len claims 3.
  ASSERT_EQ(raw.size(), 34u);
  EXPECT_EQ(raw[0], 9);
  EXPECT_EQ(core::load_u16le(raw.data() + 26), 0);
  EXPECT_EQ(core::load_u16le(raw.data() + 28), 0xFFFF);
  EXPECT_EQ(core::load_u16le(raw.data() + 30), 3);
  EXPECT_EQ(raw[32], 1);
  EXPECT_EQ(raw[33], 2);
}

}  // namespace
}  // namespace varnel::peer
