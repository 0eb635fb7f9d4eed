// Whatever arrives on channel 3: random and mutated payloads through the
// header decoder, into a sender's acknowledgement handling, a receiver and
// the test host's inbox. Nothing may crash (the sanitizer build watches),
// and the bookkeeping must stay consistent.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "core/wrap.h"
#include "peer/reliable_host.h"
#include "transport/reliable/reliable_test_support.h"

namespace varnel::transport::reliable {
namespace {

using core::Bytes;
using testing::pending_seqs;

// A well-formed message, then the same with bytes flipped, cut or added; or
// plain noise, sometimes starting with the channel byte.
Bytes some_payload(std::mt19937_64& rng) {
  Bytes p;
  if (rng() % 3 == 0) {
    p.resize(rng() % 40);
    for (uint8_t& b : p) b = static_cast<uint8_t>(rng());
    if (!p.empty() && rng() % 2) p[0] = kChannel;
    return p;
  }
  Header{.seq = static_cast<uint32_t>(rng() % 200), .ack = static_cast<uint32_t>(rng()), .sack = rng()}.encode(p);
  for (const auto& e : testing::random_events(rng, rng() % 6)) e.encode(p);
  switch (rng() % 4) {
    case 0: break;
    case 1: p.resize(rng() % (p.size() + 1)); break;
    case 2: p.push_back(static_cast<uint8_t>(rng())); break;
    default:
      for (int i = 1 + static_cast<int>(rng() % 4); i > 0; --i) {
        p[rng() % p.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
      }
  }
  return p;
}

// Whether `part` is `whole` with some elements taken out, order kept.
bool is_subsequence(const std::vector<uint32_t>& part, const std::vector<uint32_t>& whole) {
  size_t i = 0;
  for (uint32_t x : whole)
    if (i < part.size() && part[i] == x) ++i;
  return i == part.size();
}

TEST(ReliableRobustness, RandomAndMutatedPayloads) {
  std::mt19937_64 rng(0x106);
  ReliableSender sender;
  ReliableReceiver receiver;
  peer::ReliableInbox inbox;
  const ReliableReceiver none;

  for (int round = 0; round < 20'000; ++round) {
    Bytes payload = some_payload(rng);

    auto header = Header::decode(payload);
    ASSERT_EQ(header.has_value(), payload.size() >= Header::kSize && payload[0] == kChannel);
    if (header) {
      Bytes again;
      header->encode(again);
      ASSERT_TRUE(std::equal(again.begin(), again.end(), payload.begin())) << "round " << round;

      // As the network loop does with any header from the host.
      if (sender.pending().size() < 8) {
        for (int i = 0; i < 8; ++i) (void)sender.send(Bytes{1, 2}, 0, none);
      }
      const auto before = pending_seqs(sender);
      const uint64_t dropped = sender.dropped();
      sender.on_ack(header->ack, header->sack);
      ASSERT_TRUE(is_subsequence(pending_seqs(sender), before));
      ASSERT_EQ(sender.dropped(), dropped);

      const uint32_t cumulative = receiver.cumulative();
      const bool first = receiver.record(header->seq);
      ASSERT_FALSE(receiver.record(header->seq)) << "a number is taken once";
      ASSERT_FALSE(core::ahead_of(cumulative, receiver.cumulative())) << "cumulative never goes back";
      if (first) {
        ASSERT_NE(header->seq, 0u);
      }
    }

    (void)inbox.take(payload);
    const auto& s = inbox.stats();
    ASSERT_EQ(s.arrivals, s.malformed + s.script_dropped + s.duplicates + inbox.messages().size());
  }
  // The noise did reach every branch.
  EXPECT_GT(inbox.stats().malformed, 0u);
  EXPECT_GT(inbox.stats().duplicates, 0u);
  EXPECT_GT(inbox.stats().unreadable, 0u);
  EXPECT_GT(inbox.messages().size(), inbox.stats().unreadable);
  auto ack = Header::decode(inbox.ack_payload());
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->ack, inbox.receiver().cumulative());
}

}  // namespace
}  // namespace varnel::transport::reliable
