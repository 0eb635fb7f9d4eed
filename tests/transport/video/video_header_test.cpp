/*
 * Checks the decoding of the 32-byte video fragment header against the test host's encoder. One
 * test reads a known header field by field, one changes single fields to pin each limit and the
 * order of the checks, and one feeds in 20,000 random or mutated payloads. Whatever decode accepts
 * must encode back to the same bytes.
 */
#include "proto/video_header.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "peer/fragmenter.h"
#include "support/hex.h"

namespace varnel::proto::wire {
namespace {

using core::Bytes;

using test_support::hex;

// A copy in a heap block of exactly its size, so that the address sanitizer
// catches a read one byte too far.
class Exact {
 public:
  // An empty payload still gets one allocated byte, while size_ stays 0, so its view has length
  // zero and any read shows up as a mismatch or goes unnoticed only within that byte.
  explicit Exact(const Bytes& b) : data_(new uint8_t[b.size() ? b.size() : 1]), size_(b.size()) {
    if (size_) std::memcpy(data_.get(), b.data(), size_);
  }
  // The view borrows the heap block. A temporary Exact lives until the end of the full expression,
  // which covers the decode call it is passed to.
  core::ByteView view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_;
};

// Maps success to nullopt, so one comparison in the table covers accepted and refused payloads
// alike.
std::optional<WireError> error_of(const WireResult<VideoFragmentHeader>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A parity shard of part 5 of a key frame, with every field distinct.
const Bytes kParityHeader = hex(
    "01 BD 07 02  78563412  8877665544332211  00100000"
    "0300 0500 4100 4000 1000 7C05");

TEST(VideoFragmentHeader, ReadsEveryFieldWhereTheHostPutsIt) {
  Bytes payload = kParityHeader;
  // Two bytes follow the header although shard_len says 1404: decode accepts this, so it does not
  // hold the length field against the bytes present.
  payload.insert(payload.end(), {0xAA, 0xBB});
  auto h = VideoFragmentHeader::decode(Exact(payload).view());
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(h->channel, 1);
  EXPECT_EQ(h->flags, 0xBD);
  EXPECT_TRUE(h->keyframe());
  EXPECT_FALSE(h->recovery_point());
  EXPECT_TRUE(h->parity());
  EXPECT_TRUE(h->multi_part());
  EXPECT_TRUE(h->last_part());
  EXPECT_EQ(h->part_bits(), 5);
  EXPECT_EQ(h->generation, 7);
  EXPECT_EQ(h->stream_id, 2);
  // Numbers are stored lowest byte first: 78 56 34 12 reads as 0x12345678, and 7C 05 as 1404.
  EXPECT_EQ(h->frame_id, 0x12345678u);
  EXPECT_EQ(h->timestamp, 0x1122334455667788u);
  EXPECT_EQ(h->size, 4096u);
  EXPECT_EQ(h->block_index, 3);
  EXPECT_EQ(h->block_count, 5);
  // Indices run through the data shards and then the parity, so 65 with k 64 is the second parity
  // shard.
  EXPECT_EQ(h->shard_index, 65);
  EXPECT_EQ(h->k, 64);
  EXPECT_EQ(h->m, 16);
  EXPECT_EQ(h->shard_len, 1404);
  // The test host writes the same bytes back.
  const auto again = peer::encode_header(*h);
  EXPECT_EQ(Bytes(again.begin(), again.end()), kParityHeader);
}

TEST(VideoFragmentHeader, RefusesTheFirstBadFieldInOrder) {
  const auto base = *VideoFragmentHeader::decode(kParityHeader);
  // Starts from the valid header, applies one change and encodes the result. The encoder has to
  // write bad values as given, or the refused rows would never reach decode.
  auto with = [&](std::function<void(VideoFragmentHeader&)> change) {
    VideoFragmentHeader h = base;
    change(h);
    auto bytes = peer::encode_header(h);
    return Bytes(bytes.begin(), bytes.end());
  };
  auto invalid = [](const char* field, uint64_t value) { return WireError::invalid(field, value); };
  struct Case {
    std::string what;
    Bytes payload;
    std::optional<WireError> error;
  };
  // Rows with two bad fields pin the order: length, channel, k, shard index, block index.
  // Unchanged fields keep the base values, k 64, m 16, shard 65 and block 3 of 5, so shard 200
  // with block 9 breaks both index limits and must be reported as shard_index.
  const Case cases[] = {
      {"empty", {}, WireError::short_of(32, 0)},
      {"31 bytes", Bytes(kParityHeader.begin(), kParityHeader.end() - 1), WireError::short_of(32, 31)},
      {"header alone, no shard", kParityHeader, std::nullopt},
      {"channel 2", with([](auto& h) { h.channel = 2; }), invalid("channel", 2)},
      {"channel before k", with([](auto& h) { h.channel = 4, h.k = 0; }), invalid("channel", 4)},
      {"k 0", with([](auto& h) { h.k = 0; }), invalid("k", 0)},
      {"k 65", with([](auto& h) { h.k = 65; }), invalid("k", 65)},
      {"k before shard index", with([](auto& h) { h.k = 65, h.shard_index = 999; }), invalid("k", 65)},
      {"k 1, m 0, shard 0", with([](auto& h) { h.k = 1, h.m = 0, h.shard_index = 0; }), std::nullopt},
      {"shard index k + m", with([](auto& h) { h.k = 64, h.m = 16, h.shard_index = 80; }), invalid("shard_index", 80)},
      {"shard index k + m - 1", with([](auto& h) { h.k = 64, h.m = 16, h.shard_index = 79; }), std::nullopt},
      // 64 + 65,500 wraps to 28 in 16 bits.
      {"k + m wraps in 16 bits", with([](auto& h) { h.k = 64, h.m = 65500, h.shard_index = 28; }),
       invalid("shard_index", 28)},
      {"below the wrapped bound", with([](auto& h) { h.k = 64, h.m = 65500, h.shard_index = 27; }), std::nullopt},
      {"shard index before block index", with([](auto& h) { h.shard_index = 200, h.block_index = 9; }),
       invalid("shard_index", 200)},
      {"block index = count", with([](auto& h) { h.block_index = 5; }), invalid("block_index", 5)},
      {"no blocks", with([](auto& h) { h.block_index = 0, h.block_count = 0; }), invalid("block_index", 0)},
      // The header does not judge what only the reassembler refuses.
      {"odd shard length", with([](auto& h) { h.shard_len = 3; }), std::nullopt},
      {"m 65", with([](auto& h) { h.m = 65; }), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(VideoFragmentHeader::decode(Exact(c.payload).view())), c.error) << c.what;
  }
}

// Random and mutated payloads: decode never reads out of bounds, and what it
// accepts holds the bounds it promises and gives back the same bytes.
TEST(VideoFragmentHeaderRobustness, SurvivesRandomAndMutatedPayloads) {
  // The fixed seed gives the same payloads on every run, so a failure can be repeated.
  std::mt19937 rng(0x1108);
  auto byte = [&] { return static_cast<uint8_t>(rng()); };
  auto random_payload = [&] {
    Bytes b(rng() % 48);
    for (auto& x : b) x = byte();
    // About half of the payloads get the valid channel 1; a random first byte would match only
    // once in 256 and the later checks would rarely be reached.
    if (!b.empty() && rng() % 2) b[0] = 1;
    return b;
  };
  auto mutated_payload = [&] {
    Bytes b = kParityHeader;
    b.resize(b.size() + rng() % 8, 0x5A);
    for (int edits = 1 + rng() % 3; edits > 0; --edits) {
      switch (rng() % 4) {
        case 0: b[rng() % b.size()] = byte(); break;
        case 1: b[20 + rng() % 12] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng() % 70); break;
        case 2: b[27 + 2 * (rng() % 2)] = 0; break;  // high bytes of k or m
        case 3: b.resize(rng() % (b.size() + 1)); if (b.empty()) b.push_back(1); break;
      }
    }
    return b;
  };

  int accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const Bytes input = i % 2 ? random_payload() : mutated_payload();
    Exact exact(input);
    auto h = VideoFragmentHeader::decode(exact.view());
    if (!h) {
      EXPECT_TRUE(h.error().as_short() || h.error().as_invalid());
      continue;
    }
    ++accepted;
    ASSERT_GE(input.size(), 32u);
    EXPECT_EQ(h->channel, 1);
    EXPECT_TRUE(h->k >= 1 && h->k <= 64) << h->k;
    // The cast repeats the 16-bit wrap that decode applies. With k 64 and m 65500 the bound is 28,
    // whereas the plain int sum of 65564 would let every index pass.
    EXPECT_LT(h->shard_index, static_cast<uint16_t>(h->k + h->m));
    EXPECT_LT(h->block_index, h->block_count);
    const auto again = peer::encode_header(*h);
    // Compares the header bytes alone, since input may carry more after them. This form of
    // std::equal has no end for input, so it relies on the length assertion above.
    EXPECT_TRUE(std::equal(again.begin(), again.end(), input.begin()));
  }
  // Keeps the loop from passing emptily: if decode refused nearly everything, the checks on
  // accepted headers would hardly run.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace varnel::proto::wire
