// Video over a lossy path, end to end: the client's network thread against
// the full test host, each frame's bytes compared with what the host sent.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "session/media/session_rig.h"

namespace varnel::client::session_media {
namespace {

constexpr uint32_t kFrames = 600;
// Repair races the next frame (NACKs go out at most every 5 ms, re-asks
// wait 1.5 round trips): how many frames it saves depends on how soon a
// busy machine lets the threads run, and that share is the loss recovery
// benchmark's (99 % and more in an optimised build). Here the bar only
// catches a repair that has stopped working, far below what the scheduler
// costs: 15 frames of the 600 at most went missing on two cores loaded by
// stress-ng under the sanitizers, where the old bar of 98 % failed. That
// each repair takes part is checked by its own counts.
constexpr size_t kWholeAtLeast = kFrames * 90 / 100;

std::string family_name(const ::testing::TestParamInfo<bool>& info) { return info.param ? "IPv6" : "IPv4"; }

// Times seen from the host's and the link's threads, for the report of a
// run that falls short.
class Timeline {
 public:
  void frame_sent(uint32_t id) {
    std::lock_guard lock(mutex_);
    sent_[id] = std::chrono::steady_clock::now();
  }
  void dropped_to_client() {
    std::lock_guard lock(mutex_);
    drops_.push_back(std::chrono::steady_clock::now());
  }
  std::string around(uint32_t id) const {
    std::lock_guard lock(mutex_);
    auto it = sent_.find(id);
    if (it == sent_.end()) return fmt::format("frame {}: never sent", id);
    auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::string out = fmt::format("frame {}:", id);
    if (it != sent_.begin()) out += fmt::format(" {:.1f} ms after the previous,", ms(it->second - std::prev(it)->second));
    auto next = std::next(it);
    if (next == sent_.end()) return out + " the last sent";
    const auto drops = std::ranges::count_if(drops_, [&](auto t) { return t >= it->second && t < next->second; });
    return out + fmt::format(" {:.1f} ms before the next, {} datagrams to the client dropped in between",
                             ms(next->second - it->second), drops);
  }

 private:
  mutable std::mutex mutex_;
  std::map<uint32_t, std::chrono::steady_clock::time_point> sent_;
  std::vector<std::chrono::steady_clock::time_point> drops_;
};

class LossRecovery : public ::testing::TestWithParam<bool> {};

TEST_P(LossRecovery, TenPercentLossBothWaysIsRepairedAndWhatIsNotIsGivenUpAndAskedAgain) {
  TempHome home;
  ASSERT_TRUE(home.ok());
  RigOptions options{.width = 640, .height = 360, .fps = 30, .ipv6 = GetParam()};
  options.host.fec_ratio = 0.2f;
  // What a real stream of that size and rate weighs: delta frames of
  // several fragments, so a frame is known as soon as any of them lands.
  options.host.video_kbps = 1800;
  // Real delay, so the round trip is measured and NACKs are worth sending.
  options.link = peer::LossyLinkConfig{.drop_to_peer = 0.10, .drop_to_client = 0.10, .max_delay = 2ms, .seed = 1009};
  // A frame is lost to the loss, not to a scheduler that left the network
  // thread (or the host) asleep past the 100 ms expiry with the frame's last
  // fragments already on their way: it is given up only when a later frame
  // is whole.
  options.limits = patient_limits();
  // When each frame left the host and when the link dropped a datagram on
  // its way to the client: a frame that does not arrive whole is shown with
  // the time it had before the next one and the losses meanwhile.
  Timeline timeline;
  options.host.frame_sent = [&timeline](uint8_t stream, uint32_t id, core::ByteView, bool) {
    if (stream == 0) timeline.frame_sent(id);
  };
  options.link->on_dropped_to_client = [&timeline](core::ByteView) { timeline.dropped_to_client(); };
  SessionRig rig(std::move(options));
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(rig.wait_streaming(15s)) << "no stream within 15 s";

  // Frames sent before the client took the stream configuration are not
  // its to recover: count from the first frame it delivered.
  const uint32_t first = rig.posted().frames.front().frame_id;
  // The client measures the round trip once per ping and sends no NACK
  // while the last reading is two frame intervals or more: each reading is
  // kept, to explain a run that falls short.
  std::vector<uint64_t> round_trips;
  auto note_round_trip = [&] {
    const uint64_t rtt = rig.net().rtt_us.load();
    if (round_trips.empty() || round_trips.back() != rtt) round_trips.push_back(rtt);
  };
  ASSERT_TRUE(SessionRig::wait_for(
      [&] {
        note_round_trip();
        return rig.sent().count() >= first + kFrames + 5;
      },
      90s))
      << "the host sent only " << rig.sent().count() << " frames";
  // The last frames of the window may still be under repair.
  (void)rig.wait_posted(
      [&](const Posted& p) { return !p.frames.empty() && p.frames.back().frame_id >= first + kFrames; }, 20s);

  const Posted posted = rig.posted();
  const Tally t = tally(rig, posted, first, kFrames);
  const auto host = rig.host().stats();
  const auto link = rig.link().stats();
  const std::string summary =
      (::testing::Message() << t << "; host: " << host.nacks << " NACKs, " << host.fragments_resent << " resent, "
                            << host.keyframe_requests
                            << " key frame requests; client: " << rig.net().counters.frames_lost.load()
                            << " frames lost, " << rig.net().counters.keyframe_requests.load() << " key frame requests, "
                            << rig.net().counters.nacked_shards.load() << " shards NACKed, "
                            << rig.net().counters.rebuilt_shards.load() << " rebuilt, round trip "
                            << rig.net().rtt_us.load() << " µs; link dropped " << link.dropped_to_client << "/"
                            << link.to_client + link.dropped_to_client << " to the client, " << link.dropped_to_peer
                            << "/" << link.to_peer + link.dropped_to_peer << " to the host")
          .GetString();
  SCOPED_TRACE(summary);

  std::cout << "[ tally    ] " << summary << "\n";
  if (!t.not_whole.empty()) std::cout << "[ tally    ] not whole:" << t.not_whole << "\n";
  for (const auto& f : t.not_whole) std::cout << "[ tally    ] " << timeline.around(f.id) << "\n";
  std::cout << "[ tally    ] round trips (µs):";
  for (uint64_t rtt : round_trips) std::cout << " " << rtt;
  std::cout << "\n";
  EXPECT_FALSE(posted.closed) << *posted.closed;
  EXPECT_EQ(t.damaged, 0u);
  EXPECT_TRUE(t.in_order) << "frame " << t.first_out_of_order << " came after a later one";
  EXPECT_GE(t.identical, kWholeAtLeast);
  // The loss was real, both ways, and both repairs took part: parity
  // rebuilt shards, and the host resent what NACKs asked for.
  EXPECT_GT(link.dropped_to_client, 0u);
  EXPECT_GT(link.dropped_to_peer, 0u);
  EXPECT_GT(rig.net().counters.rebuilt_shards.load(), 0u);
  EXPECT_GT(host.nacks, 0u);
  EXPECT_GT(host.fragments_resent, 0u);

  // Whatever did not arrive whole was given up as lost (salvaged parts are
  // lost frames too), and the picture was restarted with a key frame.
  const size_t not_whole = t.missing + t.salvaged;
  EXPECT_GE(rig.net().counters.frames_lost.load(), not_whole);
  EXPECT_GE(rig.net().counters.salvaged.load(), t.salvaged);
  // A key frame request is a single unreliable message: the 10 % loss toward
  // the host may drop it, so what counts is that the client asked.
  if (not_whole > 0) {
    EXPECT_GT(rig.net().counters.keyframe_requests.load(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Loopback, LossRecovery, ::testing::Values(false, true), family_name);

}  // namespace
}  // namespace varnel::client::session_media
