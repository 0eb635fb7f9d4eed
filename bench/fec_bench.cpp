// Throughput of the parity code on video-block shapes. Bytes counted are the
// block's original data (k x shard_len) per encode or decode.
#include <benchmark/benchmark.h>

#include <random>
#include <set>
#include <vector>

#include "core/bytes.h"
#include "transport/fec/kernels.h"
#include "transport/fec/rs16.h"

namespace {

using varnel::core::Bytes;
using varnel::core::ByteView;
namespace fec = varnel::transport::fec;

struct Shape {
  size_t k, m, shard_len;
};

constexpr Shape kShapes[] = {{64, 64, 1024}, {64, 64, 1404}, {64, 16, 1024}, {64, 16, 1404},
                             {32, 8, 1024},  {32, 8, 1404},  {8, 2, 1024},   {8, 2, 1404}};

// Fixed seeds give the same data on each run, so results can be compared.
std::vector<Bytes> random_shards(size_t count, size_t len, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<Bytes> out(count, Bytes(len));
  for (auto& s : out) {
    for (auto& b : s) b = static_cast<uint8_t>(rng());
  }
  return out;
}

void BM_Encode(benchmark::State& state) {
  const size_t k = state.range(0), m = state.range(1), len = state.range(2);
  const auto originals = random_shards(k, len, 1);
  // Views and targets only borrow the shard buffers, which must therefore stay alive and unresized
  // through the loop.
  std::vector<ByteView> views(originals.begin(), originals.end());
  std::vector<Bytes> recovery(m, Bytes(len));
  std::vector<std::span<uint8_t>> targets(recovery.begin(), recovery.end());
  fec::Codec codec;
  for (auto _ : state) {
    auto ok = codec.encode(k, m, len, views, targets);
    benchmark::DoNotOptimize(ok);
    benchmark::ClobberMemory();
  }
  // Only originals count: a 64 + 64 block of 1,024-byte shards is 65,536 bytes per iteration, not
  // twice that.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * len));
}

// Loses `lost` originals spread over the block and as many recovery shards
// as the code can spare on top.
void BM_Decode(benchmark::State& state) {
  // lost must lie between 1 and m and not exceed k: zero would divide by zero below, and more than
  // m would make the erase range invalid.
  const size_t k = state.range(0), m = state.range(1), len = state.range(2), lost = state.range(3);
  const auto path = static_cast<fec::DecodePath>(state.range(4));
  auto originals = random_shards(k, len, 2);
  std::vector<ByteView> views(originals.begin(), originals.end());
  auto recovery = *fec::encode(k, m, len, views);
  std::set<size_t> gone;
  // With k = 64 and lost = 8 this drops 0, 8, 16 up to 56. The indices are distinct as long as
  // lost does not exceed k.
  for (size_t i = 0; i < lost; ++i) gone.insert(i * k / lost);
  std::vector<fec::OriginalSlot> slots;
  for (size_t i = 0; i < k; ++i) slots.push_back({originals[i], !gone.count(i)});
  std::vector<fec::RecoveryShard> present;
  for (size_t j = 0; j < m; ++j) present.push_back({j, recovery[j]});
  // Keep only as many recovery shards as originals are lost (all m losses).
  present.erase(present.begin(), present.begin() + static_cast<ptrdiff_t>(m - lost));
  fec::Codec codec;
  for (auto _ : state) {
    auto restored = codec.decode(k, m, len, slots, present, path);
    // A successful return is not enough; the count of restored shards must equal the number
    // dropped.
    if (!restored || *restored != lost) state.SkipWithError("decode failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * len));
}

void encode_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "m", "len"});
  for (const Shape& s : kShapes) b->Args({int64_t(s.k), int64_t(s.m), int64_t(s.shard_len)});
}

void decode_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "m", "len", "lost", "path"});
  for (const Shape& s : kShapes) {
    // The set removes duplicates: m = 2 gives 1 and 2, while m = 64 gives 1, 32 and 64.
    for (size_t lost : std::set<size_t>{1, s.m / 2, s.m}) {
      // Halving m = 1 would give 0, which the decode benchmark cannot take.
      if (lost == 0) continue;
      b->Args({int64_t(s.k), int64_t(s.m), int64_t(s.shard_len), int64_t(lost), int64_t(fec::DecodePath::kAuto)});
    }
  }
}

// One lost original, by each path.
void single_loss_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"k", "m", "len", "lost", "path"});
  for (const Shape& s : kShapes) {
    for (auto path : {fec::DecodePath::kFull, fec::DecodePath::kDirect}) {
      b->Args({int64_t(s.k), int64_t(s.m), int64_t(s.shard_len), 1, int64_t(path)});
    }
  }
}

// The full decode of a 64 + 64 block with every original lost, per
// instruction set (the portable kernels go through the log tables).
void BM_DecodeByIsa(benchmark::State& state) {
  const auto isa = static_cast<fec::Isa>(state.range(0));
  // use_isa returns the set now in force, which differs from the request when that one cannot be
  // used.
  if (fec::use_isa(isa) != isa) {
    state.SkipWithError("instruction set not available");
  } else {
    const size_t k = 64, m = 64, len = 1024;
    auto originals = random_shards(k, len, 3);
    std::vector<ByteView> views(originals.begin(), originals.end());
    auto recovery = *fec::encode(k, m, len, views);
    std::vector<fec::OriginalSlot> slots;
    // With all 64 originals lost, all 64 recovery shards are needed, so none is spare.
    for (auto& o : originals) slots.push_back({o, false});
    std::vector<fec::RecoveryShard> present;
    for (size_t j = 0; j < m; ++j) present.push_back({j, recovery[j]});
    fec::Codec codec;
    for (auto _ : state) {
      auto restored = codec.decode(k, m, len, slots, present);
      benchmark::DoNotOptimize(restored);
      benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k * len));
  }
  // The choice of kernels outlives this function, so AVX2 is requested again on both branches
  // before other benchmarks run.
  fec::use_isa(fec::Isa::kAvx2);
}

BENCHMARK(BM_Encode)->Apply(encode_args);
BENCHMARK(BM_Decode)->Apply(decode_args);
// The same function is registered under a second name, so the path comparison is reported apart
// from the loss sweep.
BENCHMARK(BM_Decode)->Name("BM_DecodeOneLoss")->Apply(single_loss_args);
// DenseRange includes both ends, giving the values 0, 1 and 2 that are cast to Isa.
BENCHMARK(BM_DecodeByIsa)->ArgName("isa")->DenseRange(0, 2);

}  // namespace
