// Sequences of pushes with valid, mutated and random fragments, expiring
// stale frames at every step as the session does: the reassembler must stay
// within its memory bounds and never crash or read out of bounds.
#include <gtest/gtest.h>

#include <random>
#include <utility>
#include <vector>

#include "transport/video/reassembler.h"
#include "transport/video/video_test_support.h"

namespace varnel::transport::video {
namespace {

using namespace testing;
using proto::wire::VideoFragmentHeader;

// What the frames under reassembly hold, as far as they show it.
uint64_t storage_of_frames(const Reassembler& r) {
  uint64_t total = 0;
  for (const auto& [id, frame] : r.frames()) {
    for (const Part& p : frame.parts) {
      total += p.buffer.capacity() + p.blocks.capacity() * sizeof(Block) + p.parity.capacity() * sizeof(ParityShard) +
               p.parity_bytes.capacity();
    }
  }
  return total;
}

constexpr uint64_t kExpireAfter = 100'000;

class Fuzzer {
 public:
  explicit Fuzzer(uint64_t seed) : rng_(seed) {
    // Real frames of several shapes: sent as a stream of frames with some
    // fragments lost, and drawn on for mutated copies.
    const FrameLayout shapes[] = {layout(0, 16, 2), layout(0, 64, 8, 3), layout(0, 2, 1), layout(0, 1404, 4),
                                  layout(0, 8, 0, 8)};
    const size_t sizes[] = {200, 3000, 300, 9000, 700};
    for (size_t i = 0; i < std::size(shapes); ++i) {
      auto l = shapes[i];
      l.keyframe = i == 1;
      shapes_.push_back(cut(annexb({sizes[i] / 3, sizes[i] / 3, sizes[i] / 3}, i).bytes, l));
    }
  }

  Bytes next() {
    switch (pick(8)) {
      case 0:
      case 1:
      case 2:
      case 3: return next_of_stream();
      case 4: return junk();
      default: return mutated();
    }
  }

 private:
  // The next fragment of the stream of real frames; one in ten is lost.
  Bytes next_of_stream() {
    while (true) {
      if (cursor_ >= stream_.size()) {
        stream_ = shapes_[pick(shapes_.size())];
        for (auto& f : stream_) store_id(f.payload, stream_id_);
        ++stream_id_;
        cursor_ = 0;
      }
      const Fragment& f = stream_[cursor_++];
      if (pick(10) != 0) return f.payload;
    }
  }

  Bytes junk() {
    Bytes out(pick(60));
    for (auto& b : out) b = static_cast<uint8_t>(rng_());
    if (!out.empty()) out[0] = 1;
    return out;
  }

  // A real fragment with another id near the stream's and a few fields changed.
  Bytes mutated() {
    const auto& shape = shapes_[pick(shapes_.size())];
    const Fragment& f = shape[pick(shape.size())];
    VideoFragmentHeader h = f.header;
    Bytes shard(f.payload.begin() + VideoFragmentHeader::kSize, f.payload.end());
    switch (pick(20)) {
      case 0: h.frame_id = static_cast<uint32_t>(rng_()); break;
      case 1: h.frame_id = stream_id_ + 0x7FFFFFF0 + static_cast<uint32_t>(pick(32)); break;
      default: h.frame_id = stream_id_ + static_cast<uint32_t>(pick(12)) - 4; break;
    }
    mutate(h, shard);
    return peer::raw_fragment(h, shard);
  }

  static void store_id(Bytes& payload, uint32_t id) { core::store_u32le(payload.data() + 4, id); }

  void mutate(VideoFragmentHeader& h, Bytes& shard) {
    for (size_t edits = 1 + pick(3); edits > 0; --edits) {
      switch (pick(11)) {
        case 0: h.k = one_of<uint16_t>({0, 1, 63, 64, 65, 0xFFFF}); break;
        case 1: h.m = one_of<uint16_t>({0, 1, 64, 65, 0xFFFF}); break;
        // Lengths and counts whose products stay small or go beyond 128 MiB.
        case 2: h.shard_len = one_of<uint16_t>({0, 2, 3, 15, 64, 1404, 65534, 65535}); break;
        case 3:
          // Large counts claim up to 64 MiB (or go beyond the limits): rare,
          // since a zero-filled buffer of that size is slow under the sanitizer.
          h.block_count = pick(8) ? one_of<uint16_t>({0, 1, 2, 3, 64}) : one_of<uint16_t>({4096, 4097, 65535});
          break;
        case 4: h.block_index = static_cast<uint16_t>(h.block_count + pick(3) - 1); break;
        case 5: h.shard_index = static_cast<uint16_t>(pick(130)); break;
        case 6: h.size = one_of<uint32_t>({0, 1, 0x7FFFFFFF, 0xFFFFFFFF, h.size + 1, h.size - 1}); break;
        case 7: h.flags = static_cast<uint8_t>(rng_()); break;
        case 8: h.flags ^= VideoFragmentHeader::kParity; break;
        case 9: shard.resize(pick(shard.size() + 2)); break;
        case 10: h.flags ^= VideoFragmentHeader::kLastPart | VideoFragmentHeader::kMultiPart; break;
      }
    }
    // Shards as long as their header says, so mutated lengths get stored.
    if (pick(2) == 0 && h.shard_len <= 4096) shard.resize(h.shard_len, 0x5A);
  }

  template <class T>
  T one_of(std::initializer_list<T> values) {
    return *(values.begin() + pick(values.size()));
  }
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }

  std::mt19937_64 rng_;
  std::vector<std::vector<Fragment>> shapes_;
  std::vector<Fragment> stream_;
  size_t cursor_ = 0;
  uint32_t stream_id_ = 0xFFFFFFC0;  // the run crosses the wrap
};

TEST(ReassemblerFuzz, SurvivesMutatedFragmentsWithinItsMemoryBounds) {
  Fuzzer fuzz(0xF2A6);
  Reassembler r;
  uint64_t now = 1'000'000;
  uint64_t completed = 0;
  uint64_t salvaged = 0;
  std::mt19937 rng(7);
  for (int step = 0; step < 10000; ++step) {
    // Mostly fragments close together, now and then a long pause.
    now += rng() % 500 == 0 ? 150'000 : rng() % 400;
    if (auto done = r.push(fuzz.next(), now)) {
      ++completed;
      salvaged += done->salvaged.size();
      ASSERT_LE(done->lost.size(), Completed::kMaxLost);
      ASSERT_GE(done->skipped, done->lost.size());
      ASSERT_EQ(r.last(), done->frame.frame_id);
      // Half the frames come back as a decoder gives them back, so parts
      // are written both into buffers given back and into room of their own.
      if (completed % 2 == 0) r.recycle(std::move(*done));
    }
    r.expire(now - kExpireAfter);
    if (step % 128 == 0) (void)r.nack_candidates(now, 20'000);
    if (step % 64 == 0) {
      ASSERT_LE(r.held_bytes(), kMaxHeldBytes) << "step " << step;
      // The figure the bound is kept on counts at least what the frames hold.
      ASSERT_GE(r.held_bytes(), storage_of_frames(r)) << "step " << step;
    }
    for (const auto& [id, frame] : r.frames()) ASSERT_GE(frame.first_seen, now - kExpireAfter);
  }
  // The run went through the paths that matter.
  EXPECT_GT(completed, 0u);
  EXPECT_GT(salvaged, 0u);
  const auto& c = r.counters();
  EXPECT_GT(c.malformed, 0u);
  EXPECT_GT(c.late, 0u);
  EXPECT_GT(c.inconsistent, 0u);
  EXPECT_GT(c.duplicate, 0u);
}

}  // namespace
}  // namespace varnel::transport::video
