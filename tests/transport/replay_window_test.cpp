// The replay window of one receive key: which counters it takes, which it
// refuses as replayed or too old, and where `top` ends up, over its edges.
#include <cctype>
#include <cstdint>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "transport/crypto.h"
#include "transport/sealing_test_support.h"

namespace varnel::transport::crypto {
namespace {

using testing::key_of;
using testing::seal_by_hand;

constexpr uint64_t kConn = 0x1122334455667788;
constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

enum Expect { Accepted, Refused };

struct Step {
  uint64_t counter;
  Expect expect;
  // One past the highest counter accepted so far: after 5 it is 6. A refused step repeats the
  // earlier value.
  uint64_t top_after;
};

struct Case {
  const char* name;
  std::vector<Step> steps;
};

// A counter is in reach while top minus counter is at most 16'384: with top 20'000, 3'616 is taken
// and 3'615 is too old. Counters 16'384 apart share a slot, so 16'484 falls where 100 was. The
// largest u64 is refused because top, one past it, could not be represented.
const Case kCases[] = {
    {"out of order inside the window, then a replay",
     {{5, Accepted, 6}, {3, Accepted, 6}, {4, Accepted, 6}, {3, Refused, 6}, {5, Refused, 6}}},
    {"first counter far ahead: 16,385 below top is too old, 16,384 below is inside",
     {{19'999, Accepted, 20'000}, {3'615, Refused, 20'000}, {3'616, Accepted, 20'000}, {3'616, Refused, 20'000}}},
    {"a large jump clears the whole window",
     {{9, Accepted, 10},
      {100'000, Accepted, 100'001},
      {9, Refused, 100'001},
      {100'001 - 16'384, Accepted, 100'001},
      {100'001 - 16'385, Refused, 100'001},
      {99'999, Accepted, 100'001}}},
    {"exactly 16,384 below top is the oldest counter still taken",
     {{16'384, Accepted, 16'385}, {1, Accepted, 16'385}, {0, Refused, 16'385}, {1, Refused, 16'385}}},
    {"a counter and the one 16,384 later share a slot",
     {{0, Accepted, 1}, {16'384, Accepted, 16'385}, {0, Refused, 16'385}, {16'384, Refused, 16'385}}},
    {"moving top by 16,383 keeps the oldest counter's bit",
     {{1, Accepted, 2}, {16'384, Accepted, 16'385}, {1, Refused, 16'385}, {2, Accepted, 16'385}}},
    {"slots left from a lap ago are cleared as top moves over them",
     {{100, Accepted, 101},
      {16'000, Accepted, 16'001},
      {16'484, Accepted, 16'485},
      {100, Refused, 16'485},
      {101, Accepted, 16'485},
      {16'484, Refused, 16'485},
      {16'200, Accepted, 16'485}}},
    {"in-order counters across a word of the window",
     {{0, Accepted, 1},
      {1, Accepted, 2},
      {63, Accepted, 64},
      {64, Accepted, 65},
      {65, Accepted, 66},
      {64, Refused, 66}}},
    {"counters as large as a u64 allows",
     {{kMax - 1, Accepted, kMax}, {kMax - 1, Refused, kMax}, {kMax - 16'384, Accepted, kMax}, {kMax, Refused, kMax}}},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class ReplayWindow : public ::testing::TestWithParam<Case> {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so the tests may use recv_ without
  // checking it.
  void SetUp() override {
    auto k = RecvKey::create(key_);
    ASSERT_TRUE(k);
    recv_.emplace(std::move(*k));
  }

  // Seals a datagram for `counter` and hands it to the receive key.
  std::expected<void, OpenCode> receive(uint64_t counter) {
    // Sealed with the matching key, so the datagram is authentic and a refusal can come from the
    // window alone.
    core::Bytes d = seal_by_hand(key_, kConn, 0, counter, payload_);
    return recv_->open(counter, d);
  }

  core::Key32 key_ = key_of(0x5a);
  core::Bytes payload_{4, 1, 2, 3};
  std::optional<RecvKey> recv_;
};

TEST_P(ReplayWindow, TakesAndRefusesCountersAsTheTableSays) {
  for (const Step& step : GetParam().steps) {
    auto r = receive(step.counter);
    if (step.expect == Accepted) {
      EXPECT_TRUE(r) << "counter " << step.counter << " refused as " << testing::code_name(r.error());
    } else {
      // Fatal, because error() may be read only from a result that failed.
      ASSERT_FALSE(r) << "counter " << step.counter << " accepted";
      EXPECT_EQ(r.error(), OpenCode::Replayed) << "counter " << step.counter;
    }
    // Checked after refusals too: a replayed or too old counter must leave top where it was.
    EXPECT_EQ(recv_->top(), step.top_after) << "after counter " << step.counter;
  }
}

// Test names may hold letters, digits and underscores, so everything else in the case name becomes
// an underscore. Two cases must still differ after that, or registration fails.
INSTANTIATE_TEST_SUITE_P(Edges, ReplayWindow, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name;
                           for (const char* c = info.param.name; *c; ++c) {
                             name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                           }
                           return name;
                         });

TEST(ReplayWindowProperties, EveryCounterOfALongShuffledRunIsTakenOnceAndOnlyOnce) {
  auto k = RecvKey::create(key_of(7));
  ASSERT_TRUE(k);
  // Reordered by up to 100 places, as a network might.
  std::vector<uint64_t> order;
  for (uint64_t base = 0; base < 40'000; base += 100) {
    // 37 shares no factor with 100, so i * 37 % 100 visits each place of the block once: 0, 37,
    // 74, 11 and so on. Blocks follow one another, so no counter falls far behind top.
    for (uint64_t i = 0; i < 100; ++i) order.push_back(base + (i * 37) % 100);
  }
  core::Bytes payload{9};
  for (uint64_t c : order) {
    core::Bytes d = seal_by_hand(key_of(7), kConn, 0, c, payload);
    ASSERT_TRUE(k->open(c, d)) << "counter " << c;
  }
  // The run ends with top at 40'000, so these counters, from 23'616 up, are all still inside the
  // window. They are refused because their bits are set, not because of their age.
  for (uint64_t c = 40'000 - 16'384; c < 40'000; c += 97) {
    core::Bytes d = seal_by_hand(key_of(7), kConn, 0, c, payload);
    auto r = k->open(c, d);
    ASSERT_FALSE(r) << "replayed counter " << c << " taken";
    EXPECT_EQ(r.error(), OpenCode::Replayed);
  }
}

TEST(ReplayWindowProperties, AReplayIsRefusedBeforeItsTagIsChecked) {
  auto k = RecvKey::create(key_of(7));
  ASSERT_TRUE(k);
  core::Bytes d = seal_by_hand(key_of(7), kConn, 0, 42, core::Bytes{1});
  // Copied while still sealed, so the second attempt does not depend on what open does to the
  // buffer it is given.
  core::Bytes again = d;
  ASSERT_TRUE(k->open(42, d));
  // The tag sits at the end of the datagram, so this breaks authentication. Getting Replayed
  // rather than Unauthentic shows that the window is consulted first.
  again.back() ^= 1;  // also forged: still reported as a replay
  auto r = k->open(42, again);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), OpenCode::Replayed);
}

}  // namespace
}  // namespace varnel::transport::crypto
