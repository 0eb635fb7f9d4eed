#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <numeric>
#include <string>
#include <vector>

#include "audio/jitter.h"
#include "audio/output.h"
#include "audio/packet.h"
#include "audio/playback.h"
#include "audio/sample_ring.h"
#include "audio/volume.h"
#include "audio_test_support.h"

namespace varnel::audio {
namespace {

using namespace std::chrono_literals;
using output::Clock;

// ---- The render callback's bursts and windows ---------------------------

struct Callback {
  std::chrono::microseconds at;  // since the first callback's instant
  size_t samples;
};

struct BurstCase {
  std::string name;
  std::vector<Callback> callbacks;
  uint64_t size;         // published after the last callback
  uint64_t threshold;    // what the playback thread keeps queued for it
  uint64_t extra_depth;  // what it adds to the jitter buffer
  uint64_t burst;        // largest burst counted for the statistics
};

// Callbacks of `samples` every `period`, `count` of them from `from`.
std::vector<Callback> every(std::chrono::microseconds period, size_t samples, size_t count,
                            std::chrono::microseconds from = 0us) {
  std::vector<Callback> out;
  for (size_t i = 0; i < count; ++i) out.push_back({from + period * static_cast<int64_t>(i), samples});
  return out;
}
std::vector<Callback> operator+(std::vector<Callback> a, const std::vector<Callback>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RenderBursts : public testing::TestWithParam<BurstCase> {};

TEST_P(RenderBursts, PublishTheOutputsBlockSize) {
  const BurstCase& c = GetParam();
  auto shared = std::make_shared<output::SharedOutput>();
  output::OutputCounters counters;
  output::Renderer renderer(shared, counters);
  const Clock::time_point start{std::chrono::seconds(1000)};
  std::vector<float> out;
  for (const Callback& cb : c.callbacks) {
    out.assign(cb.samples, 1.0f);
    renderer.render(out, start + cb.at);
  }
  uint64_t size = shared->size.load();
  EXPECT_EQ(size, c.size);
  EXPECT_EQ(queue_threshold(size), c.threshold);
  EXPECT_EQ(extra_depth_for(size), c.extra_depth);
  EXPECT_EQ(counters.burst.load(), c.burst);
}

INSTANTIATE_TEST_SUITE_P(
    Edges, RenderBursts,
    testing::Values(BurstCase{"no_callback_yet", {}, 0, 1440, 0, 0},
                    BurstCase{"512_every_5_33ms_needs_one_packet_in_hand", every(5333us, 512, 20), 512, 1440, 1, 512},
                    BurstCase{"two_512_within_1ms_make_a_1024_burst",
                              every(10'000us, 512, 4) + every(10'000us, 512, 4, 900us), 1024, 1504, 1, 1024},
                    BurstCase{"2048_blocks", every(42'667us, 2048, 5), 2048, 2528, 2, 2048},
                    BurstCase{"exactly_2ms_apart_is_not_one_burst", every(2000us, 512, 5), 512, 1440, 1, 512},
                    BurstCase{"just_under_2ms_apart_chains_into_one_burst", every(1999us, 256, 4), 1024, 1504, 1, 1024},
                    BurstCase{"960_fits_one_packet", every(20'000us, 960, 3), 960, 1440, 0, 960},
                    BurstCase{"961_needs_one_more", every(20'000us, 961, 3), 961, 1441, 1, 961},
                    // A 2048 block at the start of the first window still counts in the
                    // second one (which starts once more than 2 s have passed)...
                    BurstCase{"a_large_block_counts_one_window_more",
                              std::vector<Callback>{{0us, 2048}} + every(10'000us, 512, 200, 10'000us) +
                                  every(10'000us, 512, 150, 2'010'000us),
                              2048, 2528, 2, 2048},
                    // ...and is forgotten in the window after that.
                    BurstCase{"and_is_forgotten_after_two_windows",
                              std::vector<Callback>{{0us, 2048}} + every(10'000us, 512, 500, 10'000us), 512, 1440, 1,
                              2048},
                    // A window lasts more than 2 s, not exactly 2 s.
                    BurstCase{"exactly_two_seconds_is_the_same_window",
                              std::vector<Callback>{{0us, 2048}, {2'000'000us, 512}, {4'000'000us, 512}}, 2048, 2528, 2,
                              2048}),
    [](const auto& info) { return info.param.name; });

// ---- Steady packets meet steady blocks ---------------------------------

// The playback thread's rule on a virtual clock: the output takes `block`
// samples every block's time; after each callback the queue is topped up to
// its threshold, one pop of the jitter buffer per 10 ms. The host's packets
// arrive every 10 ms exactly, the first at `first_arrival`. Gives the
// buffer's counters after two seconds of playing.
jitter::Counters play_steadily(uint64_t block, std::chrono::microseconds first_arrival) {
  jitter::JitterBuffer buffer;
  buffer.set_extra_depth(extra_depth_for(block));
  const core::Bytes opus{1, 2, 3};
  const double block_us = double(block) / 2 / 48'000 * 1e6;
  uint32_t arrived = 0;
  uint64_t queued = 0;
  for (uint64_t callback = 0; callback * block_us < 2'000'000; ++callback) {
    const double now_us = double(callback) * block_us;
    for (uint64_t at = uint64_t(first_arrival.count()) + uint64_t{arrived} * 10'000; double(at) <= now_us;
         at += 10'000, ++arrived)
      buffer.push(*packet::AudioPacket::decode(test::audio_payload(arrived, uint64_t{arrived} * 10'000, opus)), at);
    queued -= std::min(queued, block);
    while (queued < queue_threshold(block)) {
      (void)buffer.pop();
      queued += kSamplesPerPacket;
    }
  }
  return buffer.counters();
}

class SteadyStream : public testing::TestWithParam<uint64_t> {};

// Whatever the first packet's instant against the output's callbacks, a
// packet is never wanted before it arrives: the output's callbacks wander
// up to a block off the packets' grid, and the depth covers it.
TEST_P(SteadyStream, IsPlayedWithoutAConcealmentWhateverItsPhase) {
  const uint64_t block = GetParam();
  for (auto first = 100'000us; first < 110'000us; first += 200us) {
    jitter::Counters c = play_steadily(block, first);
    ASSERT_EQ(c.concealed, 0u) << "first packet at " << first.count() << " µs";
    ASSERT_EQ(c.late, 0u) << "first packet at " << first.count() << " µs";
    ASSERT_GT(c.played, 180u);
  }
}

// Samples per callback, two per frame: blocks of 64 to 2048 frames, among
// them the 256 the playback asks for, 200 and 441 that are no whole number
// of packets either, and 480 and 960 that are.
INSTANTIATE_TEST_SUITE_P(OutputBlocks, SteadyStream, testing::Values(128, 400, 512, 882, 960, 1024, 1200, 1920, 4096),
                         [](const auto& info) { return std::to_string(info.param) + "_samples"; });

// ---- The render callback drains the queue ------------------------------

class RenderQueue : public testing::Test {
 protected:
  void queue_samples(size_t n, float first = 1.0f) {
    std::vector<float> s(n);
    std::iota(s.begin(), s.end(), first);
    std::lock_guard lock(shared_->mutex);
    shared_->samples.append(s);
  }
  std::vector<float> render(size_t n, Clock::time_point at) {
    std::vector<float> out(n, -1.0f);
    renderer_.render(out, at);
    return out;
  }

  std::shared_ptr<output::SharedOutput> shared_ = std::make_shared<output::SharedOutput>();
  output::OutputCounters counters_;
  output::Renderer renderer_{shared_, counters_};
  Clock::time_point t0_{std::chrono::seconds(5)};
};

TEST_F(RenderQueue, PlaysWhatIsQueuedThenSilenceAndCountsTheShortfall) {
  queue_samples(600);
  std::vector<float> out = render(1024, t0_);
  EXPECT_EQ(out[0], 1.0f);
  EXPECT_EQ(out[599], 600.0f);
  for (size_t i = 600; i < 1024; ++i) ASSERT_EQ(out[i], 0.0f) << i;
  EXPECT_EQ(counters_.short_samples.load(), 424u);
  EXPECT_EQ(shared_->samples.size(), 0u);
}

TEST_F(RenderQueue, KeepsTheRestForTheNextCallback) {
  queue_samples(1500);
  std::vector<float> first = render(1024, t0_);
  std::vector<float> second = render(1024, t0_ + 10ms);
  EXPECT_EQ(first[1023], 1024.0f);
  EXPECT_EQ(second[0], 1025.0f);
  EXPECT_EQ(second[475], 1500.0f);
  EXPECT_EQ(second[476], 0.0f);
  EXPECT_EQ(counters_.short_samples.load(), 548u);
}

TEST_F(RenderQueue, AFullQueueCountsNoShortfall) {
  queue_samples(2048);
  render(512, t0_);
  render(512, t0_ + 5ms);
  EXPECT_EQ(counters_.short_samples.load(), 0u);
  EXPECT_EQ(shared_->samples.size(), 1024u);
}

TEST(OutputCounters, StatisticsTakeAndResetTheProcessWideFigures) {
  auto shared = std::make_shared<output::SharedOutput>();
  output::Renderer renderer(shared, output::process_counters());
  (void)output::take_burst();
  (void)output::take_short();
  std::vector<float> out(700);
  renderer.render(out, Clock::time_point{});
  EXPECT_EQ(output::take_burst(), 700u);
  EXPECT_EQ(output::take_short(), 700u);
  EXPECT_EQ(output::take_burst(), 0u);
  EXPECT_EQ(output::take_short(), 0u);
}

// ---- The sample ring -----------------------------------------------------

TEST(SampleRing, KeepsOrderAcrossTheWrapAndWhenItGrows) {
  output::SampleRing ring(8);
  float counter = 0;
  float expect = 0;
  auto append = [&](size_t n) {
    std::vector<float> s(n);
    for (float& x : s) x = counter++;
    ring.append(s);
  };
  auto take = [&](size_t n) {
    std::vector<float> out(n, -1.0f);
    size_t got = ring.take(out);
    for (size_t i = 0; i < got; ++i) EXPECT_EQ(out[i], expect++);
    return got;
  };
  append(6);
  EXPECT_EQ(take(4), 4u);
  append(5);  // wraps inside the 8
  EXPECT_EQ(ring.capacity(), 8u);
  append(9);  // grows while wrapped
  EXPECT_GE(ring.capacity(), 16u);
  EXPECT_EQ(ring.size(), 16u);
  EXPECT_EQ(take(10), 10u);
  append(3);
  EXPECT_EQ(take(100), 9u);
  EXPECT_EQ(ring.size(), 0u);
}

// ---- Volume ----------------------------------------------------------------

struct VolumeCase {
  uint8_t volume;
  float factor;
};

class Volume : public testing::TestWithParam<VolumeCase> {};

TEST_P(Volume, ScalesByTheSquareOfThePercentage) {
  std::vector<float> samples{1.0f, -0.5f, 0.25f};
  apply_volume(samples, GetParam().volume);
  EXPECT_FLOAT_EQ(samples[0], 1.0f * GetParam().factor);
  EXPECT_FLOAT_EQ(samples[1], -0.5f * GetParam().factor);
  EXPECT_FLOAT_EQ(samples[2], 0.25f * GetParam().factor);
}

INSTANTIATE_TEST_SUITE_P(Percent, Volume,
                         testing::Values(VolumeCase{100, 1.0f}, VolumeCase{50, 0.25f}, VolumeCase{0, 0.0f},
                                         VolumeCase{10, 0.01f}, VolumeCase{255, 1.0f}),
                         [](const auto& info) { return "volume_" + std::to_string(info.param.volume); });

TEST(StreamVolume, StartsAtFullAndKeepsWhatIsSet) {
  EXPECT_EQ(stream_volume(), 100);
  set_stream_volume(40);
  EXPECT_EQ(stream_volume(), 40);
  set_stream_volume(kFullVolume);
}

}  // namespace
}  // namespace varnel::audio
