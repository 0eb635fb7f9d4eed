// A pad whose state does not change is still sent every 100 ms, so that the
// host can tell a held pad from a lost one.
#include <gmock/gmock.h>

#include "stream/gamepads.h"
#include "pad_events.h"

namespace varnel::gamepad::testing {
namespace {

using namespace std::chrono_literals;

// The test hands keep_alive the states last sent, a queue and a time, then compares the whole
// resulting queue; keep_alive_due is asked when the next repeat is owed.
const Instant t0 = Instant{} + 1h;
const input::PadState held{.buttons = input::pad_button::kX, .right_x = -16383};

TEST(KeepAlive, AStateSentAtLeast100msAgoIsQueuedAgainUnlessTheQueueAlreadySpeaksForItsSlot) {
  // Slot 0 was sent at t0 and slot 2 50 ms later, so at 100 ms only slot 0 is due, and at 150 ms
  // both are.
  const RecentPads recent = {{0, {held, t0}}, {2, {input::PadState{}, t0 + 50ms}}};
  struct Case {
    const char* name;
    Instant now;
    Events queue;
    Events expected;
  };
  const input::InputEvent release_all = input::InputEvent::ReleaseAll{};
  const input::InputEvent key = input::InputEvent::Key{.scan = 0x1E, .pressed = true};
  const Case cases[] = {
      {"too early", t0 + 99ms, {}, {}},
      {"due", t0 + 100ms, {}, {pad(0, held)}},
      {"both due", t0 + 150ms, {}, {pad(0, held), pad(2)}},
      {"other input does not count", t0 + 100ms, {key}, {key, pad(0, held)}},
      {"a new state for the slot is queued", t0 + 150ms, {pad(0)}, {pad(0), pad(2)}},
      {"the slot is being removed", t0 + 150ms, {removed(2)}, {removed(2), pad(0, held)}},
      {"everything is released", t0 + 150ms, {release_all}, {release_all}},
  };
  for (const auto& c : cases) {
    // keep_alive edits the queue in place and the cases are const, so it gets a copy.
    auto queue = c.queue;
    keep_alive(recent, queue, c.now);
    EXPECT_EQ(queue, c.expected) << c.name;
  }
  // The earliest slot decides, not slot 2 with its 150 ms; without pads there is no deadline.
  EXPECT_EQ(keep_alive_due(recent), t0 + 100ms);
  EXPECT_EQ(keep_alive_due({}), std::nullopt);
}

}  // namespace
}  // namespace varnel::gamepad::testing
