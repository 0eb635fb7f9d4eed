/*
 * Drives the jitter buffer with packets that first pass through the wire format, and compares its
 * pops, depths and counters with expected values. Scenarios are short scripts of text steps, each
 * run on a buffer of its own. A second table feeds lists of delays and checks the depth derived
 * from their spread. The remaining tests cover the bounds of the target, the limit on stored
 * packets and the reset of the counters. Arrival times are computed from sequence numbers rather
 * than read from a clock, so every run is the same.
 */
#include "audio/jitter.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

#include "audio_test_support.h"

namespace varnel::audio::jitter {

namespace {

constexpr uint64_t kBaseUs = 1'000'000'000;  // an arbitrary host clock reading

// Each packet's Opus bytes name its sequence, so a pop shows which one came out.
core::Bytes opus_of(uint32_t seq) {
  core::Bytes b;
  // One marker byte and four sequence bytes make the five that describe() checks for.
  core::ByteWriter(b).u8('P').u32le(seq);
  return b;
}

// Gives a pop in the words the scenario steps are compared with. A payload that opus_of did not
// build becomes "packet ?", which matches no step, and its size is checked before the four
// sequence bytes are read.
std::string describe(const Pop& pop) {
  switch (pop.kind) {
    case Pop::Kind::Packet: {
      if (pop.payload.size() != 5 || pop.payload[0] != 'P') return "packet ?";
      return "packet " + std::to_string(core::load_u32le(pop.payload.data() + 1));
    }
    case Pop::Kind::Conceal:
      return "conceal";
    case Pop::Kind::Wait:
      return "wait";
  }
  return "?";
}

// Pushes one packet the way the receive loop does: bytes from the wire,
// decoded, with an arrival time. The host sends packet s at s × 10 ms.
void push_packet(JitterBuffer& jb, uint32_t seq, bool with_copy, int64_t delay_us = 20'000) {
  // Widened before multiplying: sequence 4294967295 times 10'000 does not fit in 32 bits, and the
  // wrap scenario sends exactly that packet.
  uint64_t sent = kBaseUs + uint64_t{seq} * 10'000;
  // For sequence 0 this wraps to 4294967295, the packet before it in sequence order. The bytes are
  // used only when a copy is asked for.
  core::Bytes copy = opus_of(seq - 1);
  core::Bytes wire =
      test::audio_payload(seq, sent, opus_of(seq), with_copy ? std::optional<core::ByteView>(copy) : std::nullopt);
  auto packet = packet::AudioPacket::decode(wire);
  // A failed ASSERT leaves only this helper; the calling test goes on without the packet.
  ASSERT_TRUE(packet);
  // A negative delay becomes a huge unsigned number, and the addition wraps back to a time before
  // the send time: -50'000 gives an arrival 50 ms early.
  jb.push(*packet, sent + static_cast<uint64_t>(delay_us));
}

// A scenario is a list of steps read like sentences:
//   "push 7"              packet 7 arrives
//   "push 8 with copy"    packet 8 arrives carrying a copy of 7
//   "pop -> 7"            the next pop plays packet 7
//   "pop -> conceal"      the next pop asks for concealment
//   "pop -> wait"         the next pop finds nothing to play
struct Scenario {
  std::string name;
  uint64_t extra_depth;  // so the target is 1 + extra_depth
  std::vector<std::string> steps;
  Counters expected;
};

class JitterScenario : public testing::TestWithParam<Scenario> {};

TEST_P(JitterScenario, PlaysAsExpected) {
  const Scenario& s = GetParam();
  JitterBuffer jb;
  // Set before the first step, because the target decides whether the very first pop plays or
  // waits. No scenario pushes ten packets, so the measured depth stays at 1 throughout.
  jb.set_extra_depth(s.extra_depth);
  for (size_t i = 0; i < s.steps.size(); ++i) {
    const std::string& step = s.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + ": " + step);
    std::istringstream in(step);
    std::string verb;
    in >> verb;
    if (verb == "push") {
      uint32_t seq;
      in >> seq;
      // The ending is looked up in the whole step, since the stream has been read only as far as
      // the number.
      push_packet(jb, seq, step.ends_with("with copy"));
    } else {
      ASSERT_EQ(verb, "pop");
      std::string arrow, want;
      in >> arrow >> want;
      std::string got = describe(jb.pop());
      // A step names a packet by its number alone, so "pop -> 7" is compared with "packet 7",
      // while the two other outcomes are compared as written.
      EXPECT_EQ(got, want == "conceal" || want == "wait" ? want : "packet " + want);
    }
  }
  EXPECT_EQ(jb.counters(), s.expected);
}

// The arguments follow the field order of Counters, so reordering those fields would silently give
// the numbers another meaning. Duplicates and late packets count as received too.
Counters counted(uint32_t received, uint32_t played, uint32_t concealed = 0, uint32_t repaired = 0, uint32_t late = 0,
                 uint32_t skipped = 0, uint32_t rebuffers = 0) {
  return {received, played, concealed, repaired, late, skipped, rebuffers};
}

// With a target of 2, four packets may wait. Pushing 10 to 14 stores five, so the pop skips 10 and
// plays 11. A skipped turn need not have a packet: after 1 has played, 3 to 6 are four packets
// against a limit of three, so missing turn 2 is skipped and 3 plays. Concealment ends only when
// nothing is stored: four misses conceal and the fifth waits, but packet 9 further on keeps six
// misses concealing. Across the wrap, 0 follows 4294967295, and 4294967294 then counts as late.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, JitterScenario,
    testing::Values(Scenario{"waits_for_the_target_then_plays_the_oldest",
                             1,
                             {"pop -> wait", "push 8", "pop -> wait", "push 7", "pop -> 7", "pop -> 8"},
                             counted(2, 2)},
                    Scenario{"puts_reordered_packets_back_in_order",
                             0,
                             {"push 3", "push 1", "push 2", "pop -> 1", "pop -> 2", "pop -> 3"},
                             counted(3, 3)},
                    Scenario{
                        "ignores_a_duplicate", 0, {"push 5", "push 5", "pop -> 5", "pop -> conceal"}, counted(2, 1, 1)},
                    Scenario{"drops_a_packet_whose_turn_has_passed",
                             0,
                             {"push 9", "pop -> 9", "push 9", "push 10", "pop -> 10"},
                             counted(3, 2, 0, 0, 1)},
                    Scenario{"conceals_each_missing_packet_of_a_gap",
                             0,
                             {"push 1", "push 4", "pop -> 1", "pop -> conceal", "pop -> conceal", "pop -> 4"},
                             counted(2, 2, 2)},
                    Scenario{"sheds_the_oldest_when_more_than_target_plus_two_are_stored",
                             1,
                             {"push 10", "push 11", "push 12", "push 13", "push 14", "pop -> 11", "pop -> 12"},
                             counted(5, 2, 0, 0, 0, 1)},
                    Scenario{"counts_a_shed_turn_even_when_its_packet_is_missing",
                             0,
                             {"push 1", "pop -> 1", "push 3", "push 4", "push 5", "push 6", "pop -> 3", "pop -> 4"},
                             counted(5, 3, 0, 0, 0, 1)},
                    Scenario{"rebuffers_on_the_fifth_miss_with_nothing_stored",
                             0,
                             {"push 1", "pop -> 1", "pop -> conceal", "pop -> conceal", "pop -> conceal",
                              "pop -> conceal", "pop -> wait", "pop -> wait", "push 40", "pop -> 40"},
                             counted(2, 2, 4, 0, 0, 0, 1)},
                    Scenario{"keeps_concealing_while_packets_wait_further_on",
                             1,
                             {"push 1", "push 2", "pop -> 1", "pop -> 2", "push 9", "pop -> conceal", "pop -> conceal",
                              "pop -> conceal", "pop -> conceal", "pop -> conceal", "pop -> conceal", "pop -> 9"},
                             counted(3, 3, 6)},
                    Scenario{"restores_a_lost_packet_from_the_next_ones_copy",
                             0,
                             {"push 10", "pop -> 10", "push 12 with copy", "pop -> 11", "pop -> 12"},
                             counted(2, 3, 0, 1)},
                    Scenario{"ignores_a_copy_of_a_packet_already_played",
                             0,
                             {"push 10", "pop -> 10", "push 11 with copy", "pop -> 11"},
                             counted(2, 2)},
                    Scenario{"ignores_a_copy_of_a_stored_packet_also_on_a_duplicate",
                             0,
                             {"push 4", "push 5 with copy", "push 5 with copy", "pop -> 4", "pop -> 5"},
                             counted(3, 2)},
                    Scenario{"drops_the_copy_of_a_late_packet_too",
                             0,
                             {"push 10", "pop -> 10", "pop -> conceal", "push 11 with copy", "push 12", "pop -> 12"},
                             counted(3, 2, 1, 0, 1)},
                    Scenario{"before_playing_a_copy_does_not_extend_the_buffer_backwards",
                             0,
                             {"push 5 with copy", "pop -> 5", "pop -> conceal"},
                             counted(1, 1, 1)},
                    Scenario{"before_playing_a_copy_fills_a_gap",
                             0,
                             {"push 3", "push 5 with copy", "pop -> 3", "pop -> 4", "pop -> 5"},
                             counted(2, 3, 0, 1)},
                    Scenario{"plays_across_the_sequence_wrap",
                             0,
                             {"push 4294967295", "pop -> 4294967295", "push 0", "push 1 with copy", "pop -> 0",
                              "pop -> 1", "push 4294967294", "pop -> conceal"},
                             counted(4, 3, 1, 0, 1)}),
    [](const auto& info) { return info.param.name; });

// ---- Depth from the measured delays ------------------------------------

// Pushes packets 0, 1, 2 ... with these delays (arrival - send time, µs).
JitterBuffer with_delays(const std::vector<int64_t>& delays) {
  JitterBuffer jb;
  // Packets go in by sequence number, even where the delays make a later one arrive at an earlier
  // time.
  for (size_t i = 0; i < delays.size(); ++i) push_packet(jb, static_cast<uint32_t>(i), false, delays[i]);
  return jb;
}

std::vector<int64_t> repeated(size_t n, int64_t value) { return std::vector<int64_t>(n, value); }
// Joins two lists, so a table row reads as a run of equal delays followed by outliers. It must
// stay in a namespace that encloses the tables: argument-dependent lookup would search std and not
// find it.
std::vector<int64_t> operator+(std::vector<int64_t> a, const std::vector<int64_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct DepthCase {
  std::string name;
  std::vector<int64_t> delays;
  uint64_t jitter_depth;
};

class JitterDepth : public testing::TestWithParam<DepthCase> {};

TEST_P(JitterDepth, FollowsTheSpreadOfTheDelays) {
  JitterBuffer jb = with_delays(GetParam().delays);
  EXPECT_EQ(jb.jitter_depth(), GetParam().jitter_depth);
  // Without extra depth from the output, the target is the measured depth itself.
  EXPECT_EQ(jb.target(), GetParam().jitter_depth);
}

// The expected depths are the spread plus 2 ms, rounded up to packets of 10 ms and kept between 1
// and 20: 8 ms makes 10 and needs one packet, 8.001 ms needs two, 38 ms makes 40 and needs four.
// Of 200 delays, nine outliers lie above the 95th percentile and change nothing, while a tenth
// reaches it. Fewer than ten delays leave the depth at 1, even with one of 300 ms among them.
INSTANTIATE_TEST_SUITE_P(
    Spread, JitterDepth,
    testing::Values(
        DepthCase{"nine_delays_are_not_enough_to_measure", repeated(8, 0) + std::vector<int64_t>{300'000}, 1},
        DepthCase{"ten_equal_delays_give_2ms_and_one_packet", repeated(10, 25'000), 1},
        DepthCase{"spread_8ms_fits_one_packet", repeated(9, 20'000) + std::vector<int64_t>{28'000}, 1},
        DepthCase{"spread_just_over_8ms_needs_two", repeated(9, 20'000) + std::vector<int64_t>{28'001}, 2},
        DepthCase{"spread_38ms_needs_four", repeated(9, 20'000) + std::vector<int64_t>{58'000}, 4},
        DepthCase{"spread_300ms_stops_at_twenty", repeated(9, 20'000) + std::vector<int64_t>{320'000}, 20},
        DepthCase{"negative_delays_from_a_clock_offset", repeated(9, -50'000) + std::vector<int64_t>{-12'000}, 4},
        DepthCase{"the_top_five_percent_are_ignored", repeated(191, 20'000) + repeated(9, 300'000), 1},
        DepthCase{"one_more_outlier_reaches_the_95th_percentile", repeated(190, 20'000) + repeated(10, 300'000), 20},
        DepthCase{"only_the_last_200_delays_count", repeated(10, 300'000) + repeated(200, 20'000), 1},
        DepthCase{"extreme_clock_readings_do_not_overflow", repeated(9, 0) + std::vector<int64_t>{INT64_MIN, INT64_MAX},
                  20}),
    [](const auto& info) { return info.param.name; });

TEST(JitterDepthForSpread, SaturatesInsteadOfWrapping) {
  EXPECT_EQ(depth_for_spread(0), 1u);
  // Adding the 2 ms margin to these in plain 64-bit arithmetic would wrap to 1'999 and 999 µs, and
  // a hopeless spread would ask for a single packet.
  EXPECT_EQ(depth_for_spread(UINT64_MAX), 20u);
  EXPECT_EQ(depth_for_spread(UINT64_MAX - 1'000), 20u);
}

TEST(JitterTarget, AddsTheOutputsExtraDepthAndStaysWithinOneToTwenty) {
  JitterBuffer jb = with_delays(repeated(9, 20'000) + std::vector<int64_t>{58'000});  // jitter depth 4
  EXPECT_EQ(jb.target(), 4u);
  // Each call replaces the extra depth rather than adding to it: 4 + 2 gives 6, 4 + 30 is cut to
  // 20, and zero brings back 4.
  jb.set_extra_depth(2);
  EXPECT_EQ(jb.target(), 6u);
  jb.set_extra_depth(30);
  EXPECT_EQ(jb.target(), 20u);
  jb.set_extra_depth(0);
  EXPECT_EQ(jb.target(), 4u);
}

TEST(JitterTarget, RisesWithTheJitterSoTheBufferHoldsMoreBeforePlaying) {
  JitterBuffer jb = with_delays(repeated(10, 20'000));
  ASSERT_EQ(jb.target(), 1u);
  // One packet 38 ms later than the others: playing now waits for four
  // packets instead of one.
  push_packet(jb, 10, false, 58'000);
  EXPECT_EQ(jb.target(), 4u);
  // A higher target does not discard anything: all eleven packets are still stored, as none has
  // been popped.
  EXPECT_EQ(jb.depth(), 11u);
}

TEST(JitterTarget, ADeeperLeastDepthHoldsWhateverTheDelaysMeasure) {
  JitterBuffer jb(30);
  EXPECT_EQ(jb.target(), 30u);
  for (uint32_t seq = 0; seq < 29; ++seq) push_packet(jb, seq, false);
  // Steady delays ask for one packet; the buffer still waits for thirty.
  EXPECT_EQ(jb.jitter_depth(), 30u);
  EXPECT_EQ(describe(jb.pop()), "wait");
  // The thirtieth packet just meets the target. Thirty is not more than target plus two, so
  // nothing is shed and playback starts at packet 0.
  push_packet(jb, 29, false);
  EXPECT_EQ(describe(jb.pop()), "packet 0");
  // The output's extra depth still adds, up to the least depth or twenty,
  // whichever is more; one packet 300 ms late asks for no more than that.
  jb.set_extra_depth(5);
  EXPECT_EQ(jb.target(), 30u);
  push_packet(jb, 30, false, 320'000);
  EXPECT_EQ(jb.target(), 30u);
}

TEST(JitterBufferLimits, NeverHoldsMoreThanAHundredPackets) {
  JitterBuffer jb;
  for (uint32_t seq = 0; seq < 150; ++seq) push_packet(jb, seq, false);
  EXPECT_EQ(jb.depth(), 100u);
  jb.set_extra_depth(19);  // target 20: a pile of 100 is shed one per pop
  // The limit kept the newest hundred, 50 to 149. This pop sheds 50 and plays 51. The fifty
  // dropped while pushing are not counted as skipped, which is why the counter below is 1.
  EXPECT_EQ(describe(jb.pop()), "packet 51");
  EXPECT_EQ(jb.counters().skipped, 1u);
}

TEST(JitterBufferCounters, TakingThemStartsAFreshWindow) {
  JitterBuffer jb;
  push_packet(jb, 1, false);
  push_packet(jb, 1, false);
  (void)jb.pop();
  (void)jb.pop();
  // The duplicate counts as received but is not stored, so the first pop plays 1 and the second
  // conceals 2.
  EXPECT_EQ(jb.take_counters(), counted(2, 1, 1));
  EXPECT_EQ(jb.counters(), Counters{});
  // Only the counters restart. The play position has to survive, or taking statistics in
  // mid-stream would disturb playback; turns 1 and 2 are used up, so 3 is next.
  EXPECT_TRUE(jb.started());
  EXPECT_EQ(jb.next(), 3u);
}

}  // namespace
}  // namespace varnel::audio::jitter
