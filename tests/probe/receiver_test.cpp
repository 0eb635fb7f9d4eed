// The probe receiver fed with synthetic arrivals: when steps close, what
// each result holds, where the verdict's boundaries lie, and why the delay
// slope is fitted from centred sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "probe/receiver.h"
#include "probe/step_result.h"
#include "probe/printers.h"

namespace varnel::probe {
namespace {

constexpr uint16_t kProbeId = 0x51A7;
// A client that has been up for almost three hours.
constexpr uint64_t kUptime = 10'000'000'000;
// Spacing of 1,164-byte packets at 10 Mbit/s.
constexpr uint64_t kSpacing10M = 931;
constexpr uint64_t kBaseDelay = 5'000;
// A client that started a second ago.
constexpr uint64_t kStart = 1'000'000;

ProbePacket packet(uint8_t step, uint64_t sent_us, uint16_t probe_id = kProbeId) {
  return ProbePacket{.step = step, .probe_id = probe_id, .sent_us = sent_us, .size = kPacketSize};
}

class ReceiverTest : public testing::Test {
 protected:
  explicit ReceiverTest(std::vector<uint32_t> plan = {10'000, 25'000, 50'000}) : receiver_(kProbeId, std::move(plan)) {}

  // A packet of `step` arriving at `arrival` after a one-way delay of
  // `delay`; whether the receiver counted it.
  bool arrive(uint8_t step, uint64_t arrival, uint64_t delay = kBaseDelay, uint16_t probe_id = kProbeId) {
    return receiver_.feed(packet(step, arrival - delay, probe_id), arrival);
  }

  // `count` packets of `step`, `spacing` apart from `first`, with a steady
  // delay; the arrival of the last one.
  uint64_t steady_step(uint8_t step, uint32_t count, uint64_t first, uint64_t spacing = kSpacing10M) {
    uint64_t at = first;
    for (uint32_t k = 0; k < count; ++k, at += spacing) EXPECT_TRUE(arrive(step, at));
    return at - spacing;
  }

  Receiver receiver_;
};

// ---- results ----------------------------------------------------------------

TEST_F(ReceiverTest, AStepWhoseEveryPacketArrivesHasNoLossAndNoGrowth) {
  const uint64_t last = steady_step(0, 322, kUptime);
  EXPECT_TRUE(receiver_.poll(last + kStepSilenceUs + 1));
  ASSERT_EQ(receiver_.results().size(), 1u);
  // 322 × 1,164 bytes in 300 ms.
  EXPECT_EQ(receiver_.results()[0], (StepResult{.kbps = 10'000, .recv_kbps = 9'994, .loss = 0.0F}));
  EXPECT_FALSE(receiver_.finished());
  EXPECT_EQ(receiver_.steps_kbps().size(), 3u);
}

TEST_F(ReceiverTest, LossAboveTwoPercentEndsTheProbeAfterThatStep) {
  const uint64_t last = steady_step(0, 300, kUptime);
  EXPECT_TRUE(receiver_.poll(last + kStepSilenceUs + 1));
  ASSERT_EQ(receiver_.results().size(), 1u);
  EXPECT_NEAR(receiver_.results()[0].loss, 1.0 - 300.0 / 322.0, 1e-6);  // about 0.068
  EXPECT_FALSE(passes(receiver_.results()[0], kStepMs));
  EXPECT_TRUE(receiver_.finished());
  EXPECT_EQ(std::vector<uint32_t>(receiver_.steps_kbps().begin(), receiver_.steps_kbps().end()),
            std::vector<uint32_t>{10'000});
  EXPECT_FALSE(arrive(1, last + 200'000)) << "the next step was dropped from the plan";
}

// At 1,552 kbit/s a 300 ms step expects exactly 50 packets, so 49 is a loss
// of 1 − 0.98: 0.020000000000000018 in double, 0.02 once stored as f32.
struct LossCase {
  std::string name;
  uint32_t packets;
  bool passes;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class ReceiverLoss : public testing::TestWithParam<LossCase> {};

TEST_P(ReceiverLoss, JudgesTheLossAsStored) {
  Receiver receiver(kProbeId, {1'552, 1'552});
  uint64_t at = kUptime;
  for (uint32_t k = 0; k < GetParam().packets; ++k, at += 6'000) {
    EXPECT_TRUE(receiver.feed(packet(0, at - kBaseDelay), at));
  }
  EXPECT_TRUE(receiver.feed(packet(1, at), at));  // the next step has begun
  EXPECT_TRUE(receiver.poll(at));
  ASSERT_EQ(receiver.results().size(), 1u);
  EXPECT_EQ(passes(receiver.results()[0], kStepMs), GetParam().passes) << testing::PrintToString(receiver.results()[0]);
  EXPECT_EQ(receiver.finished(), !GetParam().passes);
}

INSTANTIATE_TEST_SUITE_P(Boundary, ReceiverLoss,
                         testing::Values(LossCase{"AllFifty", 50, true}, LossCase{"ExactlyTwoPercentPasses", 49, true},
                                         LossCase{"FourPercentFails", 48, false}),
                         [](const testing::TestParamInfo<LossCase>& info) { return info.param.name; });

// 322 packets 931 µs apart whose delay grows by about 16.667 µs per ms, on
// integer microseconds as they come off the wire: delay k is
// 5,000 + round(k × 931 × rate / 10^10), rate in 10^-4 µs/s. The least-squares
// slope, truncated, sits right at the verdict's edge (16,667 µs/s over
// 300 ms is 5,000.1 µs of growth: fails; 16,666 is 4,999.8: passes). With
// arrival times of 10^10 µs and more, the one-pass formula lands on the other
// side of the edge in both cases.
struct SlopeCase {
  std::string name;
  uint64_t first_arrival;
  uint64_t rate_e4;
  int32_t slope;
  bool passes;
};

void PrintTo(const SlopeCase& c, std::ostream* os) { *os << c.name; }

class ReceiverSlope : public testing::TestWithParam<SlopeCase> {};

TEST_P(ReceiverSlope, FitsTheDelayGrowthExactlyAtAnyUptime) {
  const SlopeCase& c = GetParam();
  Receiver receiver(kProbeId, {10'000, 25'000});
  uint64_t arrival = c.first_arrival;
  for (uint64_t k = 0; k < 322; ++k, arrival += kSpacing10M) {
    const uint64_t delay = kBaseDelay + (k * kSpacing10M * c.rate_e4 + 5'000'000'000) / 10'000'000'000;
    ASSERT_TRUE(receiver.feed(packet(0, arrival - delay), arrival));
  }
  EXPECT_TRUE(receiver.poll(arrival + kStepSilenceUs));
  ASSERT_EQ(receiver.results().size(), 1u);
  EXPECT_EQ(receiver.results()[0].delay_slope_us_per_s, c.slope);
  EXPECT_EQ(receiver.results()[0].loss, 0.0F);
  EXPECT_EQ(passes(receiver.results()[0], kStepMs), c.passes);
  EXPECT_EQ(receiver.finished(), !c.passes) << "a failed step ends the probe";
}

INSTANTIATE_TEST_SUITE_P(
    Boundary, ReceiverSlope,
    testing::Values(SlopeCase{"GrowthOf5000Point1FailsAtStart", kStart, 166'672'192, 16'667, false},
                    SlopeCase{"GrowthOf5000Point1FailsAfterTenBillionMicroseconds", kUptime, 166'672'192, 16'667, false},
                    SlopeCase{"GrowthOf4999Point8PassesAtStart", kStart, 166'670'005, 16'666, true},
                    SlopeCase{"GrowthOf4999Point8PassesAfterTwentyBillionMicroseconds", 2 * kUptime, 166'670'005,
                              16'666, true}),
    [](const testing::TestParamInfo<SlopeCase>& info) { return info.param.name; });

TEST_F(ReceiverTest, AShrinkingDelayGivesANegativeSlope) {
  uint64_t arrival = kUptime;
  for (uint64_t k = 0; k < 100; ++k, arrival += 1'000) ASSERT_TRUE(arrive(0, arrival, 50'000 - 10 * k));
  EXPECT_TRUE(receiver_.poll(arrival + kStepSilenceUs));
  EXPECT_EQ(receiver_.results()[0].delay_slope_us_per_s, -10'000);
}

TEST(ReceiverSamples, OneSampleOrOneInstantGivesNoSlope) {
  // Steps so slow that one packet is all they expect.
  Receiver receiver(kProbeId, {31, 31, 31});
  EXPECT_TRUE(receiver.feed(packet(0, kUptime - 1'000), kUptime));
  // Three packets read in the same microsecond, sent far apart.
  for (uint64_t sent : {1'000, 9'000, 40'000}) EXPECT_TRUE(receiver.feed(packet(1, sent), kUptime + 100'000));
  EXPECT_TRUE(receiver.feed(packet(2, kUptime), kUptime + 200'000));
  EXPECT_TRUE(receiver.poll(kUptime + 200'000));
  ASSERT_EQ(receiver.results().size(), 2u);
  EXPECT_EQ(receiver.results()[0].delay_slope_us_per_s, 0);
  EXPECT_EQ(receiver.results()[1].delay_slope_us_per_s, 0);
  EXPECT_EQ(receiver.results()[1].loss, 0.0F);
}

TEST_F(ReceiverTest, AbsurdSendTimesStillGiveABoundedResult) {
  EXPECT_TRUE(receiver_.feed(packet(0, 0), kUptime));
  EXPECT_TRUE(receiver_.feed(packet(0, UINT64_MAX), kUptime + 1));
  EXPECT_TRUE(receiver_.poll(kUptime + 1 + kStepSilenceUs + 1));
  EXPECT_EQ(receiver_.results()[0].delay_slope_us_per_s, INT32_MIN);
}

TEST(StepVerdict, JudgesTheStoredValuesInFloatingPoint) {
  struct Case {
    StepResult result;
    uint32_t step_ms;
    bool passes;
  };
  const std::vector<Case> cases = {
      {{.loss = 0.02F}, 300, true},
      {{.loss = std::nextafter(0.02F, 1.0F)}, 300, false},
      {{.loss = 1.0F}, 300, false},
      {{.delay_slope_us_per_s = 16'666}, 300, true},   // 4,999.8 µs
      {{.delay_slope_us_per_s = 16'667}, 300, false},  // 5,000.1 µs
      {{.delay_slope_us_per_s = 50'000}, 100, true},   // exactly 5,000 µs
      {{.delay_slope_us_per_s = INT32_MIN}, 300, true},
      {{.delay_slope_us_per_s = INT32_MAX}, 300, false},
      {{.delay_slope_us_per_s = INT32_MAX}, 0, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(passes(c.result, c.step_ms), c.passes) << testing::PrintToString(c.result) << " over " << c.step_ms << " ms";
  }
}

// ---- closing steps -----------------------------------------------------------

TEST_F(ReceiverTest, AStepEndsOnlyAfterMoreThan150MillisecondsOfSilence) {
  const uint64_t last = steady_step(0, 100, kUptime);
  EXPECT_FALSE(receiver_.poll(last + kStepSilenceUs));
  EXPECT_TRUE(receiver_.results().empty());
  EXPECT_TRUE(receiver_.poll(last + kStepSilenceUs + 1));
  EXPECT_EQ(receiver_.results().size(), 1u);
  EXPECT_FALSE(receiver_.poll(last + kStepSilenceUs + 2)) << "nothing more finished";
}

TEST_F(ReceiverTest, AStepEndsOnceItsDurationAndGraceHavePassedEvenWhilePacketsFlow) {
  const uint64_t first = kUptime;
  const uint64_t longest = kStepMs * 1000 + kStepGraceUs;
  steady_step(0, 351, first, 1'000);  // up to first + 350,000
  EXPECT_FALSE(receiver_.poll(first + longest));
  EXPECT_TRUE(receiver_.poll(first + longest + 1));
  EXPECT_EQ(receiver_.results().size(), 1u);
}

TEST_F(ReceiverTest, APacketOfALaterStepClosesEveryEarlierStepAtOnce) {
  steady_step(0, 322, kUptime);
  const uint64_t last = steady_step(1, 805, kUptime + 300'000, 372);
  EXPECT_TRUE(arrive(2, last + 500));
  EXPECT_TRUE(receiver_.poll(last + 500));
  EXPECT_EQ(receiver_.results().size(), 2u);
  EXPECT_EQ(receiver_.highest_step(), 2);
  EXPECT_FALSE(receiver_.finished());
}

TEST_F(ReceiverTest, SilenceAfterAStepEndsTheProbeWithTheResultsSoFar) {
  const uint64_t last = steady_step(0, 322, kUptime);
  EXPECT_TRUE(receiver_.poll(last + kStepSilenceUs + 1));
  EXPECT_FALSE(receiver_.poll(last + kProbeSilenceUs));
  EXPECT_FALSE(receiver_.finished());
  EXPECT_FALSE(receiver_.poll(last + kProbeSilenceUs + 1)) << "the probe ends, but no step finished";
  EXPECT_TRUE(receiver_.finished());
  EXPECT_EQ(receiver_.results().size(), 1u);
  EXPECT_EQ(receiver_.steps_kbps().size(), 1u);
  EXPECT_FALSE(arrive(1, last + kProbeSilenceUs + 2));
}

TEST_F(ReceiverTest, OnePollCanCloseAStepAndThenEndTheProbeForSilence) {
  const uint64_t last = steady_step(0, 322, kUptime);
  EXPECT_TRUE(receiver_.poll(last + kProbeSilenceUs + 1));
  EXPECT_TRUE(receiver_.finished());
  EXPECT_EQ(receiver_.results().size(), 1u);
}

TEST_F(ReceiverTest, TheFirstStepWaitsForAsLongAsItTakes) {
  EXPECT_FALSE(receiver_.poll(kUptime * 100));
  EXPECT_FALSE(receiver_.finished());
  EXPECT_TRUE(receiver_.results().empty());
}

TEST_F(ReceiverTest, ThePlanRunsToItsEnd) {
  // Each step's expected packets at its rate: 10, 25 and 50 Mbit/s.
  uint64_t at = kUptime;
  at = steady_step(0, 322, at, 931) + 1'000;
  at = steady_step(1, 805, at, 372) + 1'000;
  at = steady_step(2, 1'610, at, 186);
  EXPECT_TRUE(receiver_.poll(at + kStepSilenceUs + 1));
  EXPECT_TRUE(receiver_.finished());
  ASSERT_EQ(receiver_.results().size(), 3u);
  for (const StepResult& r : receiver_.results()) EXPECT_TRUE(passes(r, kStepMs)) << testing::PrintToString(r);
}

// ---- what is ignored -----------------------------------------------------------

TEST_F(ReceiverTest, PacketsOfAnotherProbeOutsideThePlanOrOfAFinishedStepAreIgnored) {
  EXPECT_FALSE(arrive(0, kUptime, kBaseDelay, kProbeId + 1));
  EXPECT_FALSE(arrive(3, kUptime));
  EXPECT_FALSE(arrive(255, kUptime));
  EXPECT_FALSE(receiver_.highest_step().has_value());

  const uint64_t last = steady_step(0, 322, kUptime);
  EXPECT_TRUE(receiver_.poll(last + kStepSilenceUs + 1));
  EXPECT_FALSE(arrive(0, last + kStepSilenceUs + 2)) << "step 0 has its result";
  EXPECT_EQ(receiver_.steps()[0].packets, 322u);
  EXPECT_TRUE(arrive(1, last + kStepSilenceUs + 2));
}

}  // namespace
}  // namespace varnel::probe
