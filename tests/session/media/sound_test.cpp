// The sound of a whole session over loopback: the test host's tone, sent on
// its own 10 ms clock, through the client's network thread, jitter buffer,
// playback thread and audio output (on the silent driver, an output that
// asks for sound at the real rate).
#include <gtest/gtest.h>

#include <memory>

#include "session_rig.h"

namespace varnel::client::session_media {
namespace {

// Packets the buffer holds at least, whatever the delays it measures. The
// test is about the sound path, not the machine: a busy machine stalls the
// host's or the client's threads for a while now and then, and a packet
// held up that way would be concealed for reasons of the scheduler's. Half
// a second in hand is more than such a stall lasts.
constexpr uint64_t kStallAllowance = 50;
// Pops of the jitter buffer looked at: three seconds of sound.
constexpr uint32_t kPops = 300;
// How far below its start the buffer may be found at a given moment.
constexpr size_t kDepthSlack = 3;

class Sound : public testing::TestWithParam<bool> {
 protected:
  TempHome home_;
};

TEST_P(Sound, AtMostOnePacketInAHundredIsConcealedAndTheBufferKeepsItsDepth) {
  ASSERT_TRUE(home_.ok());
  auto jitter = std::make_shared<audio::jitter::SharedJitterBuffer>();
  jitter->buffer = audio::jitter::JitterBuffer(kStallAllowance);
  SessionRig rig(RigOptions{.width = 320, .height = 180, .ipv6 = GetParam(), .jitter = jitter});
  ASSERT_TRUE(rig.ok());

  auto counters = [&] {
    std::lock_guard lock(jitter->mutex);
    return jitter->buffer.counters();
  };
  // Once playing, the counts start again: buffering is not what is measured.
  ASSERT_TRUE(SessionRig::wait_for([&] { return counters().played > 0; }, 60s)) << "the tone never played";
  {
    std::lock_guard lock(jitter->mutex);
    (void)jitter->buffer.take_counters();
  }
  ASSERT_TRUE(SessionRig::wait_for(
      [&] {
        audio::jitter::Counters c = counters();
        return c.played + c.concealed >= kPops;
      },
      60s))
      << "the output stopped asking for sound";

  // The output takes sound as fast as the host sends it: the buffer is as
  // deep as when it started, give or take a packet or two (a stall dips it
  // for a moment). An output 2 % too fast would have drained six packets by
  // now and go on draining until it runs dry, conceals and buffers again.
  size_t depth = 0;
  EXPECT_TRUE(SessionRig::wait_for(
      [&] {
        std::lock_guard lock(jitter->mutex);
        depth = jitter->buffer.depth();
        return depth + kDepthSlack >= kStallAllowance;
      },
      30s))
      << "the buffer holds " << depth << " packets of " << kStallAllowance;

  audio::jitter::Counters c = counters();
  const uint32_t pops = c.played + c.concealed;
  EXPECT_LE(c.concealed * 100, pops) << c.concealed << " of " << pops << " pops concealed, " << c.late
                                     << " packets late, " << c.skipped << " shed, " << c.rebuffers << " rebuffers";
  EXPECT_EQ(c.rebuffers, 0u);
}

INSTANTIATE_TEST_SUITE_P(Loopback, Sound, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

}  // namespace
}  // namespace varnel::client::session_media
