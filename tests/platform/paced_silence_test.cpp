// The silent output that stands in for SDL's "dummy" driver: when its
// blocks are due.
#include "platform/linux/paced_silence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>

#include "support/eventually.h"
#include "support/threads.h"

namespace varnel::platform::sdl {
namespace {

using namespace std::chrono_literals;
using Clock = BlockPacer::Clock;

const Clock::time_point kStart{1000s};
// 256 frames at 48 kHz, to the nanosecond below.
constexpr auto kBlock = 5'333'333ns;

TEST(BlockPacer, BlocksOf256FramesFollowTheRealRateWithoutDrift) {
  BlockPacer pacer(256, 48'000, kStart);
  EXPECT_EQ(pacer.due(), kStart);
  for (int k = 0; k < 3; ++k) pacer.take(pacer.due());
  // Three blocks are 768 frames, exactly 16 ms.
  EXPECT_EQ(pacer.due(), kStart + 16ms);
  // An hour and a half of blocks, each asked for on time, ends exactly
  // where the frames say: no rounding piles up.
  for (int k = 3; k < 1'012'500; ++k) pacer.take(pacer.due());
  EXPECT_EQ(pacer.due(), kStart + 5400s);
  EXPECT_EQ(pacer.underruns(), 0u);
}

struct LateCase {
  std::string name;
  Clock::duration late;   // after the first block was due
  Clock::duration after;  // when the next block is then due, from the start
  uint64_t underruns;
};

class LateBlock : public testing::TestWithParam<LateCase> {};

TEST_P(LateBlock, IsMadeUpWithinTwoBlocksAndGivenUpBeyond) {
  const LateCase& c = GetParam();
  BlockPacer pacer(256, 48'000, kStart);
  pacer.take(kStart + c.late);
  EXPECT_EQ(pacer.due(), kStart + c.after);
  EXPECT_EQ(pacer.underruns(), c.underruns);
}

// Two blocks of 256 frames, to the nanosecond below.
constexpr auto kTwoBlocks = 10'666'666ns;

INSTANTIATE_TEST_SUITE_P(
    Stalls, LateBlock,
    testing::Values(LateCase{"on_time", 0ns, kBlock, 0},
                    // The next block is already due: it is asked for at once.
                    LateCase{"late_by_a_block", kBlock, kBlock, 0},
                    LateCase{"late_by_two_blocks", kTwoBlocks, kBlock, 0},
                    // The time missed went by in silence: the grid starts again.
                    LateCase{"late_by_more_than_two_blocks", kTwoBlocks + 1ns, kTwoBlocks + 1ns + kBlock, 1},
                    LateCase{"a_long_stall", 2s, 2s + kBlock, 1}),
    [](const auto& info) { return info.param.name; });

TEST(BlockPacer, BlocksMissedWithinTheCatchUpAreAskedForAtOnce) {
  BlockPacer pacer(256, 48'000, kStart);
  // Woken 10 ms late: the blocks of those 10 ms come one after the other,
  // and the next one is due on the grid again.
  const Clock::time_point woken = kStart + 10ms;
  int at_once = 0;
  while (pacer.due() <= woken) {
    pacer.take(woken);
    ++at_once;
  }
  EXPECT_EQ(at_once, 2);
  EXPECT_EQ(pacer.due(), kStart + kTwoBlocks);
  EXPECT_EQ(pacer.underruns(), 0u);
}

// A stream's playback thread starts the output while another thread of the
// process may be short of threads: the refusal is the output's error, not the
// end of the program.
TEST(PacedSilence, AThreadTheSystemRefusesIsAnErrorAndALaterStartRuns) {
  std::atomic<int> blocks = 0;
  PacedSilence silence(AudioOutputConfig{.channels = 2, .sample_rate = 48'000, .buffer_frames = 256},
                       [&](std::span<float>) { ++blocks; });
  {
    test_support::ThreadsRefused refused;
    ASSERT_TRUE(refused.refused());
    auto started = silence.start();
    ASSERT_FALSE(started) << "a thread was made all the same";
    EXPECT_TRUE(started.error().one_line().starts_with("sortie audio silencieuse : fil impossible : "))
        << started.error().one_line();
  }
  ASSERT_TRUE(silence.start());
  EXPECT_TRUE(test_support::eventually([&] { return blocks.load() > 2; }));
}

}  // namespace
}  // namespace varnel::platform::sdl
