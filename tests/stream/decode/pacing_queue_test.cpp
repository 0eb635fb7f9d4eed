// The pacing rule driven by hand: pictures, ticks (the due flag) and time
// given explicitly; counts read from the process-wide pacing record.
#include "stream/pacing_queue.h"

#include <random>

#include <gtest/gtest.h>

namespace varnel::client {
namespace {

using namespace std::chrono_literals;

// Pictures are told apart by their host time.
MainPicture picture(uint64_t id, uint32_t generation = 1) {
  return MainPicture{codec::DecodedFrame{}, id, generation};
}

std::vector<MainPicture> pictures(std::initializer_list<uint64_t> ids) {
  std::vector<MainPicture> out;
  for (uint64_t id : ids) out.push_back(picture(id));
  return out;
}

class PacingQueueTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)pace::take_period(); }

  // One turn at `at` after the start; the id presented, or 0.
  uint64_t turn(std::vector<MainPicture> batch, bool due, std::chrono::microseconds at, bool active = true) {
    auto shown = queue_.step(batch, active, due, t0_ + at);
    EXPECT_TRUE(batch.empty());
    return shown ? shown->host_time_us : 0;
  }

  PacingQueue queue_;
  const pace::Instant t0_ = pace::Instant{} + 1h;
};

TEST_F(PacingQueueTest, ThreePicturesInOneTurnReplaceTheOldestAndWaitForATick) {
  EXPECT_EQ(turn(pictures({1, 2, 3}), false, 0ms), 0u);
  EXPECT_EQ(queue_.size(), 2u);
  EXPECT_EQ(turn({}, false, 5ms), 0u) << "nothing without a tick";
  EXPECT_EQ(turn({}, true, 10ms), 2u) << "a tick shows the oldest of those left";
  EXPECT_EQ(turn({}, true, 11ms), 3u);
  EXPECT_EQ(turn({}, true, 12ms), 0u) << "a tick with nothing waiting";
  const pace::Period p = pace::take_period();
  EXPECT_EQ(p.replaced, 1u);
  EXPECT_EQ(p.forced, 0u);
}

TEST_F(PacingQueueTest, APictureWaitingTwentyMillisecondsWithoutATickIsForced) {
  EXPECT_EQ(turn(pictures({1}), false, 0ms), 0u);
  EXPECT_EQ(turn({}, false, 19'999us), 0u);
  EXPECT_EQ(turn({}, false, 20ms), 1u);
  EXPECT_TRUE(queue_.empty());
  EXPECT_FALSE(queue_.waiting_since());
  EXPECT_EQ(pace::take_period().forced, 1u);
}

TEST_F(PacingQueueTest, AfterAForcedPresentationTheSecondPictureWaitsAgainFromThen) {
  turn(pictures({1}), false, 0ms);
  turn(pictures({2}), false, 10ms);  // waiting since stays at 0 ms
  EXPECT_EQ(turn({}, false, 20ms), 1u);
  EXPECT_EQ(queue_.waiting_since(), t0_ + 20ms);
  EXPECT_EQ(turn({}, false, 39ms), 0u);
  EXPECT_EQ(turn({}, false, 40ms), 2u);
  EXPECT_EQ(pace::take_period().forced, 2u);
}

TEST_F(PacingQueueTest, ATickAfterTwentyMillisecondsIsNotCountedAsForced) {
  turn(pictures({1}), false, 0ms);
  EXPECT_EQ(turn({}, true, 30ms), 1u);
  EXPECT_EQ(pace::take_period().forced, 0u);
}

TEST_F(PacingQueueTest, WithoutActivePacingTheNewestIsShownAtOnceAndTheOthersCountAsReplaced) {
  EXPECT_EQ(turn(pictures({1, 2, 3}), false, 0ms, false), 3u);
  EXPECT_EQ(pace::take_period().replaced, 2u);
}

TEST_F(PacingQueueTest, PicturesLeftWaitingWhenPacingStopsAreReleasedUncounted) {
  turn(pictures({1, 2}), false, 0ms);
  EXPECT_EQ(turn({}, false, 1ms, false), 0u);
  EXPECT_TRUE(queue_.empty());
  EXPECT_FALSE(queue_.waiting_since());
  EXPECT_EQ(pace::take_period().replaced, 0u);
}

TEST_F(PacingQueueTest, PicturesOfAnotherGenerationAreDroppedAndCounted) {
  std::vector<MainPicture> batch;
  batch.push_back(picture(1, 1));
  batch.push_back(picture(2, 2));
  (void)queue_.step(batch, true, false, t0_);
  queue_.drop_other_generations(2);
  EXPECT_EQ(queue_.size(), 1u);
  EXPECT_EQ(turn({}, true, 1ms), 2u);
  EXPECT_EQ(pace::take_period().replaced, 1u);
}

struct LinkCase {
  bool paced;
  uint64_t last_tick;
  uint64_t now;
  bool active;
};

TEST(DisplayLinkActive, FollowsThePacedFlagAndTheAgeOfTheLastTick) {
  const LinkCase cases[] = {
      {true, 0, 10, false},                 // never ticked
      {false, 1'000, 1'001, false},         // pacing off
      {true, 1'000, 1'000, true},           // just ticked
      {true, 1'000, 50'999, true},          // 49.999 ms old
      {true, 1'000, 51'000, false},         // 50 ms old
      {true, 60'000, 59'000, true},         // read a moment before the tick
  };
  for (const auto& c : cases)
    EXPECT_EQ(display_link_active(c.paced, c.last_tick, c.now), c.active)
        << "paced " << c.paced << " last tick " << c.last_tick << " now " << c.now;
}

// Random turns at a 60 Hz link with irregular arrivals and missed ticks:
// whatever happens, every decoded picture is presented, replaced or still
// waiting, never more than two wait, and nothing is presented beyond the
// ticks and the forced presentations.
TEST_F(PacingQueueTest, RandomTurnsKeepTheCountsBalanced) {
  std::mt19937 rng(20261214);
  uint64_t decoded = 0, presented = 0, ticks = 0;
  auto at = 0us;
  for (int i = 0; i < 5000; ++i) {
    at += std::chrono::microseconds(rng() % 12'000);
    std::vector<MainPicture> batch;
    const int n = int(rng() % 4);
    for (int k = 0; k < n; ++k) batch.push_back(picture(++decoded));
    const bool due = rng() % 3 == 0;
    ticks += due;
    auto shown = queue_.step(batch, true, due, t0_ + at);
    presented += shown.has_value();
    ASSERT_LE(queue_.size(), PacingQueue::kMaxWaiting);
  }
  const pace::Period p = pace::take_period();
  EXPECT_EQ(presented + p.replaced + queue_.size(), decoded);
  EXPECT_LE(presented, ticks + p.forced);
}

}  // namespace
}  // namespace varnel::client
