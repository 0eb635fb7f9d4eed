// What the client's network thread asks the host to send again: for scripted
// losses of chosen fragments, the NACK the host reads carries exactly what
// the client's own reassembler proposes (checked here against a reassembler
// fed the same fragments), and nothing goes out when the round trip is too
// long for a resend to help.
#include "transport/nack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "session/media/session_rig.h"
#include "support/nack_printer.h"
#include "peer/feedback_host.h"
#include "peer/fragmenter.h"
#include "transport/video/reassembler.h"

namespace varnel::client::session_media {
namespace {

using transport::nack::NackEntry;
using Clock = std::chrono::steady_clock;
using Fragments = std::span<const peer::Fragment>;
// Which fragments of a frame to leave out, or none when the frame does not
// suit the pattern (too few shards, say).
using Pattern = std::function<std::optional<std::vector<size_t>>(Fragments)>;

// A single-part frame of one block with at least `min_k` data shards and
// `min_m` parity shards.
bool one_block(Fragments f, uint16_t min_k, uint16_t min_m = 0) {
  const auto& h = f.front().header;
  return !h.multi_part() && h.block_count == 1 && h.k >= min_k && h.m >= min_m;
}

std::vector<size_t> where(Fragments f, const std::function<bool(const peer::Fragment&)>& take) {
  std::vector<size_t> out;
  for (size_t i = 0; i < f.size(); ++i)
    if (take(f[i])) out.push_back(i);
  return out;
}

std::optional<std::vector<size_t>> data_shards_1_and_2(Fragments f) {
  if (!one_block(f, 4)) return std::nullopt;
  return where(f, [](const peer::Fragment& x) {
    return !x.is_parity() && (x.header.shard_index == 1 || x.header.shard_index == 2);
  });
}

std::optional<std::vector<size_t>> data_1_2_and_all_parity(Fragments f) {
  if (!one_block(f, 4, 2)) return std::nullopt;
  return where(f, [](const peer::Fragment& x) {
    return x.is_parity() || x.header.shard_index == 1 || x.header.shard_index == 2;
  });
}

std::optional<std::vector<size_t>> last_two_data_shards(Fragments f) {
  if (!one_block(f, 4)) return std::nullopt;
  const uint16_t k = f.front().header.k;
  return where(f, [k](const peer::Fragment& x) { return !x.is_parity() && x.header.shard_index + 2 >= k; });
}

std::optional<std::vector<size_t>> all_of_part_1(Fragments f) {
  const auto& h = f.front().header;
  if (!h.multi_part()) return std::nullopt;
  return where(f, [](const peer::Fragment& x) { return x.part() == 1; });
}

// What the host is made to do, and what it saw.
class Script {
 public:
  // With `hold`, once the scripted frame has left the host sends no new
  // frame until a NACK names it: a later frame cannot complete first and
  // have the scripted one given up, however slowly the machine runs.
  Script(Pattern pattern, bool hold) : pattern_(std::move(pattern)), hold_(hold) {}

  // From now on the next frame that suits the pattern loses its fragments.
  void arm() { armed_ = true; }

  bool holding() const {
    std::lock_guard lock(mutex_);
    return hold_ && target_ && !named_;
  }

  std::vector<size_t> withhold(Fragments fragments) {
    if (!armed_ || fragments.empty() || fragments.front().header.stream_id != 0) return {};
    std::lock_guard lock(mutex_);
    const uint32_t id = fragments.front().header.frame_id;
    if (!target_) {
      auto left_out = pattern_(fragments);
      if (!left_out || left_out->empty()) return {};
      target_ = id;
      for (size_t i = 0; i < fragments.size(); ++i)
        if (std::ranges::find(*left_out, i) == left_out->end()) kept_.push_back(fragments[i]);
      return *left_out;
    }
    if (id == *target_ + 1 && !next_sent_) next_sent_ = Clock::now();
    return {};
  }

  void nack_seen(const peer::NackRequest& request) {
    std::lock_guard lock(mutex_);
    nacks_.push_back({Clock::now(), request});
    if (target_ && std::ranges::any_of(request.entries, [&](const NackEntry& e) { return e.frame_id == *target_; }))
      named_ = true;
  }

  std::optional<uint32_t> target() const {
    std::lock_guard lock(mutex_);
    return target_;
  }
  std::vector<peer::Fragment> kept() const {
    std::lock_guard lock(mutex_);
    return kept_;
  }
  std::optional<Clock::time_point> next_sent() const {
    std::lock_guard lock(mutex_);
    return next_sent_;
  }

  struct Seen {
    Clock::time_point at;
    peer::NackRequest request;
  };
  std::vector<Seen> nacks() const {
    std::lock_guard lock(mutex_);
    return nacks_;
  }

 private:
  Pattern pattern_;
  const bool hold_;
  std::atomic<bool> armed_{false};
  mutable std::mutex mutex_;
  std::optional<uint32_t> target_;
  bool named_ = false;  // a NACK has named the target
  std::vector<peer::Fragment> kept_;
  std::optional<Clock::time_point> next_sent_;
  std::vector<Seen> nacks_;
};

// What the client's reassembler proposes for `frame` once it holds `kept`.
std::vector<NackEntry> proposal(const std::vector<peer::Fragment>& kept, uint32_t frame) {
  transport::video::Reassembler mirror;
  uint64_t now = 1'000;
  for (const auto& f : kept) (void)mirror.push(f.payload, now++);
  std::vector<NackEntry> out;
  for (const auto& e : mirror.nack_candidates(now + 1'000'000, 1))
    if (e.frame_id == frame) out.push_back(e);
  return out;
}

std::vector<NackEntry> entries_for(const peer::NackRequest& request, uint32_t frame) {
  std::vector<NackEntry> out;
  for (const auto& e : request.entries)
    if (e.frame_id == frame) out.push_back(e);
  return out;
}

enum class Expect {
  Asked,               // the first NACK naming the frame is the proposal, and the frame then arrives whole
  NotWhileNewest,      // nothing is proposed while the frame is the newest one
  NeverAndKeyRequest,  // no NACK at all; the lost frame brings a key frame request
};

struct Case {
  std::string name;
  Pattern pattern;
  float fec_ratio = 0.0f;
  size_t parts = 1;
  uint32_t fps = 30;
  // Every datagram of the host held back this long (the round trip grows by it).
  std::chrono::milliseconds host_delay{0};
  Expect expect = Expect::Asked;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Each case over IPv4 and IPv6 loopback.
class ScriptedLoss : public ::testing::TestWithParam<std::tuple<Case, bool>> {};

TEST_P(ScriptedLoss, NacksCarryWhatTheReassemblerProposes) {
  const Case& c = std::get<0>(GetParam());
  TempHome home;
  ASSERT_TRUE(home.ok());
  auto script = std::make_shared<Script>(c.pattern, c.expect == Expect::Asked);

  RigOptions options{.width = 320, .height = 180, .fps = c.fps, .ipv6 = std::get<1>(GetParam())};
  options.host.fec_ratio = c.fec_ratio;
  options.host.frame_parts = c.parts;
  // Small shards, so that even delta frames are cut into several.
  options.host.shard_len = 64;
  options.host.withhold = [script](Fragments f) { return script->withhold(f); };
  options.host.nack_seen = [script](const peer::NackRequest& r) { script->nack_seen(r); };
  options.host.hold_frames = [script] { return script->holding(); };
  // The scripted frame is given up only when a later one is whole (or, for
  // a case that holds the stream, not at all), never by a clock that a busy
  // machine runs past.
  options.limits = patient_limits();
  if (c.host_delay.count() > 0) {
    options.host.impairment = peer::ImpairmentConfig{.delay = 1.0, .max_delay = c.host_delay};
  }
  SessionRig rig(std::move(options));
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(rig.wait_streaming()) << "no stream, or no round trip measured";

  // The first round trips can take the client's catching up with the key
  // frame; the pattern waits for one that says what the case needs.
  const uint64_t two_frames_us = 2 * 1'000'000 / c.fps;
  const bool long_trip = c.expect == Expect::NeverAndKeyRequest;
  ASSERT_TRUE(SessionRig::wait_for(
      [&] {
        const uint64_t rtt = rig.net().rtt_us.load();
        return long_trip ? rtt > two_frames_us : rtt != 0 && rtt < two_frames_us / 4;
      },
      20s))
      << "round trip " << rig.net().rtt_us.load() << " µs";
  const uint64_t rtt_at_start = rig.net().rtt_us.load();
  SCOPED_TRACE(::testing::Message() << "round trip " << rtt_at_start << " µs when the loss was scripted");

  const uint64_t key_requests_before = rig.host().stats().keyframe_requests;
  script->arm();
  ASSERT_TRUE(SessionRig::wait_for([&] { return script->target().has_value(); }, 20s)) << "no frame suited the pattern";
  const uint32_t frame = *script->target();
  const std::vector<NackEntry> proposed = proposal(script->kept(), frame);

  switch (c.expect) {
    case Expect::Asked: {
      ASSERT_FALSE(proposed.empty()) << "the pattern leaves nothing to ask for";
      ASSERT_TRUE(SessionRig::wait_for(
          [&] {
            for (const auto& n : script->nacks())
              if (!entries_for(n.request, frame).empty()) return true;
            return false;
          },
          20s))
          << "no NACK named frame " << frame;
      const auto nacks = script->nacks();
      const auto first =
          std::ranges::find_if(nacks, [&](const auto& n) { return !entries_for(n.request, frame).empty(); });
      EXPECT_EQ(first->request.stream_id, 0);
      EXPECT_EQ(entries_for(first->request, frame), proposed);
      // Nothing else was lost, so nothing else is asked for.
      for (const auto& n : nacks) EXPECT_EQ(entries_for(n.request, frame).size(), n.request.entries.size());

      // The resent shards complete the frame, byte for byte.
      ASSERT_TRUE(rig.wait_posted(
          [&](const Posted& p) {
            return std::ranges::any_of(p.frames, [&](const auto& f) { return f.frame_id == frame; });
          },
          20s))
          << "frame " << frame << " never arrived whole";
      const Posted posted = rig.posted();
      const auto delivered = std::ranges::find(posted.frames, frame, &transport::video::AssembledFrame::frame_id);
      EXPECT_EQ(std::optional(delivered->data), rig.sent().unit(frame));
      break;
    }
    case Expect::NotWhileNewest: {
      EXPECT_THAT(proposed, ::testing::IsEmpty());
      ASSERT_TRUE(SessionRig::wait_for([&] { return script->next_sent().has_value(); }, 20s));
      const auto next = *script->next_sent();
      for (const auto& n : script->nacks()) {
        if (entries_for(n.request, frame).empty()) continue;
        EXPECT_GE(n.at, next) << "the tail of frame " << frame << " was asked for before a later frame was sent";
      }
      break;
    }
    case Expect::NeverAndKeyRequest: {
      ASSERT_TRUE(SessionRig::wait_for([&] { return rig.host().stats().keyframe_requests > key_requests_before; }, 20s))
          << "the lost frame " << frame << " brought no key frame request";
      EXPECT_THAT(script->nacks(), ::testing::IsEmpty());
      EXPECT_EQ(rig.host().stats().nacks, 0u);
      break;
    }
  }
  EXPECT_FALSE(rig.posted().closed);
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, ScriptedLoss,
    ::testing::Combine(
        ::testing::Values(
            Case{.name = "DataOnly", .pattern = data_shards_1_and_2},
            Case{.name = "DataAndParity", .pattern = data_1_2_and_all_parity, .fec_ratio = 0.5f},
            Case{.name = "TailOfTheNewestFrame", .pattern = last_two_data_shards, .expect = Expect::NotWhileNewest},
            Case{.name = "UnstartedPart", .pattern = all_of_part_1, .parts = 3},
            // 40 ms of round trip against two frame intervals of 33 ms.
            Case{.name = "RoundTripLongerThanTwoFrames",
                 .pattern = data_shards_1_and_2,
                 .fps = 60,
                 .host_delay = std::chrono::milliseconds(40),
                 .expect = Expect::NeverAndKeyRequest}),
        ::testing::Bool()),
    [](const auto& info) { return std::get<0>(info.param).name + "_" + family_name(std::get<1>(info.param)); });

}  // namespace
}  // namespace varnel::client::session_media
