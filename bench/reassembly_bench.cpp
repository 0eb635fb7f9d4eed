// The cost of reassembling video frames that arrive whole, per shard, beside
// a plain memcpy of the same bytes to their place in a frame buffer: the
// floor that a reassembler copying each shard once cannot beat. Frames are
// single-part, made of full 64-shard blocks, without loss or parity. Each
// delivered frame is given back once used, as the decoder gives it back in
// a session. After the table, the program prints the time of a push per
// shard as a multiple of the memcpy's, shape by shape.
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "peer/fragmenter.h"
#include "proto/video_header.h"
#include "ratio_report.h"
#include "transport/video/reassembler.h"

namespace {

using varnel::core::Bytes;
namespace video = varnel::transport::video;
namespace peer = varnel::peer;
using varnel::proto::wire::VideoFragmentHeader;

// The payloads of one frame of `blocks` full blocks of `shard_len`-byte shards.
std::vector<Bytes> frame_payloads(size_t shard_len, size_t blocks) {
  std::mt19937 rng(1);
  Bytes au(shard_len * blocks * 64);
  for (auto& b : au) b = static_cast<uint8_t>(rng());
  peer::FrameLayout layout;
  layout.shard_len = static_cast<uint16_t>(shard_len);
  auto fragments = peer::fragment(au, layout);
  std::vector<Bytes> out;
  if (!fragments) return out;
  for (auto& f : *fragments) out.push_back(std::move(f.payload));
  return out;
}

void set_args(benchmark::internal::Benchmark* b) {
  b->ArgNames({"len", "blocks"});
  for (int64_t len : {1024, 1404}) {
    for (int64_t blocks : {1, 4, 16}) b->Args({len, blocks});
  }
}

void count(benchmark::State& state, size_t shards, size_t shard_len) {
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * shards));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * shards * shard_len));
}

// One iteration is one frame: every shard pushed, the frame delivered and
// given back. Each frame gets the next id, written into the payloads in place.
void BM_Push(benchmark::State& state) {
  const size_t len = state.range(0), blocks = state.range(1);
  auto payloads = frame_payloads(len, blocks);
  video::Reassembler reassembler;
  uint32_t id = 0;
  uint64_t now = 0;
  for (auto _ : state) {
    ++id;
    bool delivered = false;
    for (auto& p : payloads) {
      varnel::core::store_u32le(p.data() + 4, id);
      if (auto done = reassembler.push(p, ++now)) {
        delivered = true;
        benchmark::DoNotOptimize(done->frame.data.data());
        reassembler.recycle(std::move(*done));
      }
    }
    if (!delivered) state.SkipWithError("frame not delivered");
  }
  count(state, payloads.size(), len);
}

// The same shards copied to their place in one frame buffer, reused.
void BM_Memcpy(benchmark::State& state) {
  const size_t len = state.range(0), blocks = state.range(1);
  const auto payloads = frame_payloads(len, blocks);
  Bytes frame(payloads.size() * len);
  for (auto _ : state) {
    for (size_t i = 0; i < payloads.size(); ++i) {
      std::memcpy(frame.data() + i * len, payloads[i].data() + VideoFragmentHeader::kSize, len);
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  count(state, payloads.size(), len);
}

BENCHMARK(BM_Push)->Apply(set_args);
BENCHMARK(BM_Memcpy)->Apply(set_args);

}  // namespace

int main(int argc, char** argv) { return varnel::bench::run_with_ratio(argc, argv, "BM_Push", "BM_Memcpy"); }
