// Congestion feedback: how arrivals gather into windows, the bytes a window
// becomes, which gaps are settled enough to report, and what the test host
// reads back from the windows a client sends it.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "support/hex.h"
#include "peer/feedback_host.h"
#include "peer/session_client.h"
#include "peer/test_host.h"
#include "transport/feedback.h"
#include "transport/feedback/printers.h"

namespace varnel::transport::feedback {
namespace {

using namespace std::chrono_literals;
using Arrivals = std::vector<std::optional<uint64_t>>;

// Marks an empty slot. It is distinct from an arrival at time 0, which is a real value and is used
// as one in the gap cases below.
constexpr std::nullopt_t kLost = std::nullopt;

using test_support::hex;

std::string hex_of(const core::Bytes& bytes) { return test_support::to_hex(bytes); }

// `size` slots, received only where `received` says (slot index → time).
Arrivals slots(size_t size, const std::map<size_t, uint64_t>& received) {
  // Sized construction leaves the slots empty, so what `received` doesn't name stays a gap. An
  // index must be below `size`, because the subscript isn't checked.
  Arrivals out(size);
  for (const auto& [index, at] : received) out[index] = at;
  return out;
}

// ---- encoding ------------------------------------------------------------------

TEST(FeedbackEncoding, WritesArrivalsAsDeltasFromTheFirstAndLossesAsZeros) {
  // After the first arrival a delta runs from the previous received packet, with losses skipped.
  // The last entry is 2,600 − 1,500 = 1,100 µs, written 4c0400, not the 1,600 µs since the
  // reference.
  const CongestionFeedback window{.arrivals = {1'000, 1'500, kLost, 2'600}, .base = 100};
  core::Bytes out = {0xAA, 0xBB};  // cleared first
  window.encode(out);
  // Layout, little-endian: two kind bytes, a 16-bit entry count, the 64-bit base, the 64-bit
  // reference time, then four bytes an entry: a received flag and a signed 24-bit delta. The first
  // arrival is itself the reference, so its delta is 0.
  EXPECT_EQ(hex_of(out), hex_of(hex("06 01 0400 6400000000000000 e803000000000000"
                                    " 01000000 01f40100 00000000 014c0400")));
}

TEST(FeedbackEncoding, AWindowWithoutArrivalsHasReferenceZero) {
  const CongestionFeedback window{.arrivals = {kLost, kLost}, .base = 7};
  core::Bytes out;
  window.encode(out);
  // The entries are still written when nothing arrived: the count is 2 and both slots are zeros,
  // so the host learns that 7 and 8 are missing.
  EXPECT_EQ(hex_of(out), hex_of(hex("06 01 0200 0700000000000000 0000000000000000 00000000 00000000")));
}

TEST(FeedbackEncoding, AnEarlierArrivalOfALaterPacketIsANegativeDelta) {
  const CongestionFeedback window{.arrivals = {5'000, 4'999, 3'000}, .base = 0};
  core::Bytes out;
  window.encode(out);
  // Negative deltas are 24-bit two's complement: 4,999 − 5,000 = −1 gives ffffff, and 3,000 −
  // 4,999 = −1,999 is 0xFFF831, written 31f8ff.
  EXPECT_EQ(hex_of(out), hex_of(hex("06 01 0300 0000000000000000 8813000000000000 01000000 01ffffff 0131f8ff")));
}

TEST(FeedbackEncoding, ClampsLongDeltasAndMeasuresTheNextFromTheClampedTime) {
  // 10 s after the reference is written as 8,388,607 µs; the next packet,
  // 10,000 µs after that clamped time, as 10,000 (and not as the 1.6 s it
  // lies before the real arrival before it); the last, 8.4 s back, is
  // clamped to −8,388,607.
  const CongestionFeedback window{.arrivals = {1'000, 10'001'000, 8'399'607, 1'000}, .base = 0};
  core::Bytes out;
  window.encode(out);
  // The clamped time is 1,000 + 8,388,607 = 8,389,607, and 8,399,607 lies 10,000 (0x2710) after
  // it. The clamp is symmetric: 010080 reads 0x800001, which is −8,388,607, one above the lowest
  // value 24 bits can hold.
  EXPECT_EQ(hex_of(out), hex_of(hex("06 01 0400 0000000000000000 e803000000000000"
                                    " 01000000 01ffff7f 01102700 01010080")));
}

TEST(FeedbackEncoding, WritesAtMost256Entries) {
  // The parentheses matter: this is 300 slots holding 42, whereas braces would make a list of the
  // two values 300 and 42.
  const CongestionFeedback window{.arrivals = Arrivals(300, 42), .base = 9};
  core::Bytes out;
  window.encode(out);
  ASSERT_EQ(out.size(), kHeaderSize + 256 * kEntrySize);
  // The count field has to agree with the entries really written, 256, and not with the 300 the
  // window holds.
  EXPECT_EQ(core::load_u16le(out.data() + 2), 256);
}

// ---- gathering arrivals into windows -----------------------------------------------

struct Arrival {
  uint64_t counter;
  uint64_t at;
};

struct RecordCase {
  // Also becomes the gtest parameter name, so it must be unique within the suite and hold just
  // letters, digits and underscores.
  std::string name;
  std::vector<Arrival> arrivals;
  std::vector<CongestionFeedback> closed;  // returned by the records, in order
  uint64_t base;                           // of the open window afterwards
  Arrivals open;
};

// gtest finds this by argument-dependent lookup when it describes a parameter, so a failure names
// the case instead of dumping the struct's bytes.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class FeedbackRecording : public testing::TestWithParam<RecordCase> {};

TEST_P(FeedbackRecording, GathersArrivalsIntoWindows) {
  const RecordCase& c = GetParam();
  // The same windows whether each closed one is kept or given back for the
  // next one to reuse.
  for (bool recycled : {false, true}) {
    SCOPED_TRACE(recycled ? "windows given back" : "windows kept");
    FeedbackBuilder builder;
    std::vector<CongestionFeedback> closed;
    for (const Arrival& a : c.arrivals) {
      // `record` returns a window when this arrival closed the open one; the arrival itself then
      // goes into the new window or, as the cases show, starts it.
      auto window = builder.record(a.counter, a.at);
      if (!window) continue;
      // The copy must come before `recycle`, which is handed the window by move; its contents
      // can't be relied on afterwards.
      closed.push_back(*window);
      if (recycled) builder.recycle(std::move(*window));
    }
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(builder.base(), c.base);
    // Copied into an Arrivals so that the open slots compare with the expected list element by
    // element.
    EXPECT_EQ(Arrivals(builder.slots().begin(), builder.slots().end()), c.open);
  }
}

// Consecutive counters, each arriving at ten times its value. `times_of` yields the matching
// slots, so the two must keep the same factor.
std::vector<Arrival> counters_from(uint64_t first, uint64_t count) {
  std::vector<Arrival> out;
  for (uint64_t c = first; c < first + count; ++c) out.push_back({c, c * 10});
  return out;
}

std::vector<Arrival> then(std::vector<Arrival> list, Arrival more) {
  list.push_back(more);
  return list;
}

Arrivals times_of(uint64_t first, uint64_t count) {
  Arrivals out;
  for (uint64_t c = first; c < first + count; ++c) out.emplace_back(c * 10);
  return out;
}

// The limits, worked out: 5,000 − 904 = 4,096 behind is ignored, 5,000 − 903 = 4,097 restarts.
// Counter 355 takes slot 255, the last of 256. Counter 356 no longer fits from base 100, so the
// next window starts at 104, after the last arrival, and 356 lands in slot 356 − 104 = 252.
// Counter 1,000 wouldn't fit in a window starting at 102 either, so it becomes the base itself.
INSTANTIATE_TEST_SUITE_P(
    Windows, FeedbackRecording,
    testing::Values(
        RecordCase{"TheFirstRecordSetsTheBase", {{7, 5}}, {}, 7, {5}},
        RecordCase{"AGapIsAnEmptySlot", {{100, 1'000}, {101, 1'500}, {103, 2'600}}, {}, 100, {1'000, 1'500, kLost, 2'600}},
        RecordCase{"ADuplicateKeepsTheFirstArrival", {{100, 1'000}, {101, 1'500}, {100, 9'000}}, {}, 100, {1'000, 1'500}},
        RecordCase{"ALatePacketFillsItsGap", {{100, 1'000}, {102, 2'000}, {101, 2'500}}, {}, 100, {1'000, 2'500, 2'000}},
        RecordCase{"TenBehindTheBaseIsIgnored", {{100, 1'000}, {90, 1'100}}, {}, 100, {1'000}},
        RecordCase{"4096BehindIsStillIgnored", {{5'000, 1}, {904, 2}}, {}, 5'000, {1}},
        RecordCase{"4097BehindRestartsTheWindowThere",
                   {{5'000, 1}, {903, 2}},
                   {{.arrivals = {1}, .base = 5'000}},
                   903,
                   {2}},
        RecordCase{"255AheadStillFits", {{100, 1}, {355, 2}}, {}, 100, slots(256, {{0, 1}, {255, 2}})},
        RecordCase{"256AheadClosesTheWindowAndTheNextStartsRightAfterIt",
                   {{100, 1}, {101, 2}, {102, 3}, {103, 4}, {356, 5}},
                   {{.arrivals = {1, 2, 3, 4}, .base = 100}},
                   104,
                   slots(253, {{252, 5}})},
        RecordCase{"FarAheadClosesTheWindowAndStartsAtItsCounter",
                   {{100, 1}, {101, 2}, {1'000, 3}},
                   {{.arrivals = {1, 2}, .base = 100}},
                   1'000,
                   {3}},
        RecordCase{"AFullWindowClosesOnTheNextPacket",
                   then(counters_from(100, 256), {356, 7}),
                   {{.arrivals = times_of(100, 256), .base = 100}},
                   356,
                   {7}}),
    [](const testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

// ---- which gaps are settled ----------------------------------------------------------

struct SettledCase {
  std::string name;
  Arrivals arrivals;
  uint64_t now;
  // How many slots from the front can be reported: the index of the first gap still held, or the
  // window's size if none is.
  size_t settled;
};

void PrintTo(const SettledCase& c, std::ostream* os) { *os << c.name; }

class SettledPrefix : public testing::TestWithParam<SettledCase> {};

TEST_P(SettledPrefix, SplitsAtTheOldestGapStillHeld) {
  EXPECT_EQ(settled_prefix(GetParam().arrivals, GetParam().now), GetParam().settled);
}

// A gap is judged by the nearest arrival after it: 30,020 − 20 = 30,000 µs settles it, 29,999 does
// not. With the clock at 40,000 and that arrival at 50,000, an unsigned difference would wrap to a
// huge age, so this order must count as held. In the run of gaps, slots 1 to 3 settle through the
// arrival in slot 4, and the trailing gap has nothing after it, leaving 5.
INSTANTIATE_TEST_SUITE_P(
    Gaps, SettledPrefix,
    testing::Values(
        SettledCase{"AnEmptyWindow", {}, 1'000'000, 0},
        SettledCase{"EverythingArrived", {10, 20, 30}, 31, 3},
        SettledCase{"AGapWithNothingAfterItIsHeld", {10, 20, kLost, kLost}, 1'000'000, 2},
        SettledCase{"AGapIsSettledWhenThePacketAfterItIs30MillisecondsOld", {10, kLost, 20}, 30'020, 3},
        SettledCase{"OneMicrosecondEarlierItIsHeld", {10, kLost, 20}, 30'019, 1},
        SettledCase{"AClockBeforeThatArrivalHoldsIt", {10, kLost, 50'000}, 40'000, 1},
        SettledCase{"EachGapLooksAtItsNearestArrivalAfterIt", {kLost, 10'000, kLost, 50'000}, 40'000, 2},
        // The packet after the first gap is recent: that gap is held, though
        // a later gap is settled and an older arrival lies further on.
        SettledCase{"TheOldestHeldGapSplits", {kLost, 100'000, kLost, 0}, 120'000, 0},
        SettledCase{"ARunOfGapsSettlesTogether", {1, kLost, kLost, kLost, 2, kLost}, 30'002, 5}),
    [](const testing::TestParamInfo<SettledCase>& info) { return info.param.name; });

TEST(FeedbackFlush, TakesTheSettledFrontAndKeepsWhatIsHeld) {
  FeedbackBuilder builder;
  // The counters span 100 to 105, well within one window, so no record may close it; 101 and 104
  // are left as gaps.
  for (Arrival a : {Arrival{100, 1'000}, {102, 2'000}, {103, 40'000}, {105, 41'000}}) {
    ASSERT_FALSE(builder.record(a.counter, a.at));
  }
  // 101 is settled (102 came 58 ms ago); 104 is held (105 came 19 ms ago).
  auto sent = builder.take_settled(60'000);
  ASSERT_TRUE(sent);
  // The outer parentheses keep the commas of the braced list from splitting the macro's arguments.
  EXPECT_EQ(*sent, (CongestionFeedback{.arrivals = {1'000, kLost, 2'000, 40'000}, .base = 100}));
  // The base moves to the held gap itself, so 104 can still be filled or reported later.
  EXPECT_EQ(builder.base(), 104u);
  EXPECT_EQ(Arrivals(builder.slots().begin(), builder.slots().end()), (Arrivals{kLost, 41'000}));

  builder.recycle(std::move(*sent));
  // 105 arrived at 41,000, so its age is 29,999 µs, one short of settling 104. With that gap in
  // front there is nothing to take, and both slots must stay.
  EXPECT_FALSE(builder.take_settled(70'999)) << "nothing at the front is settled yet";
  EXPECT_EQ(builder.slots().size(), 2u);

  // 104 was only late.
  ASSERT_FALSE(builder.record(104, 61'000));
  sent = builder.take_settled(61'000);
  ASSERT_TRUE(sent);
  // Slots follow the counters and not the times, so the late 104 comes before 105 although it
  // arrived 20,000 µs after it.
  EXPECT_EQ(*sent, (CongestionFeedback{.arrivals = {61'000, 41'000}, .base = 104}));
  EXPECT_EQ(builder.base(), 106u);
  EXPECT_TRUE(builder.slots().empty());
  EXPECT_FALSE(builder.take_settled(1'000'000)) << "an empty window sends nothing";

  ASSERT_FALSE(builder.record(107, 62'000));
  // Since the base is kept over an empty window, the missing 106 becomes a gap; starting at 107
  // instead would hide that loss.
  EXPECT_EQ(builder.base(), 106u) << "the window goes on where the flush left it";
  EXPECT_EQ(Arrivals(builder.slots().begin(), builder.slots().end()), (Arrivals{kLost, 62'000}));
}

TEST(FeedbackFlush, AnEmptiedWindowStartsAgainAtAPacketFarFromIt) {
  FeedbackBuilder builder;
  ASSERT_FALSE(builder.record(100, 1));
  ASSERT_TRUE(builder.take_settled(2));
  // The flush left the base at 101, so 90 is 11 behind and falls under the same rule as in a
  // window with arrivals.
  EXPECT_FALSE(builder.record(90, 3)) << "a straggler just behind is ignored";
  // 1,000 is 899 ahead of 101 and doesn't fit. The window moves there, but having no slots it
  // isn't returned as a closed one.
  EXPECT_FALSE(builder.record(1'000, 4)) << "nothing left to close";
  EXPECT_EQ(builder.base(), 1'000u);
  EXPECT_FALSE(builder.record(10, 5));
  EXPECT_EQ(builder.base(), 1'000u);
}

// ---- what the host reads -------------------------------------------------------------

class FeedbackToHost : public testing::Test {
 protected:
  void SetUp() override {
    auto started = peer::TestHost::start();
    ASSERT_TRUE(started) << started.error().one_line();
    host_ = std::move(*started);
    // The reader is attached before the client connects, so no payload can reach the host while
    // nobody is listening.
    reader_ = peer::FeedbackHost::attach(*host_);
    auto client = peer::SessionClient::connect(*host_);
    ASSERT_TRUE(client) << client.error().one_line();
    client_.emplace(std::move(*client));
  }

  // A failed ASSERT returns from this helper and not from the test, which then goes on to its
  // reads.
  void send(const CongestionFeedback& window) {
    core::Bytes payload;
    window.encode(payload);
    auto sent = client_->send(payload);
    ASSERT_TRUE(sent) << sent.error().one_line();
  }

  // ASSERT can't be used in a function that returns a value, so a failure is recorded and an empty
  // window returned. The 20 s limit keeps a lost payload from hanging the test.
  CongestionFeedback host_read() {
    auto got = reader_->received().recv_timeout(20s);
    EXPECT_TRUE(got) << "the host read nothing (" << reader_->unreadable() << " unreadable)";
    if (!got) return {};
    EXPECT_TRUE(std::holds_alternative<CongestionFeedback>(*got)) << "the host read a NACK";
    return std::holds_alternative<CongestionFeedback>(*got) ? std::get<CongestionFeedback>(*got) : CongestionFeedback{};
  }

  // Members are destroyed in reverse order: the client goes first, then the reader, and the host
  // they were made from last.
  std::unique_ptr<peer::TestHost> host_;
  std::shared_ptr<peer::FeedbackHost> reader_;
  std::optional<peer::SessionClient> client_;
};

TEST_F(FeedbackToHost, TheHostReadsBackEveryWindowWithGapsDuplicatesAndClampedDeltas) {
  FeedbackBuilder builder;
  std::vector<CongestionFeedback> sent;
  const std::vector<Arrival> arrivals = {
      {1, 1'000},       {2, 1'400},
      // 3 never comes.
      {4, 1'900},       {4, 2'500},   // a duplicate
      {5, 1'800},                     // read before 4: a negative delta
      {6, 20'001'800},                // 20 s later: clamped
      {7, 8'400'000},                 // measured from the clamped time
      {300, 30'000'000},              // too far ahead: closes the window
      {301, 30'000'500}, {303, 30'001'000},
  };
  for (const Arrival& a : arrivals) {
    if (auto window = builder.record(a.counter, a.at)) sent.push_back(std::move(*window));
  }
  // 303 arrived at 30,001,000 and is exactly 30,000 µs old here, so the gap at 302 is settled and
  // the whole window leaves.
  if (auto window = builder.take_settled(30'031'000)) sent.push_back(std::move(*window));
  ASSERT_EQ(sent.size(), 2u);
  for (const CongestionFeedback& window : sent) send(window);

  // The host rebuilds times by adding up deltas. Packet 6 comes out at 1,800 + 8,388,607 =
  // 8,390,407 instead of its real time, yet 7 is exact, because its delta, 9,593, was taken from
  // that same clamped time.
  EXPECT_EQ(host_read(), (CongestionFeedback{
                             .arrivals = {1'000, 1'400, kLost, 1'900, 1'800, 1'800 + 8'388'607, 8'400'000},
                             .base = 1}));
  EXPECT_EQ(host_read(), (CongestionFeedback{.arrivals = {30'000'000, 30'000'500, kLost, 30'001'000}, .base = 300}));
  EXPECT_EQ(reader_->unreadable(), 0u);
}

}  // namespace
}  // namespace varnel::transport::feedback
