// The bandwidth test as the network thread runs it: start, cache reuse,
// request repeats, step reports, the end rules, the usable rate and where
// it is stored.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "store/host_profile.h"
#include "store/identity/identity_fixture.h"
#include "session/rules/probe_run.h"
#include "store/probe_cache.h"
#include "probe/packet.h"
#include "transport/handshake.h"

namespace varnel::client::net_rules {
namespace {

using probe::StepResult;

// The request's probe_id is taken from the low 16 bits of this start time: 10,000,000 modulo
// 65,536 is 38,528.
constexpr uint64_t kT = 10'000'000;

struct RateCase {
  const char* name;
  // One entry per step: the rate sent and the rate received in kbit/s, the share lost, and the
  // growth of the delay in µs per second.
  std::vector<StepResult> results;
  uint32_t usable;
  const char* text;
};

TEST(ProbeResult, UsableRateAndStepText) {
  // The usable rate is 85 % of the larger of two rates: the last passed step, and what a failed
  // step really carried. 41,000 gives 34,850; a failed step that carried 20,000 after 25,000
  // passed still gives 21,250. In the last row the delay grows by 16,667 × 0.3 s = 5,000.1 µs,
  // which fails the step, yet its 25,000 received counts.
  const RateCase cases[] = {
      {"a failed third step that still carried 41 Mbit/s",
       {{10'000, 9'900, 0.0F, 0}, {25'000, 24'800, 0.0F, 0}, {50'000, 41'000, 0.2F, 0}},
       34'850,
       "10✓ 25✓ 50✗"},
      {"a failed first step", {{10'000, 8'000, 0.2F, 0}}, 6'800, "10✗"},
      {"every step passed", {{10'000, 9'900, 0.0F, 0}, {25'000, 24'900, 0.02F, 0}}, 21'250, "10✓ 25✓"},
      {"a failed step that carried less than the last passed one",
       {{10'000, 9'900, 0.0F, 0}, {25'000, 24'800, 0.0F, 0}, {50'000, 20'000, 0.6F, 0}},
       21'250,
       "10✓ 25✓ 50✗"},
      {"a delay growing by 5,000.1 µs over the step fails",
       {{10'000, 9'900, 0.0F, 0}, {25'000, 25'000, 0.0F, 16'667}},
       21'250,
       "10✓ 25✗"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(usable_kbps(c.results, probe::kStepMs), c.usable);
    EXPECT_EQ(step_text(c.results, probe::kStepMs), c.text);
  }
}

TEST(ProbeResult, RateCeilingSaturates) {
  // Zero means no ceiling, not a ceiling of zero.
  EXPECT_EQ(rate_ceiling(0), std::nullopt);
  EXPECT_EQ(rate_ceiling(20), 20'000U);
  EXPECT_EQ(rate_ceiling(5'000'000), 4'294'967'295U);
}

// A test run driven turn by turn, with a host that answers as told.
class ProbeRunTest : public ::testing::Test {
 protected:
  ProbeActions turn(uint64_t now, bool retest = false) {
    ++turns_;
    // The context is handed over as a callback so that the run decides when to read it; `contexts`
    // counts how often it does.
    return run.turn(now, retest, [&] {
      ++contexts;
      return context;
    });
  }

  // The host sends step `step` at `kbps` from `from`: the packets the
  // receiver expects, spread over 300 ms, dropping every `drop_every`-th.
  void host_sends_step(uint16_t probe_id, uint8_t step, uint32_t kbps, uint64_t from, int drop_every = 0) {
    // kbit/s times milliseconds gives bits, divided by the bits of one packet. The result must not
    // be zero, since the spacing below divides by it.
    const uint64_t expected = uint64_t{kbps} * probe::kStepMs / (probe::kPacketSize * 8);
    // 290 ms rather than 300 keeps the last packet inside the step.
    const uint64_t spacing = 290'000 / expected;
    for (uint64_t j = 0; j < expected; ++j) {
      // Packet 0 is among those dropped, since 0 is a multiple of any number; drop_every = 0 drops
      // none.
      if (drop_every && j % drop_every == 0) continue;
      const uint64_t arrival = from + j * spacing;
      core::Bytes payload;
      // Sent a constant 5 ms before it arrives, so the delay never grows and only loss can make a
      // step fail.
      probe::ProbePacket{.step = step, .probe_id = probe_id, .sent_us = arrival - 5'000}.encode(payload);
      run.on_packet(payload, arrival);
    }
  }

  ProbeStartContext context{.skip_test = false, .max_mbps = 20, .cached = std::nullopt, .wall_now_secs = 1'700'000'000};
  ProbeRun run;
  int contexts = 0;
  int turns_ = 0;
};

TEST_F(ProbeRunTest, StartsWithThePlanOfTheCeiling) {
  const auto a = turn(kT);
  ASSERT_TRUE(a.request.has_value());
  // A ceiling of 20 Mbit/s does not end the plan at 20,000: 85 % of the last step, 26,000, is
  // 22,100, so a full pass can still show that the ceiling is reached.
  EXPECT_EQ(a.request->steps_kbps, (std::vector<uint32_t>{10'000, 25'000, 26'000}));
  EXPECT_EQ(a.request->step_ms, 300U);
  EXPECT_EQ(a.request->probe_id, static_cast<uint16_t>(kT & 0xFFFF));
  EXPECT_EQ(a.lines, (std::vector<std::string>{"test de débit…"}));
  ASSERT_EQ(a.ui.size(), 1U);
  // nlohmann::json sorts its keys, so the dumped text is stable whatever order they were set in.
  EXPECT_EQ(a.ui[0].dump(), R"({"ev":"probe_start","steps_kbps":[10000,25000,26000]})");
  EXPECT_EQ(a.view, ProbeView{ProbeStepsView{}});
  EXPECT_TRUE(run.running());
  EXPECT_FALSE(run.outcome().done);
  (void)turn(kT + 1);
  EXPECT_EQ(contexts, 1) << "the context is read only at a start";
}

TEST_F(ProbeRunTest, SkippedByTheOptionsEndsAtOnceWithoutAWord) {
  context.skip_test = true;
  const auto a = turn(kT);
  EXPECT_FALSE(a.request.has_value());
  EXPECT_TRUE(a.lines.empty());
  EXPECT_TRUE(a.ui.empty());
  // Finished but not measured: `done` alone does not promise a rate.
  EXPECT_EQ(run.outcome(), (ProbeOutcome{.done = true, .measured = false, .usable_kbps = 0}));
}

TEST_F(ProbeRunTest, ARecentMeasurementIsReused) {
  // 899 s is the greatest age cached_probe still returns; ProbeStore below shows that 900 is too
  // old.
  context.cached = identity::ProbeEntry{48'000, context.wall_now_secs - 899};
  const auto a = turn(kT);
  EXPECT_FALSE(a.request.has_value());
  EXPECT_EQ(a.lines, (std::vector<std::string>{"débit mesuré il y a 15\u00A0min : 48 Mbit/s utilisables (test sauté)"}));
  ASSERT_EQ(a.ui.size(), 1U);
  EXPECT_EQ(a.ui[0].dump(), R"({"cached":true,"ev":"probe_done","usable_kbps":48000})");
  // The view keeps the time of the measurement, not its age, which changes while the page is
  // shown.
  EXPECT_EQ(a.view, ProbeView{(ProbeCachedView{.at = context.wall_now_secs - 899, .usable_kbps = 48'000})});
  EXPECT_EQ(run.outcome(), (ProbeOutcome{.done = true, .measured = true, .usable_kbps = 48'000}));
  EXPECT_FALSE(a.store_kbps.has_value()) << "nothing new to store";
}

// The console and the Flux page speak of one measurement: they give it one
// age, by one rule, at every boundary of that rule.
TEST_F(ProbeRunTest, AReusedMeasurementsLineTellsItsAgeAsThePageDoes) {
  struct Case {
    uint64_t age_secs;
    const char* age;
  };
  // Below 90 s there is no number; from there the age is rounded to the nearest minute: 149 s is
  // 2.48 and gives 2, 150 s is 2.5 and gives 3.
  for (const Case c : {Case{0, "à l'instant"}, Case{89, "à l'instant"}, Case{90, "il y a 2\u00A0min"},
                       Case{149, "il y a 2\u00A0min"}, Case{150, "il y a 3\u00A0min"}, Case{899, "il y a 15\u00A0min"}}) {
    SCOPED_TRACE(c.age_secs);
    // A new run for each age, because a finished one starts again only on a re-test.
    ProbeRun fresh;
    context.cached = identity::ProbeEntry{48'000, context.wall_now_secs - c.age_secs};
    const auto a = fresh.turn(kT, false, [&] { return context; });
    EXPECT_EQ(a.lines, (std::vector<std::string>{fmt::format(
                           "débit mesuré {} : 48 Mbit/s utilisables (test sauté)", c.age)}));
    EXPECT_EQ(host_profile::describe_age(context.wall_now_secs - c.age_secs, context.wall_now_secs), c.age);
  }
}

TEST_F(ProbeRunTest, ASilentHostGetsThreeRequestsThenTheHostChooses) {
  ASSERT_TRUE(turn(kT).request.has_value());
  // A repeat needs more than 300,000 µs since the last request, so the third is due at 600,002 and
  // the end comes at 900,003.
  EXPECT_FALSE(turn(kT + 300'000).request.has_value());
  EXPECT_TRUE(turn(kT + 300'001).request.has_value());
  const auto third = turn(kT + 600'002);
  ASSERT_TRUE(third.request.has_value());
  EXPECT_EQ(third.request->steps_kbps, (std::vector<uint32_t>{10'000, 25'000, 26'000}));
  const auto end = turn(kT + 900'003);
  EXPECT_FALSE(end.request.has_value());
  EXPECT_EQ(end.lines, (std::vector<std::string>{"test de débit : pas de réponse du host, débit fixé par le host"}));
  ASSERT_EQ(end.ui.size(), 1U);
  // The null rate tells the interface that nothing was measured.
  EXPECT_EQ(end.ui[0].dump(), R"({"cached":false,"ev":"probe_done","usable_kbps":null})");
  EXPECT_EQ(end.view, ProbeView{ProbeDoneView{}});
  EXPECT_EQ(run.outcome(), (ProbeOutcome{.done = true}));
}

TEST_F(ProbeRunTest, PacketsOfAnotherTestCountAsAnAnswerButNotAsMeasure) {
  const auto start = turn(kT);
  const uint16_t other = static_cast<uint16_t>(start.request->probe_id + 1);
  host_sends_step(other, 0, 10'000, kT + 10'000);
  // Without an answer, 700 ms would have been enough for two repeats and the end.
  EXPECT_FALSE(turn(kT + 700'000).request.has_value()) << "answered: no more requests";
  EXPECT_FALSE(run.outcome().done);
  // The foreign packets stop the repeats but bring no step to an end, so the run is closed by its
  // overall time limit.
  const auto end = turn(kT + 4'000'001);
  EXPECT_EQ(end.lines, (std::vector<std::string>{"test de débit : aucune mesure, débit fixé par le host"}));
  EXPECT_EQ(run.outcome(), (ProbeOutcome{.done = true}));
}

TEST_F(ProbeRunTest, ShortOrForeignPayloadsAreIgnored) {
  (void)turn(kT);
  // Two different reasons to ignore a payload: this one is too short, the next is long enough but
  // has another channel in its first byte. Neither may count as an answer, or the repeats would
  // stop.
  core::Bytes short_payload(15, 7);
  run.on_packet(short_payload, kT + 1);
  core::Bytes wrong_channel(20, 0);
  wrong_channel[0] = 6;
  run.on_packet(wrong_channel, kT + 2);
  EXPECT_TRUE(turn(kT + 300'001).request.has_value()) << "still unanswered";
}

TEST_F(ProbeRunTest, AWholePlanGivesARateReportsAndStoresIt) {
  const auto start = turn(kT);
  const uint16_t id = start.request->probe_id;
  host_sends_step(id, 0, 10'000, kT + 20'000);
  host_sends_step(id, 1, 25'000, kT + 320'000);
  host_sends_step(id, 2, 26'000, kT + 620'000);
  // The only turn after the packets, so it has to close all three steps at once: three step
  // events, then the end.
  const auto end = turn(kT + 1'200'000);

  ASSERT_TRUE(end.report.has_value());
  EXPECT_EQ(end.report->probe_id, id);
  ASSERT_EQ(end.report->results.size(), 3U);
  ASSERT_EQ(end.ui.size(), 4U);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(end.ui[i]["ev"], "probe_step");
    EXPECT_EQ(end.ui[i]["ok"], true);
    EXPECT_EQ(end.ui[i]["kbps"], end.report->results[i].kbps);
  }
  EXPECT_EQ(end.ui[3].dump(), R"({"cached":false,"ev":"probe_done","usable_kbps":22100})");
  // 26,000 × 85 / 100; the console line shows it as 22 Mbit/s.
  EXPECT_EQ(end.store_kbps, 22'100U);
  EXPECT_EQ(end.lines,
            (std::vector<std::string>{"débit mesuré : 22 Mbit/s utilisables (paliers en Mbit/s : 10✓ 25✓ 26✓) en 1200 ms"}));
  EXPECT_EQ(end.view, ProbeView{ProbeDoneView{22'100}});
  EXPECT_EQ(run.outcome(), (ProbeOutcome{.done = true, .measured = true, .usable_kbps = 22'100}));
}

TEST_F(ProbeRunTest, AFailedStepEndsTheTestAtOnce) {
  const auto start = turn(kT);
  const uint16_t id = start.request->probe_id;
  host_sends_step(id, 0, 10'000, kT + 20'000);
  const auto first = turn(kT + 520'000);
  ASSERT_TRUE(first.report.has_value());
  EXPECT_EQ(first.report->results.size(), 1U);
  EXPECT_EQ(first.view, ProbeView{(ProbeStepsView{{{10'000, true}}})});
  EXPECT_FALSE(run.outcome().done) << "a passed step waits for the next";

  // One packet in ten is lost, too many for the step to pass.
  host_sends_step(id, 1, 25'000, kT + 600'000, /*drop_every=*/10);
  const auto end = turn(kT + 1'000'000);
  ASSERT_TRUE(end.report.has_value());
  ASSERT_EQ(end.report->results.size(), 2U);
  EXPECT_EQ(end.ui.front()["ok"], false);
  const auto& failed = end.report->results[1];
  // Computed from the report, because the rate received depends on how many packets fit in the
  // step. 10,000 is the step that passed and acts as the floor.
  const uint32_t expected = std::max<uint32_t>(10'000, std::min(failed.kbps, failed.recv_kbps)) * 85 / 100;
  EXPECT_EQ(end.store_kbps, expected);
  EXPECT_TRUE(run.outcome().measured);
}

TEST_F(ProbeRunTest, APassedStepThenSilenceEndsWhenTheReceiverGivesUp) {
  const auto start = turn(kT);
  host_sends_step(start.request->probe_id, 0, 10'000, kT + 20'000);
  // Step 0's last packet came at about kT + 310 ms.
  EXPECT_FALSE(turn(kT + 500'000).store_kbps.has_value()) << "the next step may still come";
  // About 410 ms after the last packet the receiver stops waiting for another step; at 500 ms the
  // gap was only about 190 ms.
  const auto end = turn(kT + 720'000);
  EXPECT_EQ(end.store_kbps, 8'500U) << "10 Mbit/s passed: 85 % of it";
  EXPECT_EQ(end.lines,
            (std::vector<std::string>{"débit mesuré : 8 Mbit/s utilisables (paliers en Mbit/s : 10✓) en 720 ms"}));
}

TEST_F(ProbeRunTest, ARetestRestartsAFinishedTestOnlyAndIgnoresTheCache) {
  context.cached = identity::ProbeEntry{48'000, context.wall_now_secs};
  (void)turn(kT);
  // The cached rate ended the first test at once, which the re-test needs: it starts only from a
  // finished run.
  ASSERT_TRUE(run.outcome().done);
  const auto again = turn(kT + 1'000, /*retest=*/true);
  EXPECT_TRUE(again.retest_started);
  // The context still holds the fresh cached rate, so a request here means the re-test did not use
  // it.
  ASSERT_TRUE(again.request.has_value());
  EXPECT_TRUE(run.running());
  const auto lost = turn(kT + 2'000, /*retest=*/true);
  EXPECT_FALSE(lost.retest_started) << "a re-test asked while one runs is lost";
  EXPECT_FALSE(lost.request.has_value());
}

TEST_F(ProbeRunTest, ARetestIgnoresTheSkipOption) {
  context.skip_test = true;
  (void)turn(kT);
  // The option holds back the automatic start only; a re-test is asked for explicitly.
  EXPECT_TRUE(turn(kT + 1, true).request.has_value());
}

TEST(ProbeStore, WritesTheCacheAndTheHostProfile) {
  identity::testing::TempHome home;
  ProbeStoreTarget target;
  target.host_key.fill(0xAB);
  target.addr = core::SocketAddr::v4(192, 0, 2, 7, 47800);
  const uint64_t now = 1'700'000'000;

  EXPECT_EQ(cached_probe(target, now), std::nullopt);
  store_probe_result(target, 34'850, now);
  EXPECT_EQ(cached_probe(target, now + 899), (identity::ProbeEntry{34'850, now}));
  // An entry is valid for less than 900 s: at exactly 900 it is no longer returned.
  EXPECT_EQ(cached_probe(target, now + 900), std::nullopt);

  // The profile is filed under the encoded host key, and its record has no age limit on loading,
  // unlike the cache.
  const auto profile = host_profile::load(transport::handshake::encode_key(target.host_key));
  ASSERT_TRUE(profile.probe.has_value());
  EXPECT_EQ(*profile.probe, (host_profile::ProbeRecord{.usable_kbps = 34'850, .at = now, .path = "direct"}));

  target.on_relay = true;
  store_probe_result(target, 20'000, now + 10);
  // The second store replaced the profile's record; it does not keep one per path.
  const auto relayed = host_profile::load(transport::handshake::encode_key(target.host_key));
  ASSERT_TRUE(relayed.probe.has_value());
  EXPECT_EQ(relayed.probe->path, "relais");
}

}  // namespace
}  // namespace varnel::client::net_rules

namespace varnel::client::net_rules {
namespace {

// Random and mutated channel-7 payloads never upset a running test.
TEST(ProbeRunRobustness, RandomAndMutatedPayloads) {
  // A fixed seed, so a failing payload comes back on the next run.
  std::mt19937_64 rng(0xC0FFEE);
  ProbeRun run;
  const ProbeStartContext context{.max_mbps = 0};
  const auto start = run.turn(kT, false, [&] { return context; });
  ASSERT_TRUE(start.request.has_value());
  core::Bytes good;
  probe::ProbePacket{.step = 0, .probe_id = start.request->probe_id, .sent_us = kT}.encode(good);
  for (int i = 0; i < 20'000; ++i) {
    core::Bytes payload;
    if (i % 2 == 0) {
      payload.resize(rng() % 40);
      for (auto& b : payload) b = static_cast<uint8_t>(rng());
      // One payload in four is random behind the right channel byte; without it nearly all the
      // random ones would be turned away at the first byte.
      if (!payload.empty() && i % 4 == 0) payload[0] = probe::kChannel;
    } else {
      payload = good;
      // Flips a single bit of a valid packet, which gets further into the run than random bytes
      // do: the step, the id or the time may be wrong while the rest is right.
      payload[rng() % payload.size()] ^= static_cast<uint8_t>(1U << (rng() % 8));
    }
    // Arrivals are 50 µs apart, so 20,000 of them cover one second of the test.
    run.on_packet(payload, kT + 1'000 + i * 50);
    if (i % 500 == 0) (void)run.turn(kT + 1'000 + i * 50, false, [&] { return context; });
  }
  (void)run.turn(kT + 5'000'000, false, [&] { return context; });
  // Whether a rate came out is left open, since a flipped packet may still count; the run only has
  // to end.
  EXPECT_TRUE(run.outcome().done);
}

}  // namespace
}  // namespace varnel::client::net_rules
