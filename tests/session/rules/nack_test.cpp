// The NACK pass against the real reassembler fed by the test host's
// fragmenter: what goes out is exactly what the reassembler proposes, in
// payloads of at most 64 entries, and only under the pass's conditions.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "session/rules/loss_recovery.h"
#include "core/bytes.h"
#include "peer/fragmenter.h"
#include "transport/nack.h"
#include "transport/video/reassembler.h"

namespace varnel::client::net_rules {
namespace {

using transport::nack::NackEntry;
using transport::video::Reassembler;

std::string describe(const NackEntry& e) {
  return "frame " + std::to_string(e.frame_id) + " block " + std::to_string(e.block) + " bitmap " +
         std::to_string(e.bitmap);
}

// Reads back the payloads the pass produced (the layout of transport/nack.h).
struct DecodedNacks {
  std::vector<uint8_t> streams;  // one per payload
  std::vector<size_t> counts;    // entries per payload
  std::vector<NackEntry> entries;
};

DecodedNacks decode(std::span<const core::Bytes> payloads) {
  DecodedNacks out;
  for (const auto& p : payloads) {
    core::ByteReader r(p);
    EXPECT_EQ(r.u8().value_or(0), transport::nack::kChannel);
    const uint8_t subtype = r.u8().value_or(0);
    uint8_t stream = 0;
    if (subtype == transport::nack::kExtraSubtype) stream = r.u8().value_or(0);
    else EXPECT_EQ(subtype, transport::nack::kMainSubtype);
    const uint8_t count = r.u8().value_or(0);
    out.streams.push_back(stream);
    out.counts.push_back(count);
    for (uint8_t i = 0; i < count; ++i) {
      NackEntry e;
      e.frame_id = r.u32le().value_or(0);
      e.block = r.u16le().value_or(0);
      e.bitmap = r.u64le().value_or(0);
      out.entries.push_back(e);
    }
    EXPECT_EQ(r.remaining(), 0U);
  }
  return out;
}

// One frame cut by the host, with the fragments to drop named by their
// place in sending order.
struct Sent {
  peer::FrameLayout layout;
  size_t size = 0;
  std::set<size_t> dropped;
};

core::Bytes access_unit(size_t size, uint32_t seed) {
  core::Bytes b(size);
  for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>((i * 31 + seed) & 0xFF);
  return b;
}

// Pushes the same fragments into every given reassembler at `now`.
void send(const Sent& s, uint64_t now, std::initializer_list<Reassembler*> into) {
  auto frags = peer::fragment(access_unit(s.size, s.layout.frame_id), s.layout);
  ASSERT_TRUE(frags.has_value());
  for (size_t i = 0; i < frags->size(); ++i) {
    if (s.dropped.contains(i)) continue;
    for (Reassembler* r : into) (void)r->push((*frags)[i].payload, now);
  }
}

peer::FrameLayout layout(uint32_t id, uint16_t parity = 0, size_t parts = 1) {
  peer::FrameLayout l;
  l.frame_id = id;
  l.shard_len = 100;
  l.parity = parity;
  l.parts = parts;
  return l;
}

std::set<size_t> range(size_t from, size_t to) {
  std::set<size_t> s;
  for (size_t i = from; i < to; ++i) s.insert(i);
  return s;
}

struct Pattern {
  const char* name;
  std::vector<Sent> frames;
  std::vector<NackEntry> expected;
};

constexpr uint64_t kFps30 = 33'333;
constexpr uint64_t kRtt = 20'000;  // below two frame intervals at 30 img/s

std::vector<Pattern> patterns() {
  return {
      {"data shards only, a newer frame begun",
       {{layout(5), 1000, {2, 3}}, {layout(6), 1000, range(1, 10)}},
       {{0b1100, 5, 0}}},
      {"data and parity: only as many as the block still needs",
       {{layout(5, 2), 1000, {1, 2, 3, 4, 10}}, {layout(6), 1000, range(1, 10)}},
       {{0b1110, 5, 0}}},
      {"the tail of the newest frame may still be on its way",
       {{layout(5), 1000, {2, 6, 7, 8, 9}}},
       {{0b100, 5, 0}}},
      {"an unstarted part of a multi-part frame is asked for whole",
       // Three parts of 10 shards: the middle one never came.
       {{layout(5, 0, 3), 3000, range(10, 20)}, {layout(6), 1000, range(1, 10)}},
       {{transport::nack::kWholePart, 5, static_cast<uint16_t>(1 * transport::video::kMaxMultiPartBlocks)}}},
      {"nothing missing asks for nothing",
       {{layout(5), 1000, {}}, {layout(6), 1000, range(1, 10)}},
       {}},
  };
}

TEST(NackPass, CarriesExactlyWhatTheReassemblerProposes) {
  for (const auto& p : patterns()) {
    SCOPED_TRACE(p.name);
    Reassembler main;
    Reassembler twin;
    for (const auto& s : p.frames) send(s, 1'000'000, {&main, &twin});

    NackScheduler nacks;
    const uint64_t now = 1'010'000;
    const auto pass = nacks.run(now, kRtt, true, {0, &main, kFps30}, {});
    const auto proposed = twin.nack_candidates(now, nack_wait_for(kRtt));
    const auto got = decode(pass.payloads);

    EXPECT_EQ(got.entries, proposed);
    EXPECT_EQ(got.entries, p.expected) << (got.entries.empty() ? "none" : describe(got.entries.front()));
    EXPECT_EQ(pass.payloads.empty(), p.expected.empty());
    uint64_t bits = 0;
    for (const auto& e : p.expected) bits += static_cast<uint64_t>(std::popcount(e.bitmap));
    EXPECT_EQ(pass.main_shards, bits);
  }
}

TEST(NackPass, SendsSeventyEntriesAsSixtyFourAndSix) {
  // Seventy frames of two shards, each missing its first, behind a newer
  // frame that has only begun (a frame that completed would give them up).
  Reassembler backlog;
  for (uint32_t id = 1; id <= 70; ++id) send({layout(id), 200, {0}}, 1'000'000, {&backlog});
  send({layout(71), 1000, range(1, 10)}, 1'000'000, {&backlog});

  NackScheduler nacks;
  const auto pass = nacks.run(1'010'000, kRtt, true, {0, &backlog, kFps30}, {});
  const auto got = decode(pass.payloads);
  EXPECT_EQ(got.counts, (std::vector<size_t>{64, 6}));
  ASSERT_EQ(got.entries.size(), 70U);
  for (uint32_t i = 0; i < 70; ++i) EXPECT_EQ(got.entries[i], (NackEntry{0b1, i + 1, 0})) << describe(got.entries[i]);
  EXPECT_EQ(pass.main_shards, 70U);
}

// The pass's conditions: a round trip measured and below two frame
// intervals, the main stream configured, 5 ms since the last pass.
struct Condition {
  const char* name;
  uint64_t rtt;
  uint64_t frame_interval;
  bool configured;
  bool sends;
};

TEST(NackPass, RunsOnlyWhenAResentShardCanArriveInTime) {
  const Condition cases[] = {
      {"rtt 40 ms at 60 img/s (40,000 >= 33,334)", 40'000, 16'667, true, false},
      {"rtt 40 ms at 30 img/s", 40'000, 33'333, true, true},
      {"rtt not measured yet", 0, 33'333, true, false},
      {"main stream not configured", 20'000, 33'333, false, false},
      {"rtt of exactly two frame intervals", 66'666, 33'333, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reassembler main;
    send({layout(5), 1000, {2}}, 1'000'000, {&main});
    send({layout(6), 1000, range(1, 10)}, 1'000'000, {&main});
    NackScheduler nacks;
    const auto pass = nacks.run(1'100'000, c.rtt, c.configured, {0, &main, c.frame_interval}, {});
    EXPECT_EQ(!pass.payloads.empty(), c.sends);
    // A pass that does not run leaves the shards unasked.
    EXPECT_EQ(main.nack_candidates(1'100'000, 1).empty(), c.sends);
  }
}

TEST(NackPass, AtRtt40At30FpsTheWaitIs60Ms) {
  EXPECT_EQ(nack_wait_for(40'000), 60'000U);
  EXPECT_EQ(nack_wait_for(2'000), 4'000U);

  Reassembler main;
  send({layout(5), 1000, {2}}, 1'000'000, {&main});
  send({layout(6), 1000, range(1, 10)}, 1'000'000, {&main});
  NackScheduler nacks;
  const uint64_t t = 1'100'000;
  EXPECT_EQ(nacks.run(t, 40'000, true, {0, &main, 33'333}, {}).payloads.size(), 1U);
  EXPECT_TRUE(nacks.run(t + 4'999, 40'000, true, {0, &main, 33'333}, {}).payloads.empty()) << "5 ms spacing";
  EXPECT_TRUE(nacks.run(t + 59'999, 40'000, true, {0, &main, 33'333}, {}).payloads.empty()) << "asked within the wait";
  EXPECT_EQ(nacks.run(t + 65'000, 40'000, true, {0, &main, 33'333}, {}).payloads.size(), 1U);
}

TEST(NackPass, ExtraDisplaysAreAskedWhenTheirOwnFrameIntervalAllows) {
  Reassembler main;
  Reassembler slow_extra;  // 30 img/s: rtt 40 ms fits
  Reassembler fast_extra;  // 60 img/s: it does not
  for (Reassembler* r : {&main, &slow_extra, &fast_extra}) {
    send({layout(5), 1000, {2}}, 1'000'000, {r});
    send({layout(6), 1000, range(1, 10)}, 1'000'000, {r});
  }
  const NackSource extras[] = {{2, &slow_extra, 33'333}, {3, &fast_extra, 16'667}};
  NackScheduler nacks;
  const auto pass = nacks.run(1'100'000, 40'000, true, {0, &main, 33'333}, extras);
  const auto got = decode(pass.payloads);
  EXPECT_EQ(got.streams, (std::vector<uint8_t>{0, 2}));
  EXPECT_EQ(pass.main_shards, 1U) << "only the main display counts";
  EXPECT_FALSE(fast_extra.nack_candidates(1'100'000, 1).empty());
}

TEST(NackPass, AnEmptyListSendsNothing) {
  EXPECT_TRUE(encode_nacks(0, {}).empty());
}

}  // namespace
}  // namespace varnel::client::net_rules
