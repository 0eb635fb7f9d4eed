// Loss reports, repair waits and keyframe requests of the main display,
// keyframe requests of extra displays, the salvage gate and the loss
// simulation.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "session/rules/loss_recovery.h"
#include "session/rules/loss_sim.h"
#include "peer/fragmenter.h"
#include "transport/video/reassembler.h"

namespace varnel::client::net_rules {
namespace {

using transport::video::Completed;
using transport::video::Reassembler;

// Also later than the expiry limits used here, so `now - limit` stays above zero and the clamp to
// zero does not come into play.
constexpr uint64_t kT = 10'000'000;  // a time well into the process

// The main display's bookkeeping with a fixture that names the host's
// repair means and runs whole turns.
class MainLossTest : public ::testing::Test {
 protected:
  void host_repairs_by(bool intra_refresh, bool ref_invalidation, uint32_t fps = 60) {
    loss.on_config(intra_refresh, ref_invalidation, fps);
  }
  // Records the losses first and then ends the turn, so all the ids are judged together. Times are
  // in microseconds; the default round trip of 10 ms leaves the repair wait at its 150 ms floor at
  // 60 frames per second.
  LossTurn turn_losing(std::vector<uint32_t> ids, uint64_t now, uint64_t rtt = 10'000, bool configured = true) {
    for (uint32_t id : ids) loss.on_lost(id);
    return loss.end_turn(reasm, now, configured, rtt);
  }
  LossTurn quiet_turn(uint64_t now, uint64_t rtt = 10'000, bool configured = true) {
    return loss.end_turn(reasm, now, configured, rtt);
  }

  // GoogleTest builds a new fixture for each test. As long as a test pushes no fragments, `reasm`
  // has nothing to expire and the losses come from on_lost() alone.
  MainLoss loss;
  Reassembler reasm;
};

TEST_F(MainLossTest, IntraRefreshAloneNeedsNeitherReportNorKeyframe) {
  host_repairs_by(/*intra_refresh=*/true, /*ref_invalidation=*/false);
  EXPECT_EQ(turn_losing({100}, kT), LossTurn{});
  // A second later there is still nothing to send: the loss was dropped, not kept for a later
  // turn.
  EXPECT_EQ(quiet_turn(kT + 1'000'000), LossTurn{});
}

TEST_F(MainLossTest, WithoutAnyRepairALossAsksForAKeyframeAtMostEveryInterval) {
  host_repairs_by(false, false);
  EXPECT_TRUE(turn_losing({100}, kT).keyframe_request);
  // rtt 2 ms: the interval is 100 ms.
  EXPECT_FALSE(turn_losing({101}, kT + 100'000, 2'000).keyframe_request);
  EXPECT_TRUE(loss.keyframe_needed()) << "kept for a later turn";
  // The comparison is strict: exactly 100,000 µs after the last request is too soon, one
  // microsecond more is enough.
  EXPECT_TRUE(quiet_turn(kT + 100'001, 2'000).keyframe_request);
  EXPECT_FALSE(loss.keyframe_needed());
}

TEST_F(MainLossTest, KeyframeIntervalFollowsTheRoundTrip) {
  // A round trip of 2 ms gives the 100 ms floor; one of 100 ms gives 150 ms, so that a second
  // request does not leave before the answer to the first could arrive.
  EXPECT_EQ(keyframe_interval_for(2'000), 100'000U);
  EXPECT_EQ(keyframe_interval_for(100'000), 150'000U);
  host_repairs_by(false, false);
  EXPECT_TRUE(turn_losing({1}, kT, 100'000).keyframe_request);
  EXPECT_FALSE(turn_losing({2}, kT + 150'000, 100'000).keyframe_request);
  EXPECT_TRUE(quiet_turn(kT + 150'001, 100'000).keyframe_request);
}

TEST_F(MainLossTest, NothingIsSentWhileNotConfigured) {
  host_repairs_by(false, false);
  EXPECT_EQ(turn_losing({1}, kT, 10'000, /*configured=*/false), LossTurn{});
  EXPECT_TRUE(loss.keyframe_needed());
  // One microsecond later the request goes out, so the turn that was held back kept the need for a
  // keyframe and did not start the interval.
  EXPECT_TRUE(quiet_turn(kT + 1).keyframe_request);
}

TEST_F(MainLossTest, TheOldestUncoveredLossOfATurnIsReportedOnce) {
  host_repairs_by(false, /*ref_invalidation=*/true);
  // A loss is covered when its id is not newer than the last one reported. {100, 98} reports the
  // older, 98. After that 97 is covered, while 99 is newer than 98 and is reported on its own.
  EXPECT_EQ(turn_losing({100, 98}, kT).frame_loss, 98U);
  EXPECT_EQ(turn_losing({97}, kT + 10'000).frame_loss, std::nullopt) << "97 is covered by 98";
  EXPECT_EQ(turn_losing({99}, kT + 20'000).frame_loss, 99U);
}

TEST_F(MainLossTest, CoverageFollowsWrappingFrameIds) {
  host_repairs_by(false, true);
  EXPECT_EQ(turn_losing({0xFFFF'FFFE}, kT).frame_loss, 0xFFFF'FFFEU);
  // A plain minimum would pick 1. In wrapping order 0xFFFFFFFF comes just after the reported
  // 0xFFFFFFFE and before 1, so it is the oldest loss not yet covered. 0xFFFFFFF0 below lies
  // before it and stays silent.
  EXPECT_EQ(turn_losing({1, 0xFFFF'FFFF}, kT + 10'000).frame_loss, 0xFFFF'FFFFU) << "older across the wrap";
  EXPECT_EQ(turn_losing({0xFFFF'FFF0}, kT + 20'000).frame_loss, std::nullopt);
}

TEST_F(MainLossTest, ANewConfigurationForgetsWhatWasReported) {
  host_repairs_by(false, true);
  EXPECT_EQ(turn_losing({98}, kT).frame_loss, 98U);
  EXPECT_TRUE(loss.rfi_active());
  // The same settings again still count as a new configuration: the wait ends and the last
  // reported id is forgotten, so 97 is reported although 98 had covered it.
  host_repairs_by(false, true);
  EXPECT_FALSE(loss.rfi_active());
  EXPECT_EQ(turn_losing({97}, kT + 10'000).frame_loss, 97U);
}

TEST_F(MainLossTest, TheRepairWaitIsTwoFramesAndTwoRoundTripsAtLeast150Ms) {
  // 2 × 16,667 + 2 × 10,000 = 53,334 is raised to the floor of 150,000. With a round trip of
  // 80,000 the sum is 33,334 + 160,000 = 193,334 and stands as it is.
  EXPECT_EQ(repair_wait_for(16'667, 10'000), 150'000U);
  EXPECT_EQ(repair_wait_for(16'667, 80'000), 193'334U);
  EXPECT_EQ(frame_interval_for(60), 16'666U);
  // Zero frames per second is taken as one, which avoids a division by zero.
  EXPECT_EQ(frame_interval_for(0), 1'000'000U);
}

TEST_F(MainLossTest, AnUnrepairedReportEndsInAKeyframeRequestAfterTheWait) {
  // The two round trips take the two branches of the wait: 10 ms ends at the 150 ms floor, 80 ms
  // gives about 193 ms.
  for (const uint64_t rtt : {10'000, 80'000}) {
    SCOPED_TRACE(rtt);
    MainLoss fresh;
    // Both passes use the same times and the same frame id, so the second must not inherit the
    // reports and requests of the first.
    loss = fresh;
    host_repairs_by(false, true, 60);
    const uint64_t wait = repair_wait_for(loss.frame_interval_us(), rtt);
    const auto first = turn_losing({50}, kT, rtt);
    EXPECT_EQ(first.frame_loss, 50U);
    EXPECT_FALSE(first.keyframe_request);
    EXPECT_FALSE(quiet_turn(kT + wait, rtt).keyframe_request);
    EXPECT_TRUE(loss.rfi_active());
    EXPECT_TRUE(quiet_turn(kT + wait + 1, rtt).keyframe_request);
    // The keyframe request closes the wait; the report is not pending any more.
    EXPECT_FALSE(loss.rfi_active());
  }
}

TEST_F(MainLossTest, AnotherReportDuringTheWaitKeepsItsStart) {
  host_repairs_by(false, true);
  EXPECT_EQ(turn_losing({50}, kT).frame_loss, 50U);
  EXPECT_EQ(turn_losing({60}, kT + 100'000).frame_loss, 60U);
  // A wait restarted by the report of 60 would last until kT + 250,000, and this turn would ask
  // for nothing.
  EXPECT_TRUE(quiet_turn(kT + 150'001).keyframe_request) << "the wait began with the first report";
}

TEST_F(MainLossTest, IntraRefreshHostsGetNoKeyframeAfterTheWait) {
  host_repairs_by(/*intra_refresh=*/true, /*ref_invalidation=*/true);
  EXPECT_EQ(turn_losing({50}, kT).frame_loss, 50U);
  // The wait runs out here as well and rfi_active() turns false, but with intra refresh its end
  // asks for no keyframe.
  EXPECT_FALSE(quiet_turn(kT + 1'000'000).keyframe_request);
  EXPECT_FALSE(loss.rfi_active());
}

TEST_F(MainLossTest, AKeyframeOrRecoveryPointEndsTheWait) {
  for (bool recovery_point : {false, true}) {
    MainLoss fresh;
    loss = fresh;
    host_repairs_by(false, true);
    EXPECT_EQ(turn_losing({50}, kT).frame_loss, 50U);
    Completed repaired;
    // Exactly one of the two flags is set in each pass, which shows that either is enough by
    // itself.
    repaired.frame.keyframe = !recovery_point;
    repaired.frame.recovery_point = recovery_point;
    // on_push() returns the number of frames lost before the completed one, here none.
    EXPECT_EQ(loss.on_push(repaired), 0U);
    EXPECT_FALSE(loss.rfi_active());
    EXPECT_FALSE(quiet_turn(kT + 1'000'000).keyframe_request);
  }
}

TEST_F(MainLossTest, TheMainThreadsWishBecomesARequest) {
  host_repairs_by(true, false);
  // Intra refresh holds back keyframes asked for because of losses, but not this explicit wish.
  loss.want_keyframe();
  EXPECT_TRUE(quiet_turn(kT).keyframe_request);
}

// Frames the host cut, pushed whole into the main reassembler.
void deliver(Reassembler& reasm, uint32_t id, uint64_t now, std::optional<Completed>* last = nullptr) {
  peer::FrameLayout layout;
  layout.frame_id = id;
  layout.shard_len = 100;
  auto frags = peer::fragment(core::Bytes(150, 0x11), layout);
  // An ASSERT in a helper returns from the helper only, not from the test that called it. Callers
  // that need the frame therefore check `last` themselves.
  ASSERT_TRUE(frags.has_value());
  for (const auto& f : *frags) {
    auto r = reasm.push(f.payload, now);
    if (r && last) *last = std::move(r);
  }
}

TEST_F(MainLossTest, ALongRunOfLostFramesCountsInFullAndReactsToTheNewest) {
  host_repairs_by(false, true);
  deliver(reasm, 1, kT);
  std::optional<Completed> done;
  deliver(reasm, 400, kT, &done);
  ASSERT_TRUE(done.has_value());
  ASSERT_EQ(done->lost.size(), Completed::kMaxLost);
  // Frames 2 to 399 are missing between the two delivered ones, 398 in all. The list of ids is
  // capped at kMaxLost, so only `skipped` has the full count.
  ASSERT_EQ(done->skipped, 398U);

  EXPECT_EQ(loss.on_push(*done), 398U) << "the full count, not the listed ids";
  // Unlike a short run, where the oldest loss is reported, a gap longer than the list is reported
  // by its last frame, the one just before 400.
  EXPECT_EQ(quiet_turn(kT + 1).frame_loss, 399U) << "the newest lost frame";
}

TEST_F(MainLossTest, StaleFramesExpireAfter100MsAndAreLosses) {
  host_repairs_by(false, true);
  // 1,000 bytes at 100 a shard need ten shards and only the first is pushed, so the frame can
  // never complete.
  peer::FrameLayout layout;
  layout.frame_id = 7;
  layout.shard_len = 100;
  auto frags = peer::fragment(core::Bytes(1000, 0x22), layout);
  ASSERT_TRUE(frags.has_value());
  (void)reasm.push(frags->front().payload, kT);

  // At an age of exactly 100 ms the frame is still kept; one microsecond later it is given up and
  // counted as a loss.
  EXPECT_EQ(quiet_turn(kT + 100'000).lost_frames, 0U);
  const auto turn = quiet_turn(kT + 100'001);
  EXPECT_EQ(turn.lost_frames, 1U);
  EXPECT_EQ(turn.frame_loss, 7U);
  // 50,000 - 100,000 would wrap in unsigned arithmetic to a huge deadline that expires everything,
  // hence the clamp to zero.
  EXPECT_EQ(expiry_deadline(50'000), 0U);
}

// A session may give incomplete frames longer than 100 ms (tests on a busy
// machine do): the frame lives exactly that long, on both kinds of display.
TEST(FrameExpiry, AChosenLimitReplacesThe100Ms) {
  constexpr uint64_t kLimit = 5'000'000;
  peer::FrameLayout layout;
  layout.frame_id = 7;
  layout.shard_len = 100;
  auto frags = peer::fragment(core::Bytes(1000, 0x22), layout);
  ASSERT_TRUE(frags.has_value());

  Reassembler main_reasm;
  MainLoss main(kLimit);
  (void)main_reasm.push(frags->front().payload, kT);
  // Past the default 100 ms: with the limit ignored, the frame would already be lost here.
  EXPECT_EQ(main.end_turn(main_reasm, kT + 100'001, true, 10'000).lost_frames, 0U);
  EXPECT_EQ(main.end_turn(main_reasm, kT + kLimit, true, 10'000).lost_frames, 0U);
  EXPECT_EQ(main.end_turn(main_reasm, kT + kLimit + 1, true, 10'000).lost_frames, 1U);

  // Needs its own reassembler, because the last turn above has expired the frame in the other one.
  Reassembler extra_reasm;
  ExtraLoss extra(kLimit);
  (void)extra_reasm.push(frags->front().payload, kT);
  EXPECT_FALSE(extra.end_turn(extra_reasm, kT + 100'001, false));
  EXPECT_FALSE(extra.end_turn(extra_reasm, kT + kLimit, false));
  EXPECT_TRUE(extra.end_turn(extra_reasm, kT + kLimit + 1, false)) << "the stale frame expired";
  EXPECT_EQ(expiry_deadline(kT, kLimit), kT - kLimit);
  EXPECT_EQ(expiry_deadline(kLimit, kLimit), 0U);
}

TEST(ExtraLoss, AsksForAKeyframeOnALossOrAWishAtMostEvery100Ms) {
  Reassembler reasm;
  ExtraLoss extra;
  EXPECT_FALSE(extra.end_turn(reasm, kT, false));
  EXPECT_TRUE(extra.end_turn(reasm, kT, /*wished=*/true));
  extra.on_lost();
  // The wish granted at kT started the interval, so this loss waits. It is not forgotten: the next
  // turn asks for it without a new loss.
  EXPECT_FALSE(extra.end_turn(reasm, kT + 100'000, false));
  EXPECT_TRUE(extra.end_turn(reasm, kT + 100'001, false));

  peer::FrameLayout layout;
  layout.frame_id = 3;
  layout.shard_len = 100;
  auto frags = peer::fragment(core::Bytes(1000, 0x33), layout);
  ASSERT_TRUE(frags.has_value());
  (void)reasm.push(frags->front().payload, kT + 200'000);
  // The fragment came at kT + 200,000 and is exactly 100 ms old, so it has not expired. At kT +
  // 300,002 it has, and the last request is by then 200,001 µs back, so the interval does not hold
  // the new one up.
  EXPECT_FALSE(extra.end_turn(reasm, kT + 300'000, false));
  EXPECT_TRUE(extra.end_turn(reasm, kT + 300'002, false)) << "the stale frame expired";
}

struct GateCase {
  const char* name;
  SalvageGate gate;
  uint8_t generation;
  bool slice;
  bool admitted;
};

TEST(SalvageGate, AllFiveConditionsMustHold) {
  // 0x105 is 261 while a frame carries one byte of generation, 0x05. Comparing the whole number
  // with that byte would refuse this frame, so only the low byte may count.
  const SalvageGate ok{.partial_ok = true, .decode_partial = true, .codec_kind = 0, .stream_gen = 0x1'05};
  // Changes a copy of `ok`, so a row differs from the accepted gate in one condition alone.
  auto with = [&](auto change) {
    SalvageGate g = ok;
    change(g);
    return g;
  };
  const GateCase cases[] = {
      {"every condition holds (generation byte is the low byte)", ok, 0x05, true, true},
      {"H.265 too", with([](SalvageGate& g) { g.codec_kind = 1; }), 0x05, true, true},
      {"VARNEL_PARTIAL=0", with([](SalvageGate& g) { g.partial_ok = false; }), 0x05, true, false},
      {"overlay setting off", with([](SalvageGate& g) { g.decode_partial = false; }), 0x05, true, false},
      {"AV1", with([](SalvageGate& g) { g.codec_kind = kCodecKindAv1; }), 0x05, true, false},
      {"another generation", ok, 0x06, true, false},
      {"no coded slice", ok, 0x05, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    transport::video::AssembledFrame part;
    part.generation = c.generation;
    part.salvaged = true;
    part.data = {0, 0, 1, 0x41};
    int asked = 0;
    // The callback stands in for the slice search: it counts its calls and answers from the row,
    // so the bytes in part.data do not decide the result.
    EXPECT_EQ(c.gate.admits(part, [&](core::ByteView) { ++asked; return c.slice; }), c.admitted);
    if (!c.gate.partial_ok || !c.gate.decode_partial || c.gate.codec_kind == kCodecKindAv1 || c.generation != 0x05) {
      EXPECT_EQ(asked, 0) << "the slice search is the last test";
    }
  }
}

TEST(SalvageGate, PartialOkFromTheEnvironmentValue) {
  // Only the exact text "0" turns salvage off; an unset variable, an empty one and other text,
  // even "00", leave it on.
  EXPECT_TRUE(partial_ok_from(nullptr));
  EXPECT_TRUE(partial_ok_from(""));
  EXPECT_FALSE(partial_ok_from("0"));
  EXPECT_TRUE(partial_ok_from("1"));
  EXPECT_TRUE(partial_ok_from("00"));
  EXPECT_TRUE(partial_ok_from("non"));
}

TEST(LossSim, DropsNothingAtLaunch) {
  // A reference to shared settings: a test in the same process that stores other values has to put
  // them back, or this one fails depending on the order.
  auto& settings = loss_sim_settings();
  EXPECT_EQ(settings.loss_pct.load(), 0);
  EXPECT_EQ(settings.burst_len.load(), 1);
  LossSim sim(42);
  for (int i = 0; i < 10'000; ++i) ASSERT_FALSE(sim.drop(settings));
}

// Outside a burst, each video datagram starts one with probability
// pct / 100 / burst; a burst drops exactly `burst` datagrams in a row.
TEST(LossSim, EachDatagramOutsideABurstStartsOneWithPctOverBurst) {
  struct Case {
    uint8_t pct;
    uint8_t burst;
  };
  // {10, 5} should start a burst in 10 / 100 / 5 = 2 % of the chances; {20, 0} treats a burst of 0
  // as 1. The pct is not the share lost overall: {50, 30} starts one in 60 chances, so about 59
  // datagrams pass for 30 dropped, roughly 34 %.
  for (const auto c : {Case{10, 5}, Case{10, 1}, Case{20, 0}, Case{50, 30}}) {
    SCOPED_TRACE(::testing::Message() << int{c.pct} << " % in bursts of " << int{c.burst});
    LossSim sim(0x5EED);
    const int burst = c.burst < 1 ? 1 : c.burst;
    int opportunities = 0;
    int starts = 0;
    for (int i = 0; i < 400'000; ++i) {
      // Has to be read before drop(), which changes the count.
      const bool outside = sim.burst_left() == 0;
      const bool dropped = sim.drop(c.pct, c.burst);
      if (!outside) {
        ASSERT_TRUE(dropped) << "a burst runs to its end";
        continue;
      }
      ++opportunities;
      if (dropped) {
        ++starts;
        ASSERT_EQ(sim.burst_left(), burst - 1);
      }
    }
    const double p = c.pct / 100.0 / burst;
    EXPECT_NEAR(static_cast<double>(starts) / opportunities, p, p * 0.1 + 0.001);
  }
}

TEST(LossSim, ABurstOnceStartedRunsEvenIfTheSettingDropsToZero) {
  LossSim sim(7);
  int i = 0;
  while (!sim.drop(50, 4)) ASSERT_LT(++i, 1000);
  // The drop that ended the loop was the first of four; the three left follow at 0 %, and the next
  // datagram passes.
  EXPECT_EQ(sim.burst_left(), 3);
  EXPECT_TRUE(sim.drop(0, 1));
  EXPECT_TRUE(sim.drop(0, 1));
  EXPECT_TRUE(sim.drop(0, 1));
  EXPECT_FALSE(sim.drop(0, 1));
}

TEST(LossSim, AZeroSeedStillMoves) {
  LossSim sim(0);
  int dropped = 0;
  for (int i = 0; i < 1000; ++i) dropped += sim.drop(50, 1);
  // About 500 drops are expected at 50 %; the bound leaves wide room for chance but catches a
  // generator that never drops.
  EXPECT_GT(dropped, 300);
}

}  // namespace
}  // namespace varnel::client::net_rules
