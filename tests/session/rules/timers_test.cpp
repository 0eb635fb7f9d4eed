// The turn's periodic duties, the stream request's pacing, the handshake
// clock, the silence watch and the end slot.
#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "session/rules/silence.h"
#include "session/rules/texts.h"
#include "session/rules/turn_timers.h"
#include "transport/feedback.h"

namespace varnel::client::net_rules {
namespace {

// Ten seconds in microseconds. Starting well above zero lets a test step back, as in kT - 50'000,
// without wrapping the unsigned type.
constexpr uint64_t kT = 10'000'000;

// The two duties treat their limits differently. A flush is due once 10'000 us have passed, with
// the limit included, while a ping needs strictly more than 500'000 us.
TEST(TurnTimers, PingEveryHalfSecondFlushEveryTenMilliseconds) {
  TurnTimers timers;
  EXPECT_EQ(timers.take_due(kT), (Due{.ping = true, .feedback_flush = true})) << "the first turn";
  EXPECT_EQ(timers.take_due(kT + 9'999), (Due{}));
  EXPECT_EQ(timers.take_due(kT + 10'000), (Due{.ping = false, .feedback_flush = true}));
  // The last flush was at kT + 10'000, so it is long due again. The ping, last sent at kT, is
  // exactly 500'000 us old and must still wait.
  EXPECT_EQ(timers.take_due(kT + 500'000), (Due{.ping = false, .feedback_flush = true})) << "ping needs more than 500 ms";
  EXPECT_TRUE(timers.take_due(kT + 500'001).ping);
}

// With unsigned times, now minus last would wrap to a huge number here and look overdue. A clock
// that reads earlier than the last flush must count as no time elapsed.
TEST(TurnTimers, AClockBehindTheLastFlushWaitsAWholeInterval) {
  TurnTimers timers;
  (void)timers.take_due(kT);
  EXPECT_FALSE(timers.take_due(kT - 50'000).feedback_flush);
}

// Only 1'000 us have passed since time zero, less than the ping interval. The first ping must
// therefore not be measured against a last ping at zero.
TEST(TurnTimers, EarlyInTheProcessTheFirstPingIsNotHeldBack) {
  TurnTimers timers;
  EXPECT_TRUE(timers.take_due(1'000).ping);
}

// A flush reports the packets up to the first gap that is still fresh, and base() then names the
// next one to report. A gap that has aged enough stops holding back what follows it.
TEST(FeedbackFlush, SendsTheSettledFrontOnly) {
  transport::feedback::FeedbackBuilder builder;
  core::Bytes payload;
  EXPECT_FALSE(flush_feedback(builder, kT, payload).has_value()) << "nothing recorded";
  ASSERT_FALSE(builder.record(100, kT).has_value());
  ASSERT_FALSE(builder.record(101, kT + 1'000).has_value());
  ASSERT_FALSE(builder.record(103, kT + 2'000).has_value());  // 102 missing
  // 103 arrived only 10 ms ago: the gap is held, 100 and 101 go.
  const auto first = flush_feedback(builder, kT + 12'000, payload);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[0], transport::feedback::kChannel);
  EXPECT_EQ(first->size(), transport::feedback::kHeaderSize + 2 * transport::feedback::kEntrySize);
  EXPECT_EQ(builder.base(), 102U);
  // Packet 103 is now 30 ms old instead of 10, so the gap before it is given up. The two entries
  // cover 102, as missing, and 103.
  const auto second = flush_feedback(builder, kT + 32'000, payload);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->size(), transport::feedback::kHeaderSize + 2 * transport::feedback::kEntrySize);
}

class StreamRequestTest : public ::testing::Test {
 protected:
  // The three states a probe can be in: still running, finished without a figure, and finished
  // with one. The first hello needs done, and a retest also needs measured.
  static constexpr ProbeOutcome kRunning{};
  static constexpr ProbeOutcome kUnmeasured{.done = true};
  static constexpr ProbeOutcome kMeasured{.done = true, .measured = true, .usable_kbps = 34'850};
  StreamRequest request;
};

TEST_F(StreamRequestTest, TheFirstHelloWaitsForTheProbeAndRepeatsUntilConfigured) {
  EXPECT_FALSE(request.take_due(kT, false, kRunning));
  EXPECT_TRUE(request.take_due(kT + 5'000, false, kUnmeasured));
  // The last hello went out at kT + 5'000, so this is exactly 250'000 us later. The interval must
  // be exceeded, which happens one microsecond on.
  EXPECT_FALSE(request.take_due(kT + 255'000, false, kUnmeasured));
  EXPECT_TRUE(request.take_due(kT + 255'001, false, kUnmeasured));
  // The interval has passed again by now, so it is the configured flag alone that holds the hello
  // back.
  EXPECT_FALSE(request.take_due(kT + 600'000, true, kUnmeasured)) << "configured";
  request.on_handshake();
  EXPECT_EQ(request.last_hello_us(), 0U);
  EXPECT_TRUE(request.take_due(kT + 600'001, false, kUnmeasured)) << "a new key exchange asks again at once";
}

// A configured stream normally sends no more hellos, but a retest allows one more. It does not
// wait out the 250 ms interval: the hello here leaves 20 us after the previous one.
TEST_F(StreamRequestTest, ARetestSendsItsMeasurementOnce) {
  ASSERT_TRUE(request.take_due(kT, false, kMeasured));
  request.on_retest();
  EXPECT_FALSE(request.take_due(kT + 10, true, kRunning)) << "still measuring";
  EXPECT_TRUE(request.retest_pending());
  EXPECT_TRUE(request.take_due(kT + 20, true, kMeasured));
  EXPECT_FALSE(request.retest_pending());
  EXPECT_FALSE(request.take_due(kT + 30, true, kMeasured));
}

// When the probe ends without a figure there is nothing new to tell the host. The pending mark is
// dropped all the same, so the retest does not linger.
TEST_F(StreamRequestTest, ARetestWithoutMeasurementSendsNothing) {
  ASSERT_TRUE(request.take_due(kT, false, kMeasured));
  request.on_retest();
  EXPECT_FALSE(request.take_due(kT + 20, true, kUnmeasured));
  EXPECT_FALSE(request.retest_pending());
}

// Resends are timed from the last send, and the hint from the start of the handshake. Both need
// their limit to be exceeded. At kT + 3'000'001 the last send is 1 us old, so the hint comes
// alone.
TEST(HandshakeClock, ResendsEvery250MsAndHintsOnceAfter3s) {
  HandshakeClock clock(kT);
  EXPECT_EQ(clock.tick(kT), (HandshakeTick{.resend = true, .hint = false})) << "the first turn sends at once";
  EXPECT_EQ(clock.tick(kT + 250'000), (HandshakeTick{}));
  EXPECT_EQ(clock.tick(kT + 250'001), (HandshakeTick{.resend = true, .hint = false}));
  EXPECT_EQ(clock.tick(kT + 3'000'000), (HandshakeTick{.resend = true, .hint = false}));
  EXPECT_EQ(clock.tick(kT + 3'000'001), (HandshakeTick{.resend = false, .hint = true}));
  EXPECT_TRUE(clock.hint_shown());
  EXPECT_FALSE(clock.tick(kT + 9'000'000).hint) << "once";
}

// Time zero is a real send time here. If zero stood for "never sent", the tick at 100 us would
// send a second time.
TEST(HandshakeClock, AHandshakeStartedAtTheProcessStartSendsAtOnce) {
  HandshakeClock clock(0);
  EXPECT_TRUE(clock.tick(0).resend);
  EXPECT_FALSE(clock.tick(100).resend);
}

TEST(HandshakeClock, TestsMayShortenItsTimes) {
  HandshakeClock clock(kT, 1'000, 5'000);
  EXPECT_TRUE(clock.tick(kT).resend);
  EXPECT_TRUE(clock.tick(kT + 1'001).resend);
  EXPECT_TRUE(clock.tick(kT + 5'001).hint);
}

TEST(HandshakeTexts, ChosenByWhetherTheSessionCameFromAServerOffer) {
  EXPECT_EQ(hint_text(true, "192.0.2.7:47800"),
            "aucune réponse de 192.0.2.7:47800 après 3 s : le host a-t-il refusé le ticket ? (voir sa console)");
  EXPECT_EQ(hint_text(false, "[::1]:47800"),
            "aucune réponse de [::1]:47800 après 3 s : vérifier l'IP, la clé du host (--host-key), et que le "
            "pare-feu Windows du host autorise varnel.exe (UDP 47800 entrant, réseau privé)");
  EXPECT_EQ(refusal_text(true, "AbCdEfGh"),
            "le host a refusé le ticket de session (horloges désynchronisées ? voir la console du host)");
  EXPECT_EQ(refusal_text(false, "AbCdEfGh"),
            "le host a refusé cet appareil (empreinte AbCdEfGh). Sur le host, ouvrir l'appairage (Autoriser un "
            "appareil, ou « varnel host-pair »), puis reconnecter.");
  EXPECT_EQ(version_text(3), "version de protocole incompatible avec le host (v3)");
}

TEST(SilenceWatch, MoreThanThreeSecondsWithoutADatagramMeansReconnect) {
  SilenceWatch watch(kT);
  EXPECT_FALSE(watch.silent(kT + 3'000'000));
  EXPECT_TRUE(watch.silent(kT + 3'000'001));
  // This moves the limit from kT + 3'000'000 to kT + 5'000'000, which itself still counts as not
  // silent.
  watch.heard(kT + 2'000'000);
  EXPECT_FALSE(watch.silent(kT + 5'000'000));
  EXPECT_FALSE(watch.silent(kT)) << "a clock behind the last arrival";
  EXPECT_STREQ(texts::kSilentHost, "plus de nouvelles du host, nouvelle connexion…");
}

TEST(EndSlot, ATextEndsTheThreadAndIsPostedUnderTheLock) {
  std::mutex lock;
  std::optional<std::string> slot;
  bool posted = false;
  EXPECT_FALSE(take_end(lock, slot, [&](std::string) { posted = true; }));
  EXPECT_FALSE(posted);

  slot = "session fermée";
  std::string text;
  bool locked_while_posting = false;
  EXPECT_TRUE(take_end(lock, slot, [&](std::string t) {
    text = std::move(t);
    // The probe needs a thread of its own, because calling try_lock on a std::mutex the calling
    // thread already holds is undefined behaviour.
    std::thread other([&] {
      locked_while_posting = !lock.try_lock();
      if (!locked_while_posting) lock.unlock();
    });
    // Joining inside the callback makes the probe run while take_end is still posting, and keeps
    // the captured locals alive for the thread.
    other.join();
  }));
  EXPECT_EQ(text, "session fermée");
  EXPECT_TRUE(locked_while_posting);
  EXPECT_FALSE(slot.has_value()) << "the slot is left empty";
}

}  // namespace
}  // namespace varnel::client::net_rules
