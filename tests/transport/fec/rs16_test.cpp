// Properties of the parity code over sampled shapes: any m losses are
// repaired, one more is refused, bad calls change nothing, and every route
// through the code (vector or portable kernels, full or direct decode, whole
// or partial last block) gives the same bytes.
#include "transport/fec/rs16.h"

#include <gtest/gtest.h>

#include <array>

#include "transport/fec/fec_test_support.h"
#include "transport/fec/kernels.h"
#include "transport/fec/transform.h"

namespace varnel::transport::fec {
namespace {

using testing::Block;
using testing::Losses;

// Restores the kernels' instruction set when a test is done with it.
class IsaGuard {
 public:
  // before_ is initialised ahead of the constructor body, so it records the set in force before
  // use_isa changes it. The request may not be granted, so callers that need a particular set
  // check current_isa() afterwards.
  explicit IsaGuard(Isa isa) : before_(current_isa()) { use_isa(isa); }
  ~IsaGuard() { use_isa(before_); }

 private:
  Isa before_;
};

// GoogleTest builds a new fixture object for each test, so every test starts from the same seed
// and draws the same samples on each run, whatever ran before it. Within a test one codec serves
// all samples, so whatever it keeps between calls meets blocks of changing shape.
class Rs16Sampled : public ::testing::Test {
 protected:
  // Counts 1..64, edges and powers of two (and their neighbours) often.
  size_t pick_count() {
    // Half the draws come from this list and the other half from the whole range, so block-size
    // boundaries such as 31, 32 and 33 turn up in a run of only a few dozen samples.
    static constexpr std::array<size_t, 11> kEdges = {1, 2, 3, 7, 8, 9, 31, 32, 33, 63, 64};
    if (rng() % 2) return kEdges[rng() % kEdges.size()];
    return 1 + rng() % 64;
  }
  // Even lengths 2..1404, whole blocks and not.
  size_t pick_shard_len() {
    // Case 0 gives whole blocks of 64 to 1344 bytes and case 1 a lone partial block of 2 to 62.
    // The default takes two of the four values, so half the draws range over all even lengths.
    switch (rng() % 4) {
      case 0: return 64 * (1 + rng() % 21);
      case 1: return 2 + 2 * (rng() % 31);  // below one block
      default: return 2 + 2 * (rng() % 702);
    }
  }
  Block pick_block() {
    const size_t k = pick_count();
    const size_t m = pick_count();
    return testing::encoded_block(rng, k, m, pick_shard_len());
  }
  // Shards are numbered with the originals first, so a number below k is an original. This is also
  // the count a successful decode returns.
  size_t lost_originals(const Block& b, const Losses& lost) {
    return static_cast<size_t>(std::count_if(lost.begin(), lost.end(), [&](size_t x) { return x < b.k; }));
  }

  std::mt19937_64 rng{0x5EED108};
  Codec codec;
};

TEST_F(Rs16Sampled, RestoresTheOriginalsAfterAnyMLosses) {
  for (int sample = 0; sample < 120; ++sample) {
    const Block b = pick_block();
    // encoded_block leaves recovery empty when encode refuses, so this check turns a refused
    // encode into a failure here and not into a confusing decode error.
    ASSERT_EQ(b.recovery.size(), b.m);
    // Mostly exactly m losses, the hardest case; sometimes fewer.
    const size_t count = rng() % 3 ? b.m : rng() % (b.m + 1);
    // The losses are drawn over originals and recovery shards together. With count equal to m
    // exactly k shards remain, the fewest that can still carry the block: k=3, m=2 loses two of
    // five and keeps three.
    const Losses lost = testing::random_losses(rng, b.k + b.m, count);
    SCOPED_TRACE(testing::describe(b, lost));
    auto r = testing::receive(b, lost);
    auto restored = testing::decode_received(codec, b, r);
    ASSERT_TRUE(restored) << restored.error().one_line();
    EXPECT_EQ(*restored, lost_originals(b, lost));
    // The slots view the buffers in r.originals, where receive overwrote the lost shards with
    // marker bytes. Equality therefore shows that decode wrote the lost shards in place and left
    // the present ones intact.
    EXPECT_EQ(r.originals, b.originals);
  }
}

TEST_F(Rs16Sampled, RefusesOneLossTooManyAndLeavesTheDataAlone) {
  for (int sample = 0; sample < 40; ++sample) {
    const Block b = pick_block();
    // One loss more than m leaves k - 1 shards, too few to determine k originals: k=3, m=2 loses
    // three of five and keeps two.
    Losses lost = testing::random_losses(rng, b.k + b.m, b.m + 1);
    if (lost_originals(b, lost) == 0) {
      // All lost shards were recovery shards: swap one for an original.
      lost.erase(lost.begin());
      lost.insert(rng() % b.k);
    }
    SCOPED_TRACE(testing::describe(b, lost));
    auto r = testing::receive(b, lost);
    // Copied after receive, so the lost slots hold marker bytes here. A refusal has to leave those
    // alone as well, not just the shards that arrived.
    const auto before = r.originals;
    auto restored = testing::decode_received(codec, b, r);
    EXPECT_FALSE(restored);
    EXPECT_EQ(r.originals, before);
  }
}

TEST_F(Rs16Sampled, DirectPathGivesTheBytesOfTheFullDecode) {
  for (int sample = 0; sample < 60; ++sample) {
    Block b = pick_block();
    // A few lost originals, the case the direct path is for.
    const size_t data_lost = 1 + rng() % std::min<size_t>({b.m, b.k, 4});
    Losses lost = testing::random_losses(rng, b.k, data_lost);
    // Recovery losses are drawn from 0..m-1 and shifted by k into the shared numbering. Their
    // count stops at m - data_lost, which keeps the total within m: with m=4 and data_lost=3 at
    // most one recovery shard goes too.
    for (size_t x : testing::random_losses(rng, b.m, rng() % (b.m - data_lost + 1))) lost.insert(b.k + x);
    // Half the time with garbage recovery shards: the two paths are the same
    // linear map, so they agree even on shards that are no codeword.
    const bool garbage = rng() % 2;
    // This has to come before the two receive calls, whose recovery entries view the shards in b,
    // so that both paths work on the same garbage.
    if (garbage) b.recovery = testing::random_shards(rng, b.m, b.shard_len);
    SCOPED_TRACE(testing::describe(b, lost) + (garbage ? " garbage" : ""));
    auto full = testing::receive(b, lost);
    auto direct = testing::receive(b, lost);
    ASSERT_TRUE(testing::decode_received(codec, b, full, DecodePath::kFull));
    ASSERT_TRUE(testing::decode_received(codec, b, direct, DecodePath::kDirect));
    EXPECT_EQ(direct.originals, full.originals);
    // Garbage recovery shards do not belong to these originals, so there the two paths can only be
    // compared with each other.
    if (!garbage) {
      EXPECT_EQ(direct.originals, b.originals);
    }
  }
}

TEST_F(Rs16Sampled, VectorKernelsGiveThePortableBytes) {
  std::vector<Isa> vector_isas;
  {
    // The guard asks for AVX2 and current_isa() tells whether the processor gave it; for SSSE3 the
    // return value of use_isa tells the same. Leaving the scope restores the set that was in force
    // before the probe, although it was changed twice.
    IsaGuard probe(Isa::kAvx2);
    if (current_isa() == Isa::kAvx2) vector_isas.push_back(Isa::kAvx2);
    if (use_isa(Isa::kSsse3) == Isa::kSsse3) vector_isas.push_back(Isa::kSsse3);
  }
  if (vector_isas.empty()) GTEST_SKIP() << "no vector instructions on this processor";
  for (int sample = 0; sample < 30; ++sample) {
    const size_t k = pick_count();
    const size_t m = pick_count();
    const size_t shard_len = pick_shard_len();
    const auto originals = testing::random_shards(rng, k, shard_len);
    const Losses lost = testing::random_losses(rng, k + m, m);
    // Encode and decode (both paths) with each instruction set.
    auto run = [&](Isa isa) {
      // The guard lives as long as one run, so encoding and both decodes use the same set and the
      // next run starts from the earlier one.
      IsaGuard guard(isa);
      Block b{k, m, shard_len, originals, *encode(k, m, shard_len, testing::views_of(originals))};
      // Entry 0 holds the recovery shards, followed by the originals after the full and then the
      // direct decode. Comparing two runs thus compares encoder and both decoders at once.
      std::vector<std::vector<core::Bytes>> out = {b.recovery};
      for (DecodePath path : {DecodePath::kFull, DecodePath::kDirect}) {
        auto r = testing::receive(b, lost);
        // EXPECT and not ASSERT, because ASSERT returns without a value and this lambda has to
        // return one.
        EXPECT_TRUE(testing::decode_received(codec, b, r, path));
        out.push_back(r.originals);
      }
      return out;
    };
    const auto portable = run(Isa::kPortable);
    for (Isa isa : vector_isas) {
      SCOPED_TRACE("k=" + std::to_string(k) + " m=" + std::to_string(m) + " shard_len=" + std::to_string(shard_len) +
                   " isa=" + std::to_string(static_cast<int>(isa)));
      EXPECT_EQ(run(isa), portable);
    }
  }
}

TEST_F(Rs16Sampled, PartialLastBlockEncodesLikeTheWidenedWholeBlock) {
  // A tail of t bytes is t/2 low bytes then t/2 high bytes; widened, they sit
  // at [0, t/2) and [32, 32 + t/2) of a zero-filled block.
  auto widen = [](const core::Bytes& s) {
    // For 70 bytes whole is 64 and half is 3: bytes 64..66 keep their place, bytes 67..69 move to
    // 96..98, and the result is 128 bytes with zeros elsewhere in the second block.
    const size_t whole = s.size() / 64 * 64;
    const size_t half = (s.size() - whole) / 2;
    core::Bytes out(s.begin(), s.begin() + static_cast<ptrdiff_t>(whole));
    out.resize(whole + 64, 0);
    std::copy_n(s.begin() + static_cast<ptrdiff_t>(whole), half, out.begin() + static_cast<ptrdiff_t>(whole));
    std::copy_n(s.begin() + static_cast<ptrdiff_t>(whole + half), half, out.begin() + static_cast<ptrdiff_t>(whole + 32));
    return out;
  };
  for (int sample = 0; sample < 30; ++sample) {
    const size_t k = pick_count();
    const size_t m = pick_count();
    // The tail is 2 to 62 bytes and never zero. widen appends a block even to a shard without a
    // tail, so a whole-block length would not test anything here.
    const size_t shard_len = 64 * (rng() % 4) + 2 + 2 * (rng() % 31);
    SCOPED_TRACE("k=" + std::to_string(k) + " m=" + std::to_string(m) + " shard_len=" + std::to_string(shard_len));
    const auto originals = testing::random_shards(rng, k, shard_len);
    std::vector<core::Bytes> widened;
    for (const auto& s : originals) widened.push_back(widen(s));
    auto recovery = encode(k, m, shard_len, testing::views_of(originals));
    auto widened_recovery = encode(k, m, widened[0].size(), testing::views_of(widened));
    ASSERT_TRUE(recovery && widened_recovery);
    // The recovery shard is widened the same way before comparing, so the wide recovery must also
    // be zero wherever the padding was.
    for (size_t j = 0; j < m; ++j) EXPECT_EQ(widen((*recovery)[j]), (*widened_recovery)[j]) << "recovery " << j;
  }
}

// The length of 134 is two whole blocks and a tail of 6 bytes, so the sum is checked across both
// kinds of block.
TEST(Rs16, OneRecoveryShardIsTheXorOfTheOriginals) {
  std::mt19937_64 rng(1);
  for (size_t k : {1, 2, 5, 64}) {
    const auto originals = testing::random_shards(rng, k, 134);
    core::Bytes sum(134, 0);
    for (const auto& s : originals) {
      for (size_t i = 0; i < sum.size(); ++i) sum[i] ^= s[i];
    }
    auto recovery = encode(k, 1, 134, testing::views_of(originals));
    ASSERT_TRUE(recovery);
    EXPECT_EQ((*recovery)[0], sum) << "k=" << k;
  }
}

TEST(Rs16, SingleOriginalIsRepeatedInEveryRecoveryShard) {
  std::mt19937_64 rng(2);
  const auto originals = testing::random_shards(rng, 1, 70);
  auto recovery = encode(1, 5, 70, testing::views_of(originals));
  ASSERT_TRUE(recovery);
  for (const auto& r : *recovery) EXPECT_EQ(r, originals[0]);
}

// The larger count, rounded up to a power of two, decides: 17 becomes 32 and 33 becomes 64, so
// (17, 33) is low rate. When both round to the same chunk, k up to m gives high and k above m
// gives low.
TEST(Rs16, RateFollowsTheChunkSizes) {
  EXPECT_EQ(rate_for(3, 2), Rate::kHigh);
  EXPECT_EQ(rate_for(2, 4), Rate::kLow);
  EXPECT_EQ(rate_for(17, 33), Rate::kLow);
  EXPECT_EQ(rate_for(64, 64), Rate::kHigh);
  EXPECT_EQ(rate_for(33, 40), Rate::kHigh);  // same chunk, k < m
  EXPECT_EQ(rate_for(40, 33), Rate::kLow);   // same chunk, k > m
  EXPECT_EQ(rate_for(64, 1), Rate::kHigh);
}

TEST(Rs16, NothingToRestoreWhenOnlyRecoveryShardsAreLost) {
  std::mt19937_64 rng(3);
  const Block b = testing::encoded_block(rng, 10, 4, 96);
  Codec codec;
  // With k=10 the numbers 10..13 are all four recovery shards. Decode then gets no recovery shard
  // at all, and must still succeed and report zero restored.
  for (const Losses& lost : {Losses{}, Losses{10, 11, 12, 13}}) {
    auto r = testing::receive(b, lost);
    auto restored = testing::decode_received(codec, b, r);
    ASSERT_TRUE(restored);
    EXPECT_EQ(*restored, 0u);
    EXPECT_EQ(r.originals, b.originals);
  }
}

TEST(Rs16, CodesBeyondSixtyFourShards) {
  std::mt19937_64 rng(4);
  Codec codec;
  for (auto [k, m] : std::array<std::pair<size_t, size_t>, 3>{{{200, 100}, {100, 300}, {300, 300}}}) {
    const Block b = testing::encoded_block(rng, k, m, 34);
    // The losses are drawn once per shape, so both paths repair the same pattern, with exactly k
    // shards left.
    const Losses lost = testing::random_losses(rng, k + m, m);
    SCOPED_TRACE(testing::describe(b, {}));
    for (DecodePath path : {DecodePath::kFull, DecodePath::kDirect}) {
      auto r = testing::receive(b, lost);
      ASSERT_TRUE(testing::decode_received(codec, b, r, path));
      EXPECT_EQ(r.originals, b.originals);
    }
  }
}

// Each case spoils one part of a good call with two lost originals.
struct BadCall {
  const char* what;
  // Everything is passed by reference, so a case can make the counts disagree with the containers.
  // The lambdas in the table capture nothing, which is what lets them convert to this function
  // pointer.
  void (*spoil)(size_t& k, size_t& m, size_t& shard_len, std::vector<OriginalSlot>& slots,
                std::vector<RecoveryShard>& recovery, std::vector<core::Bytes>& scratch);
};

// The call being spoilt has k=8, m=4 and 64-byte shards with originals 0 and 2 lost. Slot 3 is
// therefore a present shard and slot 0 a destination, and the valid recovery indices are 0..3.
const BadCall kBadCalls[] = {
    {"odd shard length", [](size_t&, size_t&, size_t& len, auto&, auto&, auto&) { len = 63; }},
    {"zero shard length", [](size_t&, size_t&, size_t& len, auto&, auto&, auto&) { len = 0; }},
    {"no originals", [](size_t& k, size_t&, size_t&, auto&, auto&, auto&) { k = 0; }},
    {"too many originals", [](size_t& k, size_t&, size_t&, auto&, auto&, auto&) { k = kMaxOriginalCount + 1; }},
    {"no recovery", [](size_t&, size_t& m, size_t&, auto&, auto&, auto&) { m = 0; }},
    {"too many recovery", [](size_t&, size_t& m, size_t&, auto&, auto&, auto&) { m = kMaxRecoveryCount + 1; }},
    {"slot count not k", [](size_t&, size_t&, size_t&, auto& slots, auto&, auto&) { slots.pop_back(); }},
    {"short original", [](size_t&, size_t&, size_t&, auto& slots, auto&, auto&) { slots[3].bytes = slots[3].bytes.first(62); }},
    {"short destination", [](size_t&, size_t&, size_t&, auto& slots, auto&, auto&) { slots[0].bytes = slots[0].bytes.first(2); }},
    {"short recovery", [](size_t&, size_t&, size_t&, auto&, auto& rec, auto&) { rec[1].bytes = rec[1].bytes.first(62); }},
    {"long recovery",
     [](size_t&, size_t&, size_t&, auto&, auto& rec, auto& scratch) {
       // The recovery entry only views its bytes, so the long shard is kept in the caller's
       // scratch, which outlives the decode call.
       scratch.emplace_back(66, 0);
       rec[0].bytes = scratch.back();
     }},
    {"repeated recovery index", [](size_t&, size_t&, size_t&, auto&, auto& rec, auto&) { rec[1].index = rec[0].index; }},
    {"recovery index out of range", [](size_t&, size_t& m, size_t&, auto&, auto& rec, auto&) { rec[0].index = m; }},
    {"more lost than recovery", [](size_t&, size_t&, size_t&, auto& slots, auto& rec, auto&) {
       // Originals 0, 2 and 5 are now lost against two recovery shards, one too few.
       rec.resize(2);
       slots[5].present = false;
     }},
};

TEST(Rs16, BadCallsFailWithoutTouchingTheData) {
  std::mt19937_64 rng(5);
  const Block b = testing::encoded_block(rng, 8, 4, 64);
  Codec codec;
  for (const BadCall& bad : kBadCalls) {
    for (DecodePath path : {DecodePath::kAuto, DecodePath::kFull, DecodePath::kDirect}) {
      SCOPED_TRACE(bad.what);
      auto r = testing::receive(b, {0, 2});
      const auto before = r.originals;
      // Copies, so that a case which spoils a count leaves b good for the next one. decode is
      // called directly below because decode_received would pass the counts of b.
      size_t k = b.k, m = b.m, len = b.shard_len;
      std::vector<core::Bytes> scratch;
      scratch.reserve(4);
      bad.spoil(k, m, len, r.slots, r.recovery, scratch);
      auto restored = codec.decode(k, m, len, r.slots, r.recovery, path);
      EXPECT_FALSE(restored);
      EXPECT_EQ(r.originals, before);
    }
  }
  // The same call unspoilt works.
  auto r = testing::receive(b, {0, 2});
  // The codec is the one that refused all the calls above, so this also shows that a refusal does
  // not spoil it for later use.
  ASSERT_TRUE(testing::decode_received(codec, b, r));
  EXPECT_EQ(r.originals, b.originals);
}

TEST(Rs16, EncodeRefusesBadCountsAndSizes) {
  std::mt19937_64 rng(6);
  const auto originals = testing::random_shards(rng, 4, 64);
  const auto views = testing::views_of(originals);
  std::vector<core::Bytes> out(2, core::Bytes(64, testing::kMarker));
  // The targets view the buffers in out, so anything a refused encode wrote would show in the
  // comparison at the end.
  std::vector<std::span<uint8_t>> targets(out.begin(), out.end());
  Codec codec;
  EXPECT_FALSE(codec.encode(4, 2, 63, views, targets));
  EXPECT_FALSE(codec.encode(5, 2, 64, views, targets));
  EXPECT_FALSE(codec.encode(4, 3, 64, views, targets));
  EXPECT_FALSE(codec.encode(4, 0, 64, {}, {}));
  // Only the second target is short. An encoder that checked sizes as it went would already have
  // filled the first one, which the marker bytes below would reveal.
  targets[1] = targets[1].first(62);
  EXPECT_FALSE(codec.encode(4, 2, 64, views, targets));
  EXPECT_EQ(out, std::vector<core::Bytes>(2, core::Bytes(64, testing::kMarker)));
}

TEST(ErasureLocator, TransformGivesTheDirectSums) {
  std::mt19937_64 rng(7);
  for (int sample = 0; sample < 40; ++sample) {
    // Sizes are powers of two from 2 to 512. The density drawn below ranges from every position
    // erased (1) to about one in four (4).
    const size_t n = size_t{1} << (1 + rng() % 9);
    std::vector<uint8_t> erased(n);
    const size_t density = 1 + rng() % 4;
    for (auto& e : erased) e = rng() % density == 0;
    std::vector<uint16_t> direct(n), transformed(n), scratch(2 * n);
    detail::erasure_locator_logs(erased, direct, scratch, detail::LocatorMethod::kDirect);
    detail::erasure_locator_logs(erased, transformed, scratch, detail::LocatorMethod::kTransform);
    EXPECT_EQ(transformed, direct) << "n=" << n;
  }
}

}  // namespace
}  // namespace varnel::transport::fec
