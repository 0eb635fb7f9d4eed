// The clock-offset estimator: the round trip and offset of a sample, which
// sample stays in force, and a run of pings against the test host's clock
// across a path with chosen delays.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <ostream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "peer/clock_host.h"
#include "peer/control_router.h"
#include "peer/session_client.h"
#include "peer/test_host.h"
#include "proto/control.h"
#include "transport/clock.h"

namespace varnel::transport::clock {
namespace {

using namespace std::chrono_literals;

struct Pong {
  uint64_t t0, t1, t2, t3;
};

// A Ping sent at `t0` over a path with these one-way delays to a host whose
// clock is `offset` ahead and that holds it `held` before answering.
Pong across(uint64_t t0, uint64_t to_host, uint64_t to_client, int64_t offset, uint64_t held = 100) {
  const uint64_t t1 = t0 + to_host + static_cast<uint64_t>(offset);
  return Pong{t0, t1, t1 + held, t0 + to_host + held + to_client};
}

std::vector<Pong> repeated(size_t n, Pong pong) { return std::vector<Pong>(n, pong); }

std::vector<Pong> joined(std::initializer_list<std::vector<Pong>> parts) {
  std::vector<Pong> out;
  for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

struct EstimatorCase {
  std::string name;
  std::vector<Pong> pongs;
  uint64_t last_rtt;  // what the last add returned
  uint64_t best_rtt;
  int64_t offset;
  uint32_t samples;
};

void PrintTo(const EstimatorCase& c, std::ostream* os) { *os << c.name; }

class OffsetEstimation : public testing::TestWithParam<EstimatorCase> {};

TEST_P(OffsetEstimation, KeepsTheShortestRoundTripInForce) {
  const EstimatorCase& c = GetParam();
  OffsetEstimator estimator;
  uint64_t rtt = 0;
  for (const Pong& p : c.pongs) rtt = estimator.add(p.t0, p.t1, p.t2, p.t3);
  EXPECT_EQ(rtt, c.last_rtt);
  EXPECT_EQ(estimator.best_rtt(), c.best_rtt);
  EXPECT_EQ(estimator.offset(), c.offset);
  EXPECT_EQ(estimator.samples(), c.samples);
}

// The offset is exact on a symmetric path and off by half the difference
// between the two ways otherwise: 2,000 out and 3,000 back reads 500 low.
const Pong kFast = across(10'000, 2'000, 3'000, 50'000);   // rtt 5,000, reads 49,500
const Pong kSlow = across(20'000, 4'000, 4'000, 80'000);   // rtt 8,000, reads 80,000
const Pong kSame = across(30'000, 2'500, 2'500, 60'000);   // rtt 5,000, reads 60,000
const Pong kFaster = across(100'000, 100, 100, -70'000);   // rtt 200, reads −70,000

INSTANTIATE_TEST_SUITE_P(
    Samples, OffsetEstimation,
    testing::Values(
        EstimatorCase{"TheFirstSampleIsTaken", {kFast}, 5'000, 5'000, 49'500, 0},
        EstimatorCase{"ALongerRoundTripLeavesTheOffset", {kFast, kSlow}, 8'000, 5'000, 49'500, 1},
        EstimatorCase{"AnEqualRoundTripIsTaken", {kFast, kSlow, kSame}, 5'000, 5'000, 60'000, 0},
        EstimatorCase{"AShorterRoundTripIsTakenAtOnce", {kFast, kSlow, kFaster}, 200, 200, -70'000, 0},
        EstimatorCase{"TwentyNineLongerSamplesLeaveTheOffset", joined({{kFast}, repeated(29, kSlow)}), 8'000, 5'000,
                      49'500, 29},
        EstimatorCase{"TheThirtiethLongerSampleIsTakenWhateverItsRoundTrip", joined({{kFast}, repeated(30, kSlow)}),
                      8'000, 8'000, 80'000, 0},
        EstimatorCase{"AShorterSampleStartsTheCountAgain",
                      joined({{kFast}, repeated(20, kSlow), {kFaster}, repeated(29, kSlow)}), 8'000, 200, -70'000, 29},
        // The host held the Ping longer than the whole round trip took.
        EstimatorCase{"HoldingLongerThanTheRoundTripGivesZero", {{1'000, 500'000, 510'000, 6'000}}, 0, 0, 501'500, 0},
        EstimatorCase{"AnAnswerBeforeTheQuestionGivesZero", {{9'000, 100, 200, 8'000}}, 0, 0, -8'350, 0},
        // (t1 + t2) − (t0 + t3) = ±3: halves round toward zero.
        EstimatorCase{"AnOddNegativeDifferenceRoundsTowardZero", {{0, 0, 0, 3}}, 3, 3, -1, 0},
        EstimatorCase{"AnOddPositiveDifferenceRoundsTowardZero", {{0, 1, 2, 0}}, 0, 0, 1, 0},
        EstimatorCase{"AHostClockAtTheEndOfItsRangeSaturates",
                      {{0, std::numeric_limits<uint64_t>::max(), std::numeric_limits<uint64_t>::max(), 0}}, 0, 0,
                      std::numeric_limits<int64_t>::max(), 0}),
    [](const testing::TestParamInfo<EstimatorCase>& info) { return info.param.name; });

// Pings through the test host, whose clock runs 7.65 s ahead, across 2 ms
// each way plus up to 6 ms of jitter on the way back only (half a second
// for the first). Every sample's
// estimate is off by half the difference between its two ways, so the one
// with the shortest round trip is the best, and no estimate can be further
// off than half its round trip. These hold whatever the machine's load adds
// to the delays.
TEST(ClockAgainstTheHost, TheEstimateFollowsTheShortestRoundTripAndStaysWithinHalfOfIt) {
  constexpr int64_t kOffset = 7'654'321;
  constexpr uint64_t kBaseDelay = 2'000;
  std::mt19937 random(20'240'607);
  std::vector<uint64_t> jitter(12);
  for (auto& j : jitter) j = std::uniform_int_distribution<uint64_t>(0, 6'000)(random);
  // The first sample is not the best one, even should a busy machine slow
  // every later one by hundreds of milliseconds.
  jitter[0] = 500'000;

  auto started = peer::TestHost::start();
  ASSERT_TRUE(started) << started.error().one_line();
  std::unique_ptr<peer::TestHost> host = std::move(*started);
  auto control = peer::ControlRouter::attach(*host);
  auto clock_host = peer::ClockHost::attach(
      *control, {.clock = {.offset_us = kOffset}, .to_host_us = kBaseDelay, .to_client_us = kBaseDelay, .jitter_us = jitter});
  auto client = peer::SessionClient::connect(*host);
  ASSERT_TRUE(client) << client.error().one_line();

  OffsetEstimator estimator;
  std::vector<uint64_t> rtts;
  std::vector<int64_t> offsets;
  for (size_t i = 0; i < jitter.size(); ++i) {
    proto::control::ControlMessage ping;
    const uint64_t t0 = now_us();
    ping.mutable_ping()->set_t0(t0);
    ASSERT_TRUE(client->send(proto::control::encode(ping)));
    std::optional<proto::control::Pong> pong;
    uint64_t t3 = 0;
    while (!pong) {
      auto got = client->receive(20s);
      ASSERT_TRUE(got && *got) << "no Pong";
      auto message = proto::control::decode((*got)->payload);
      if (message && message->has_pong()) {
        pong = message->pong();
        t3 = (*got)->arrival_us;
      }
    }
    EXPECT_EQ(pong->t0(), t0);
    rtts.push_back(estimator.add(t0, pong->t1(), pong->t2(), t3));
    OffsetEstimator alone;
    (void)alone.add(t0, pong->t1(), pong->t2(), t3);
    offsets.push_back(alone.offset());
  }
  EXPECT_EQ(clock_host->pongs(), jitter.size());

  const uint64_t shortest = *std::ranges::min_element(rtts);
  EXPECT_GE(shortest, 2 * kBaseDelay);
  EXPECT_EQ(estimator.best_rtt(), shortest);
  EXPECT_LT(shortest, rtts[0]);
  // An equal round trip is taken too, so the latest of the shortest counts.
  const size_t best = rtts.size() - 1 - static_cast<size_t>(std::ranges::find(rtts.rbegin(), rtts.rend(), shortest) - rtts.rbegin());
  EXPECT_EQ(estimator.offset(), offsets[best]) << "sample " << best << " had the shortest round trip";
  EXPECT_LE(std::abs(estimator.offset() - kOffset), static_cast<int64_t>(shortest / 2))
      << "estimate " << estimator.offset() << " with a shortest round trip of " << shortest;
  for (size_t i = 0; i < rtts.size(); ++i) {
    EXPECT_LE(std::abs(offsets[i] - kOffset), static_cast<int64_t>(rtts[i] / 2)) << "sample " << i;
  }
}

TEST(ClockNow, IsTheProcessClock) {
  const uint64_t before = core::now_us();
  const uint64_t now = now_us();
  EXPECT_LE(before, now);
  EXPECT_LE(now, core::now_us());
}

// A host time meets our clock through the offset, in full: a moment before
// our clock's zero (a frame captured before this process started) is as far
// back as it really is.
TEST(SinceHostTime, CountsTheWholeDifferenceAndNothingForAMomentToCome) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  struct Case {
    const char* name;
    uint64_t host_time;
    int64_t offset;
    uint64_t local_now;
    uint64_t since;
  };
  const Case cases[] = {
      {"40 ms ago, host 3 s ahead", 3'060'000, 3'000'000, 100'000, 40'000},
      {"40 ms ago, 10 ms after our zero", 3'010'000, 3'000'000, 50'000, 40'000},
      {"40 ms ago, 30 ms before our zero", 2'970'000, 3'000'000, 10'000, 40'000},
      {"40 ms ago, host 1 s behind", 5'000, -1'000'000, 1'045'000, 40'000},
      {"still to come", 3'200'000, 3'000'000, 100'000, 0},
      {"now", 3'100'000, 3'000'000, 100'000, 0},
      {"a host time far beyond ours", kMax, std::numeric_limits<int64_t>::min(), 0, 0},
      {"a host time far behind ours", 0, std::numeric_limits<int64_t>::max(), kMax, kMax},
  };
  for (const Case& c : cases) EXPECT_EQ(since_host_time(c.host_time, c.offset, c.local_now), c.since) << c.name;
}

}  // namespace
}  // namespace varnel::transport::clock
