// Video over a lossy path, end to end: the client's network thread against
// the full test host, each frame's bytes compared with what the host sent.
#include <gtest/gtest.h>

#include <iostream>
#include <string>

#include "app/session_media/session_rig.h"

namespace varnel::client::session_media {
namespace {

constexpr uint32_t kFrames = 600;
// At least 99 % of them arrive whole.
constexpr size_t kWholeAtLeast = kFrames * 99 / 100;

std::string family_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "IPv6" : "IPv4"; }

class LossRecovery : public ::testing::TestWithParam<bool> {};

TEST_P(LossRecovery, TenPercentLossBothWaysLeavesNinetyNinePercentOfFramesIdentical) {
  TempHome home;
  ASSERT_TRUE(home.ok());
  RigOptions options{.width = 640, .height = 360, .fps = 30, .ipv6 = GetParam()};
  options.host.fec_ratio = 0.2f;
  // What a real stream of that size and rate weighs: delta frames of
  // several fragments, so a frame is known as soon as any of them lands.
  options.host.video_kbps = 1800;
  // Real delay, so the round trip is measured and NACKs are worth sending.
  options.link = peer::LossyLinkConfig{.drop_to_peer = 0.10, .drop_to_client = 0.10, .max_delay = 2ms, .seed = 1009};
  SessionRig rig(std::move(options));
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(rig.wait_streaming(15s)) << "no stream within 15 s";

  // Frames sent before the client took the stream configuration are not
  // its to recover: count from the first frame it delivered.
  const uint32_t first = rig.posted().frames.front().frame_id;
  ASSERT_TRUE(SessionRig::wait_for([&] { return rig.sent().count() >= first + kFrames + 5; }, 90s))
      << "the host sent only " << rig.sent().count() << " frames";
  // The last frames of the window may still be under repair.
  (void)rig.wait_posted(
      [&](const Posted& p) { return !p.frames.empty() && p.frames.back().frame_id >= first + kFrames; }, 2s);

  const Posted posted = rig.posted();
  const Tally t = tally(rig, posted, first, kFrames);
  const auto host = rig.host().stats();
  const auto link = rig.link().stats();
  const std::string summary =
      (::testing::Message() << t << "; host: " << host.nacks << " NACKs, " << host.fragments_resent << " resent, "
                            << host.keyframe_requests
                            << " key frame requests; client: " << rig.net().counters.frames_lost.load()
                            << " frames lost, " << rig.net().counters.nacked_shards.load() << " shards NACKed, "
                            << rig.net().counters.rebuilt_shards.load() << " rebuilt, round trip "
                            << rig.net().rtt_us.load() << " µs; link dropped " << link.dropped_to_client << "/"
                            << link.to_client + link.dropped_to_client << " to the client, " << link.dropped_to_peer
                            << "/" << link.to_peer + link.dropped_to_peer << " to the host")
          .GetString();
  SCOPED_TRACE(summary);

  std::cout << "[ tally    ] " << summary << "\n";
  EXPECT_FALSE(posted.closed) << *posted.closed;
  EXPECT_EQ(t.damaged, 0u);
  EXPECT_TRUE(t.in_order) << "frame " << t.first_out_of_order << " came after a later one";
  EXPECT_GE(t.identical, kWholeAtLeast);
  // The loss was real, both ways.
  EXPECT_GT(link.dropped_to_client, 0u);
  EXPECT_GT(link.dropped_to_peer, 0u);

  // Whatever did not arrive whole was given up as lost (salvaged parts are
  // lost frames too), and the picture was restarted with a key frame.
  const size_t not_whole = t.missing + t.salvaged;
  EXPECT_GE(rig.net().counters.frames_lost.load(), not_whole);
  EXPECT_GE(rig.net().counters.salvaged.load(), t.salvaged);
  if (not_whole > 0) {
    EXPECT_GT(host.keyframe_requests, 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, LossRecovery, ::testing::Values(false, true), family_name);

}  // namespace
}  // namespace varnel::client::session_media
