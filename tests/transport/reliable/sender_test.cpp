// The reliable channel on its own, with injected time: the header, what a
// receiver reports, which messages an acknowledgement releases, when a
// message is resent and when it is given up.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/wrap.h"
#include "transport/reliable/reliable_test_support.h"

namespace varnel::transport::reliable {
namespace {

using core::Bytes;
using core::ByteView;
using testing::pending_seqs;
using testing::sender_from;

// Largest sequence number. The number after it is 1, not 0, since 0 carries no message, so cases
// built near kLast test both the 32-bit wrap and the skipped zero.
constexpr uint32_t kLast = std::numeric_limits<uint32_t>::max();
// Starting well above zero leaves room to step the clock back: kT0 - 900'000 is still 100'000, so
// the unsigned test times do not wrap themselves.
constexpr uint64_t kT0 = 1'000'000;
// Has recorded nothing, so packets built with it carry ack 0 and sack 0. That lets whole payloads
// be compared byte for byte, resends included.
const ReliableReceiver kNoneReceived;

Bytes body(std::initializer_list<uint8_t> bytes) { return Bytes(bytes); }

// Sends `count` one-byte messages at `now`.
void send_many(ReliableSender& sender, size_t count, uint64_t now = kT0) {
  for (size_t i = 0; i < count; ++i) (void)sender.send(body({static_cast<uint8_t>(i)}), now, kNoneReceived);
}

// A payload that does not decode is a non-fatal failure here, and the default Header returned lets
// the caller's own comparison still run and report.
Header header_of(const Bytes& payload) {
  auto h = Header::decode(payload);
  EXPECT_TRUE(h) << h.error();
  return h.value_or(Header{});
}

// ---------------------------------------------------------------- header

TEST(ReliableHeader, HasTheDocumentedLayout) {
  Bytes out;
  Header{.seq = 0x04030201, .ack = 0x08070605, .sack = 0x100F0E0D0C0B0A09}.encode(out);
  // The expected bytes count upward, so a swapped field or a wrong byte order shows at once:
  // channel 3, flags 0, then seq in bytes 2 to 5, ack in 6 to 9 and sack in 10 to 17, lowest byte
  // first.
  EXPECT_EQ(out, body({3, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}));
  auto back = Header::decode(out);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, (Header{.seq = 0x04030201, .ack = 0x08070605, .sack = 0x100F0E0D0C0B0A09}));
}

TEST(ReliableHeader, DecodingNeedsEighteenBytesOfChannelThree) {
  Bytes payload(18, 0);
  payload[0] = 3;
  // The channel byte is right and one byte is missing, so the length alone must refuse it. The
  // empty view after it checks that a missing first byte is reported as too short as well.
  EXPECT_EQ(Header::decode(ByteView(payload).first(17)).error(), proto::wire::WireError::short_of(18, 17));
  EXPECT_EQ(Header::decode({}).error(), proto::wire::WireError::short_of(18, 0));
  payload[0] = 4;
  EXPECT_EQ(Header::decode(payload).error(), proto::wire::WireError::invalid("channel", 4));
  // Any channel-3 payload of 18 bytes or more counts, whatever its flags
  // and whatever follows.
  payload[0] = 3;
  payload[1] = 0xFF;
  payload.push_back(0xEE);
  auto h = Header::decode(payload);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->flags, 0xFF);
}

// ---------------------------------------------------------------- receiver

struct ReceiverCase {
  std::string name;
  uint32_t start = 0;  // the receiver's cumulative at the outset
  // In arrival order. Each must be new to the receiver, because the test expects record() to
  // accept it, even a number too far ahead to be reported.
  std::vector<uint32_t> arrivals;
  uint32_t cumulative = 0;
  // Bit i stands for cumulative + 1 + i. With cumulative 1 and 3 and 5 held, bits 1 and 3 are set,
  // which gives 0b1010.
  uint64_t sack = 0;
};

// GoogleTest finds this by argument lookup and prints the case's name in place of the raw bytes of
// the struct.
void PrintTo(const ReceiverCase& c, std::ostream* os) { *os << c.name; }

class ReceiverReports : public ::testing::TestWithParam<ReceiverCase> {};

TEST_P(ReceiverReports, WhatArrived) {
  const ReceiverCase& c = GetParam();
  ReliableReceiver receiver(c.start);
  for (uint32_t seq : c.arrivals) EXPECT_TRUE(receiver.record(seq)) << seq;
  auto [cumulative, sack] = receiver.ack();
  EXPECT_EQ(cumulative, c.cumulative);
  EXPECT_EQ(sack, c.sack) << std::hex << "0x" << sack << " instead of 0x" << c.sack;
}

// In GapFilledLate, 2 closes the gap and cumulative jumps from 1 to 3, so 5 moves from bit 3 to
// bit 1. Over the wrap the bits still count plainly: after kLast, bit 0 is 0, bit 1 is 1 and bit 2
// is 2.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverReports,
    ::testing::Values(ReceiverCase{"Nothing", 0, {}, 0, 0},
                      ReceiverCase{"InOrder", 0, {1, 2, 3}, 3, 0},
                      ReceiverCase{"WithGaps", 0, {1, 3, 5}, 1, 0b1010},
                      ReceiverCase{"GapFilledLate", 0, {1, 3, 5, 2}, 3, 0b10},
                      ReceiverCase{"FirstMissing", 0, {2, 3}, 0, 0b110},
                      ReceiverCase{"SixtyFourAheadIsTheLastBit", 0, {64}, 0, uint64_t{1} << 63},
                      ReceiverCase{"SixtyFiveAheadIsNotReported", 0, {65}, 0, 0},
                      ReceiverCase{"BeforeTheWrap", kLast - 2, {kLast}, kLast - 2, 0b10},
                      // 0 carries no message: bit 0 names it and stays clear.
                      ReceiverCase{"OverTheWrapWithAGap", kLast - 1, {kLast, 2}, kLast, 0b100},
                      ReceiverCase{"ThroughTheWrap", kLast - 2, {kLast - 1, kLast, 1, 2}, 2, 0}),
    [](const auto& info) { return info.param.name; });

TEST(ReliableReceiver, TakesEachNumberOnceAndNeverZero) {
  ReliableReceiver receiver;
  EXPECT_FALSE(receiver.record(0));
  EXPECT_TRUE(receiver.record(1));
  EXPECT_TRUE(receiver.record(3));
  EXPECT_FALSE(receiver.record(1)) << "at or before cumulative";
  EXPECT_FALSE(receiver.record(3)) << "already held above cumulative";
  EXPECT_EQ(receiver.out_of_order(), 1u);
  // Filling the gap at 2 also absorbs the held 3, so cumulative goes from 1 straight to 3 and
  // nothing is left out of order.
  EXPECT_TRUE(receiver.record(2));
  EXPECT_EQ(receiver.out_of_order(), 0u);
  EXPECT_EQ(receiver.cumulative(), 3u);
  // Half the number space away reads as the past.
  EXPECT_FALSE(receiver.record(3 + (uint32_t{1} << 31)));
}

// ---------------------------------------------------------------- acknowledgements

struct AckCase {
  std::string name;
  uint32_t first = 1;  // numbers of the pending messages: first, first + 1, ... (skipping 0)
  size_t count = 0;
  uint32_t ack = 0;
  uint64_t sack = 0;
  std::vector<uint32_t> left;  // still pending afterwards, oldest first
};

void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

class AcknowledgementRule : public ::testing::TestWithParam<AckCase> {};

TEST_P(AcknowledgementRule, ReleasesExactlyTheAcknowledged) {
  const AckCase& c = GetParam();
  ReliableSender sender = sender_from(c.first);
  // With first = kLast - 1 and count 5 the pending numbers are kLast - 1, kLast, 1, 2, 3.
  send_many(sender, c.count);
  sender.on_ack(c.ack, c.sack);
  EXPECT_EQ(pending_seqs(sender), c.left);
  EXPECT_EQ(sender.dropped(), 0u) << "an acknowledgement is not a give-up";
}

// The distance at which ahead turns into behind. Seen from ack 5 + kHalf, number 5 is exactly 2^31
// ahead and counts as already covered; one step further and it is 2^31 - 1 ahead, so it stays
// pending.
constexpr uint32_t kHalf = uint32_t{1} << 31;

// Bit i of sack names ack + 1 + i. With ack 100, bit 59 is 160 and bit 63 is 164, so 165 can never
// be named. In SackAcrossTheWrap bit 0 is kLast and bit 3 is 2, because the unused 0 still takes
// up bit 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, AcknowledgementRule,
    ::testing::Values(
        AckCase{"Cumulative", 1, 5, 3, 0, {4, 5}},
        AckCase{"NothingYet", 1, 3, 0, 0, {1, 2, 3}},
        // ack 10 with sack 0b101: 10 and all before it, 11 and 13, not 12.
        AckCase{"SackBits", 8, 9, 10, 0b101, {12, 14, 15, 16}},
        AckCase{"LastSackBitIsSixtyFourAhead", 160, 6, 100, (uint64_t{1} << 63) | (uint64_t{1} << 59),
                {161, 162, 163, 165}},
        AckCase{"NothingBeyondSixtyFourAhead", 160, 11, 100, ~uint64_t{0}, {165, 166, 167, 168, 169, 170}},
        AckCase{"AckAheadOfEverything", 5, 5, 1000, 0, {}},
        AckCase{"AtTheWrap", kLast - 1, 5, kLast, 0b10, {2, 3}},
        AckCase{"AfterTheWrap", kLast - 1, 5, 1, 0, {2, 3}},
        AckCase{"SackAcrossTheWrap", kLast - 1, 5, kLast - 1, 0b1001, {1, 3}},
        AckCase{"HalfTheSpaceAheadCountsAsBefore", 5, 1, 5 + kHalf, 0, {}},
        AckCase{"JustUnderHalfBehindCountsAsAhead", 5, 1, 5 + kHalf + 1, 0, {5}}),
    [](const auto& info) { return info.param.name; });

// What a receiver reports, a sender reads the same way: whatever arrived,
// across the wrap, is released, except numbers more than 64 past the
// cumulative point, which the bitmap cannot carry.
TEST(ReliableAcknowledgement, ReceiverAndSenderAgree) {
  std::mt19937_64 rng(1106);
  for (int round = 0; round < 300; ++round) {
    // One of the last 80 numbers. The 64 messages cross the wrap when first is at least kLast -
    // 62; the remaining starts keep some rounds short of it.
    const uint32_t first = kLast - static_cast<uint32_t>(rng() % 80);
    ReliableSender sender = sender_from(first);
    ReliableReceiver receiver(first == 1 ? 0 : first - 1);
    // Exactly a full window: one more message would push out the oldest and leave the sender with
    // a drop.
    send_many(sender, ReliableSender::kMaxPending);
    std::set<uint32_t> arrived;
    for (uint32_t seq : pending_seqs(sender)) {
      // About one message in three is lost before it reaches the receiver, and a lost one is not
      // recorded on either side of the comparison.
      if (rng() % 3 != 0 && receiver.record(seq)) arrived.insert(seq);
    }
    std::vector<uint32_t> expected;
    const uint32_t cumulative = receiver.cumulative();
    // The expectation is built before on_ack runs, since that call shrinks the same pending list.
    for (uint32_t seq : pending_seqs(sender)) {
      // The skipped 0 makes 65 possible. With first = kLast - 9 lost, cumulative stays at kLast -
      // 10 and the 64th message is number 54, which is 65 steps on, so it stays pending even if it
      // arrived.
      const bool reported = arrived.contains(seq) && core::forward_diff(seq, cumulative) <= 64;
      const bool covered = !core::ahead_of(seq, cumulative);
      if (!reported && !covered) expected.push_back(seq);
    }
    auto [ack, sack] = receiver.ack();
    sender.on_ack(ack, sack);
    ASSERT_EQ(pending_seqs(sender), expected) << "round " << round << ", first " << first;
  }
}

// ---------------------------------------------------------------- sending

TEST(ReliableSender, NumbersFromOneAndSendsTheClientsEmptyAcknowledgement) {
  ReliableSender sender;
  Bytes first = sender.send(body({0xAA, 0xBB}), kT0, kNoneReceived);
  EXPECT_EQ(first, body({3, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xAA, 0xBB}));
  // An empty body is still a message: it takes number 2 and gives a packet of the bare header.
  Bytes second = sender.send({}, kT0, kNoneReceived);
  EXPECT_EQ(header_of(second), (Header{.seq = 2, .ack = 0, .sack = 0}));
  EXPECT_EQ(second.size(), Header::kSize);
  EXPECT_EQ(sender.next_seq(), 3u);
}

TEST(ReliableSender, PacketCarriesTheReceiversAcknowledgement) {
  ReliableReceiver receiver;
  ASSERT_TRUE(receiver.record(1));
  ASSERT_TRUE(receiver.record(3));
  // packet() needs no sender: number and body are passed in, and the acknowledgement is read from
  // the receiver, here 1 with 3 held above it as bit 1.
  Bytes p = ReliableSender::packet(3, 77, body({9}), receiver);
  EXPECT_EQ(header_of(p), (Header{.seq = 77, .ack = 1, .sack = 0b10}));
  EXPECT_EQ(p.back(), 9);
}

TEST(ReliableSender, SkipsZeroAtTheWrap) {
  ReliableSender sender = sender_from(kLast);
  EXPECT_EQ(header_of(sender.send(body({1}), kT0, kNoneReceived)).seq, kLast);
  EXPECT_EQ(sender.next_seq(), 1u);
  EXPECT_EQ(header_of(sender.send(body({2}), kT0, kNoneReceived)).seq, 1u);
}

TEST(ReliableSender, TheSixtyFifthMessagePushesOutTheOldest) {
  ReliableSender sender;
  send_many(sender, 64);
  EXPECT_EQ(sender.dropped(), 0u);
  // A full window does not refuse the new message. Number 1 makes room for 65 and is counted as
  // dropped, so 2 to 65 remain.
  send_many(sender, 1);
  EXPECT_EQ(sender.dropped(), 1u);
  ASSERT_EQ(sender.pending().size(), 64u);
  EXPECT_EQ(sender.pending().front().seq, 2u);
  EXPECT_EQ(sender.pending().back().seq, 65u);
}

// ---------------------------------------------------------------- resending

struct TimeoutCase {
  uint64_t rtt;
  uint64_t timeout;
};

class ResendTimeout : public ::testing::TestWithParam<TimeoutCase> {};

TEST_P(ResendTimeout, IsFiveQuartersOfTheRoundTripAndAtLeastFiveMilliseconds) {
  EXPECT_EQ(ReliableSender::resend_timeout(GetParam().rtt), GetParam().timeout) << "rtt " << GetParam().rtt;
}

constexpr uint64_t kMax64 = std::numeric_limits<uint64_t>::max();

// The quarter is rounded down: 4'003 gives 5'003, and 4'004 gives 5'005. At 2^62 the result must
// be exact although five times that value overflows 64 bits, and the largest value stays at the
// maximum instead of wrapping to a short timeout.
INSTANTIATE_TEST_SUITE_P(Table, ResendTimeout,
                         ::testing::Values(TimeoutCase{0, 5'000}, TimeoutCase{2'000, 5'000}, TimeoutCase{4'000, 5'000},
                                           TimeoutCase{4'003, 5'003}, TimeoutCase{4'004, 5'005},
                                           TimeoutCase{40'000, 50'000},
                                           TimeoutCase{uint64_t{1} << 62, (uint64_t{1} << 62) + (uint64_t{1} << 60)},
                                           TimeoutCase{kMax64, kMax64}));

// A sender with one message sent at kT0, polled at chosen instants.
class Resending : public ::testing::Test {
 protected:
  // With the default rtt of 0 the timeout is its 5'000 µs minimum.
  std::vector<Bytes> poll_at(uint64_t t, uint64_t rtt = 0) { return sender.poll(t, rtt, kNoneReceived); }

  ReliableSender sender{ReliableSender::kSessionMaxAgeUs};
};

TEST_F(Resending, WaitsForTheTimeoutAndResendsTheSamePayload) {
  Bytes sent = sender.send(body({7, 8}), kT0, kNoneReceived);
  EXPECT_TRUE(poll_at(kT0 + 4'999).empty());
  auto due = poll_at(kT0 + 5'000);
  ASSERT_EQ(due.size(), 1u);
  // Equality holds because the resend keeps its number and the same empty receiver supplies the
  // acknowledgement.
  EXPECT_EQ(due[0], sent);
  EXPECT_EQ(sender.resent(), 1u);
  // The timer restarts from the resend.
  EXPECT_TRUE(poll_at(kT0 + 9'999).empty());
  EXPECT_EQ(poll_at(kT0 + 10'000).size(), 1u);
  EXPECT_EQ(sender.resent(), 2u);
}

TEST_F(Resending, FollowsTheRoundTrip) {
  (void)sender.send(body({1}), kT0, kNoneReceived);
  EXPECT_TRUE(poll_at(kT0 + 49'999, 40'000).empty());
  EXPECT_EQ(poll_at(kT0 + 50'000, 40'000).size(), 1u);
}

TEST_F(Resending, ResendsOnlyWhatIsDueOldestFirst) {
  (void)sender.send(body({1}), kT0, kNoneReceived);
  (void)sender.send(body({2}), kT0 + 3'000, kNoneReceived);
  (void)sender.send(body({3}), kT0 + 1'000, kNoneReceived);
  // The ages are now 6'000, 3'000 and 5'000 µs, so 1 and 3 are due and 2 is not. Poll has to look
  // past a message that is not due yet, because send times need not follow the numbers.
  auto due = poll_at(kT0 + 6'000);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(header_of(due[0]).seq, 1u);
  EXPECT_EQ(header_of(due[1]).seq, 3u);
}

TEST_F(Resending, GivesUpJustAfterHalfASecondWhateverTheResends) {
  (void)sender.send(body({1}), kT0, kNoneReceived);
  uint64_t t = kT0;
  // Polls at 5'000, 10'000 and so on up to 500'000 µs after the send, which makes 100 polls with
  // one resend at each.
  for (; t + 5'000 <= kT0 + 500'000; t += 5'000) (void)poll_at(t + 5'000);
  EXPECT_EQ(sender.resent(), 100u);
  EXPECT_EQ(sender.pending().size(), 1u) << "500,000 µs old is not yet too old";
  EXPECT_EQ(sender.dropped(), 0u);

  // Age counts from the first send, not the last resend, which was 1 µs ago. The message is
  // dropped without a final copy.
  EXPECT_TRUE(poll_at(kT0 + 500'001).empty());
  EXPECT_TRUE(sender.pending().empty());
  EXPECT_EQ(sender.dropped(), 1u);
  for (uint64_t later = kT0 + 510'000; later < kT0 + 2'000'000; later += 100'000) EXPECT_TRUE(poll_at(later).empty());
  EXPECT_EQ(sender.resent(), 100u) << "never resent once given up";
}

TEST_F(Resending, GivingUpKeepsTheOthersInOrder) {
  (void)sender.send(body({1}), kT0, kNoneReceived);
  (void)sender.send(body({2}), kT0 + 300'000, kNoneReceived);
  (void)sender.send(body({3}), kT0 + 400'000, kNoneReceived);
  // The ages are 500'001, 200'001 and 100'001 µs: the first is given up, and the other two are
  // past the timeout and resent in the same poll.
  auto due = poll_at(kT0 + 500'001);
  EXPECT_EQ(sender.dropped(), 1u);
  EXPECT_EQ(pending_seqs(sender), (std::vector<uint32_t>{2, 3}));
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(header_of(due[0]).seq, 2u);
}

TEST_F(Resending, AClockThatWentBackwardsNeitherResendsNorGivesUp) {
  (void)sender.send(body({1}), kT0, kNoneReceived);
  // The poll time lies before the send time. Plain unsigned subtraction would give a huge age and
  // drop the message at once.
  EXPECT_TRUE(poll_at(kT0 - 900'000).empty());
  EXPECT_EQ(sender.pending().size(), 1u);
  EXPECT_EQ(sender.dropped(), 0u);
  EXPECT_EQ(sender.resent(), 0u);
}

TEST(ReliableSender, WithoutMaxAgeKeepsResendingUntilAcknowledged) {
  ReliableSender sender;
  (void)sender.send(body({1}), kT0, kNoneReceived);
  // Many timeouts fit into these 60 seconds, yet one poll gives one copy of the message, not one
  // per missed timeout.
  EXPECT_EQ(sender.poll(kT0 + 60'000'000, 0, kNoneReceived).size(), 1u);
  EXPECT_EQ(sender.dropped(), 0u);
  sender.on_ack(1, 0);
  EXPECT_TRUE(sender.pending().empty());
  EXPECT_TRUE(sender.poll(kT0 + 120'000'000, 0, kNoneReceived).empty());
}

}  // namespace
}  // namespace varnel::transport::reliable
