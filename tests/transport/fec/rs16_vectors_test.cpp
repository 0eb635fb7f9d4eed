// Known answers from the host's encoder: the recovery shards it sends for
// seeded data, and spot values of the field tables behind them.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "transport/fec/fec_test_support.h"
#include "transport/fec/gf16.h"
#include "transport/fec/rs16.h"
#include "support/known_answers.h"

namespace varnel::transport::fec {
namespace {

using testing::Block;
using testing::Losses;

// The document is parsed on the first call and shared by all later ones, so references into it
// stay valid for the rest of the run.
const nlohmann::json& vectors() {
  static const nlohmann::json doc = test_support::known_answers("rs16.json");
  return doc;
}

// The name is a literal key, brackets and range included, as in "log[0..16)"; nothing parses the
// range. It must exist in the file, since operator[] on a const json cannot add it.
std::vector<uint16_t> spot(const char* name) { return vectors()["gf16_table_spotcheck"][name].get<std::vector<uint16_t>>(); }

// The originals of a case, from the generator the file describes.
std::vector<core::Bytes> generated_originals(size_t k, size_t m, size_t shard_len) {
  // k, m and the length occupy separate 16-bit fields while each is below 65536, so each shape has
  // its own stream: k=2, m=1, 64 bytes gives 0x5EED000200010040.
  testing::SplitMix64 gen(0x5EED000000000000ull ^ (uint64_t{k} << 32) ^ (uint64_t{m} << 16) ^ shard_len);
  core::Bytes stream;
  while (stream.size() < k * shard_len) {
    uint64_t v = gen.next();
    // Each word is laid out low byte first, whatever the machine's byte order. Words are added
    // whole, so the stream can run past k * shard_len; the surplus is not used.
    for (int i = 0; i < 8; ++i) stream.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  std::vector<core::Bytes> out;
  for (size_t i = 0; i < k; ++i) {
    out.emplace_back(stream.begin() + static_cast<ptrdiff_t>(i * shard_len),
                     stream.begin() + static_cast<ptrdiff_t>((i + 1) * shard_len));
  }
  return out;
}

TEST(Gf16Tables, MatchTheSpotValues) {
  const gf16::Tables& t = gf16::tables();
  EXPECT_EQ(std::vector<uint16_t>(t.log.begin(), t.log.begin() + 16), spot("log[0..16)"));
  EXPECT_EQ(std::vector<uint16_t>(t.exp.begin(), t.exp.begin() + 16), spot("exp[0..16)"));
  const auto& sc = vectors()["gf16_table_spotcheck"];
  EXPECT_EQ(t.log[65535], sc["log[65535]"].get<uint16_t>());
  EXPECT_EQ(t.exp[65534], sc["exp[65534]"].get<uint16_t>());
  EXPECT_EQ(t.exp[65535], sc["exp[65535]"].get<uint16_t>());
  for (const auto& ex : sc["mul_examples"]) {
    EXPECT_EQ(gf16::mul(ex["a"], ex["b"]), ex["product"].get<uint16_t>()) << ex.dump();
  }
}

TEST(Gf16Tables, SkewFactorsAreTheSubspacePolynomialsAtEachGroup) {
  // Entry i of the skew table belongs to the group whose last point before
  // the upper half is i: dist is 2^(trailing ones of i), offset i + 1 - dist.
  const std::vector<uint16_t> expected = spot("skew[0..32)");
  // Entry 5 is binary 101 with one trailing one, so dist is 2 and offset 4; entry 3 has two, so
  // dist is 4 and offset 0. The file lists logarithms, hence the log around skew.
  for (size_t i = 0; i < expected.size(); ++i) {
    const size_t dist = size_t{1} << std::countr_one(i);
    const size_t offset = i + 1 - dist;
    EXPECT_EQ(gf16::log(gf16::skew(offset, dist)), expected[i]) << "entry " << i;
  }
}

TEST(Gf16Tables, LogWalshIsTheTransformOfTheLogTable) {
  std::vector<uint16_t> logs(gf16::tables().log.begin(), gf16::tables().log.end());
  // Zero has no logarithm, so its table entry is replaced by 0 before the transform. The work is
  // done on a copy because fwht changes its argument in place and the tables are shared.
  logs[0] = 0;
  gf16::fwht(logs);
  EXPECT_EQ(std::vector<uint16_t>(logs.begin(), logs.begin() + 16), spot("log_walsh[0..16)"));
}

struct VectorCase {
  Block block;
  Rate rate;
};

// The recovery shards come from the file and not from encode, so tests using these cases compare
// against the host's bytes. The originals are generated and then checked against the file, which
// separates a generator mismatch from a fault in the code under test.
std::vector<VectorCase> cases() {
  std::vector<VectorCase> out;
  for (const auto& c : vectors()["cases"]) {
    VectorCase vc;
    vc.block.k = c["k"];
    vc.block.m = c["m"];
    vc.block.shard_len = c["shard_len"];
    vc.block.originals = generated_originals(vc.block.k, vc.block.m, vc.block.shard_len);
    for (const auto& hex : c["recovery_shards"]) {
      core::Bytes shard;
      const std::string s = hex;
      // Two hex digits make one byte: "1f" becomes 31.
      for (size_t i = 0; i + 1 < s.size(); i += 2) shard.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
      vc.block.recovery.push_back(shard);
    }
    vc.rate = c["primary_rate"] == "low" ? Rate::kLow : Rate::kHigh;
    std::vector<std::string> original_hex = c["original_shards"];
    for (size_t i = 0; i < vc.block.k; ++i) {
      EXPECT_EQ(testing::to_hex(vc.block.originals[i]), original_hex[i]) << "generator, original " << i;
    }
    out.push_back(std::move(vc));
  }
  return out;
}

TEST(Rs16Vectors, EncoderReproducesTheHostsRecoveryShards) {
  for (const VectorCase& vc : cases()) {
    const Block& b = vc.block;
    SCOPED_TRACE(testing::describe(b, {}));
    EXPECT_EQ(rate_for(b.k, b.m), vc.rate);
    auto recovery = encode(b.k, b.m, b.shard_len, testing::views_of(b.originals));
    ASSERT_TRUE(recovery) << recovery.error().one_line();
    ASSERT_EQ(recovery->size(), b.m);
    // Compared as hex so that a failure prints readable shards.
    for (size_t j = 0; j < b.m; ++j) EXPECT_EQ(testing::to_hex((*recovery)[j]), testing::to_hex(b.recovery[j])) << j;
  }
}

TEST(Rs16Vectors, DecoderRebuildsTheOriginalsFromTheHostsShards) {
  std::mt19937_64 rng(108);
  Codec codec;
  for (const VectorCase& vc : cases()) {
    const Block& b = vc.block;
    // Losing min(k, m) originals never exceeds what m recovery shards repair. With k=3 and m=5
    // every original is lost and the block is rebuilt from the host's recovery shards alone.
    const size_t lose = std::min(b.k, b.m);
    std::vector<Losses> patterns;
    Losses first, last, spread;
    for (size_t i = 0; i < lose; ++i) first.insert(i);                // the first originals
    for (size_t i = 0; i < lose; ++i) last.insert(b.k - 1 - i);       // the last originals
    // Beside the two runs of originals, one pattern loses m shards anywhere in the block and one
    // loses a single shard, which may be a recovery shard and leave nothing to restore.
    patterns = {first, last, testing::random_losses(rng, b.k + b.m, b.m), testing::random_losses(rng, b.k + b.m, 1)};
    for (const Losses& lost : patterns) {
      for (DecodePath path : {DecodePath::kFull, DecodePath::kDirect}) {
        SCOPED_TRACE(testing::describe(b, lost) + (path == DecodePath::kFull ? " full" : " direct"));
        auto r = testing::receive(b, lost);
        auto restored = testing::decode_received(codec, b, r, path);
        ASSERT_TRUE(restored) << restored.error().one_line();
        // Lost recovery shards are not rebuilt, so only numbers below k count.
        EXPECT_EQ(*restored, static_cast<size_t>(std::count_if(lost.begin(), lost.end(), [&](size_t x) { return x < b.k; })));
        EXPECT_EQ(r.originals, b.originals);
      }
    }
  }
}

}  // namespace
}  // namespace varnel::transport::fec
