// One loop turn's input cut into messages small enough for one datagram.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "transport/reliable/reliable_test_support.h"

namespace varnel::transport::reliable {
namespace {

using core::Bytes;
using input::InputEvent;
using testing::encode_all;
using testing::paste;
using testing::random_events;

// Encoded sizes: Text 6, Key 5, PadSensors 24 (the largest kind).
InputEvent key() { return InputEvent::Key{0x1E, true, false}; }
InputEvent sensors() { return InputEvent::PadSensors{1, {}, InputEvent::TouchPoint{5, 6}, {1, 2, 3}, {4, 5, 6}}; }

// Takes the left side by value and appends to it, so the case table can chain event lists without
// touching its sources.
std::vector<InputEvent> operator+(std::vector<InputEvent> a, const std::vector<InputEvent>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<InputEvent> times(size_t n, const InputEvent& e) { return std::vector<InputEvent>(n, e); }

std::vector<size_t> sizes_of(const std::vector<Bytes>& bodies) {
  std::vector<size_t> out;
  for (const Bytes& b : bodies) out.push_back(b.size());
  return out;
}

struct SplitCase {
  std::string name;
  std::vector<InputEvent> events;
  std::vector<size_t> body_sizes;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitInput : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitInput, CutsAtEventBoundariesWithinTheLimit) {
  const SplitCase& c = GetParam();
  std::vector<Bytes> bodies = split_input(c.events);
  EXPECT_EQ(sizes_of(bodies), c.body_sizes);
  Bytes joined;
  // Sizes alone would not show a lost or reordered event, so the bodies are also joined and
  // compared with the unsplit encoding.
  for (const Bytes& b : bodies) joined.insert(joined.end(), b.begin(), b.end());
  EXPECT_EQ(joined, encode_all(c.events)) << "the bodies, end to end, are the one-message encoding";
}

// 199 text events take 1'194 bytes. A key brings that to 1'199 and fits; a sensor event would make
// 1'218, so it starts a body of its own. 450 text events are 2'700 bytes, cut into 1'200, 1'200
// and 300.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitInput,
    ::testing::Values(SplitCase{"NothingGivesNoMessage", {}, {}},
                      SplitCase{"OneEvent", {key()}, {5}},
                      SplitCase{"ExactlyTheLimit", paste(200), {1200}},
                      SplitCase{"OneEventOver", paste(201), {1200, 6}},
                      SplitCase{"ALongPaste", paste(450), {1200, 1200, 300}},
                      SplitCase{"ASmallEventStillFits", paste(199) + std::vector{key()}, {1199}},
                      SplitCase{"ALargeEventMovesOn", paste(199) + std::vector{sensors()}, {1194, 24}},
                      SplitCase{"LargestKindToTheLimit", times(50, sensors()), {1200}},
                      SplitCase{"LargestKindThenOneMore", times(50, sensors()) + std::vector{key()}, {1200, 5}}),
    [](const auto& info) { return info.param.name; });

// Any mix of events: every body is whole events and within the limit, and
// a body ends only where the next event would not have fitted.
TEST(SplitInputAnyMix, BodiesAreWholeEventsAsFullAsPossible) {
  std::mt19937_64 rng(1110);
  for (int round = 0; round < 200; ++round) {
    std::vector<InputEvent> events = random_events(rng, rng() % 400);
    std::vector<Bytes> bodies = split_input(events);
    std::vector<InputEvent> read;
    for (size_t i = 0; i < bodies.size(); ++i) {
      ASSERT_FALSE(bodies[i].empty());
      ASSERT_LE(bodies[i].size(), kMaxInputBody);
      // Each body has to decode by itself, which an event cut in two at the boundary would
      // prevent.
      auto decoded = input::decode(bodies[i]);
      ASSERT_TRUE(decoded) << "body " << i << ": " << decoded.error().one_line();
      if (i + 1 < bodies.size()) {
        Bytes next_event;
        // read still holds the events of the earlier bodies alone, so adding this body's count
        // gives the index of the first event in the next one. If 200 events fill body 0, that is
        // events[200]. The insert below must therefore come after this check.
        events[read.size() + decoded->size()].encode(next_event);
        EXPECT_GT(bodies[i].size() + next_event.size(), kMaxInputBody) << "body " << i << " ended early";
      }
      read.insert(read.end(), decoded->begin(), decoded->end());
    }
    // Catches events that were lost, repeated or moved between bodies, which the checks on single
    // bodies cannot see.
    ASSERT_EQ(read, events) << "round " << round;
  }
}

// Each body is an ordinary message: its own number, its own pending place.
TEST(SplitInputSent, EachBodyTakesANumberAndAPlace) {
  ReliableSender sender;
  const ReliableReceiver none;
  // 450 text events make three bodies, and each send takes the next number, so 1, 2 and 3 are
  // pending.
  for (const Bytes& b : split_input(paste(450))) (void)sender.send(b, 0, none);
  EXPECT_EQ(testing::pending_seqs(sender), (std::vector<uint32_t>{1, 2, 3}));
  // Splitting nothing gives no bodies, so send is not called and the next number stays 4.
  for (const Bytes& b : split_input({})) (void)sender.send(b, 0, none);
  EXPECT_EQ(sender.next_seq(), 4u) << "an empty turn takes no number";
}

}  // namespace
}  // namespace varnel::transport::reliable
