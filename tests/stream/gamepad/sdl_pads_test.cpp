// The whole road from a controller SDL knows to the pad events the host
// gets, with virtual controllers that exist only inside SDL.
#include <gmock/gmock.h>

#include <functional>

#include "stream/gamepads.h"
#include "pad_events.h"
#include "platform/virtual_pad.h"

namespace varnel::gamepad::testing {
namespace {

using namespace std::chrono_literals;

using platform::testing::VirtualPad;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// These tests move virtual controllers, poll a Gamepads built on the real controller source and
// compare the returned events in full. They cover what values set by hand cannot: SDL's raw axis
// ranges, its downward-growing y axis, and its attaching and detaching. The times are plain
// arguments, so a minute's absence or a second of repeats passes without sleeping.
const Instant t0 = Instant{} + 1h;

class SdlPadsTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the bodies can use pads without
  // checking that it holds a value.
  void SetUp() override {
    auto source = platform::open_controllers();
    ASSERT_TRUE(source) << source.error().one_line();
    pads.emplace(std::move(*source));
  }

  std::optional<Gamepads> pads;
};

TEST_F(SdlPadsTest, SticksAndTriggersReachTheHostScaled) {
  VirtualPad controller;
  ASSERT_TRUE(controller.attached()) << SDL_GetError();
  // Takes the announcement of the new pad out of the way, leaving the cases below with their own
  // changes only.
  EXPECT_THAT(pads->poll(t0, false), ElementsAre(pad(0)));
  struct Case {
    const char* name;
    std::function<void()> move;
    input::PadState expected;
  };
  // SDL's y grows downward, so -32768 arrives as 32767, and full left stops at -32767 because the
  // host's range is symmetric. A trigger at 16384 of 32767 scales to 127.504 and is sent as 128.
  const Case cases[] = {
      {"full left", [&] { controller.axis(SDL_CONTROLLER_AXIS_LEFTX, -32768); }, {.left_x = -32767}},
      {"pushed up", [&] { controller.axis(SDL_CONTROLLER_AXIS_LEFTY, -32768); }, {.left_y = 32767}},
      {"pulled down", [&] { controller.axis(SDL_CONTROLLER_AXIS_RIGHTY, 32767); }, {.right_y = -32767}},
      {"half trigger", [&] { controller.trigger(SDL_CONTROLLER_AXIS_TRIGGERLEFT, 16384); }, {.left_trigger = 128}},
      {"full trigger", [&] { controller.trigger(SDL_CONTROLLER_AXIS_TRIGGERRIGHT, 32767); }, {.right_trigger = 255}},
      {"start and a",
       [&] {
         controller.button(SDL_CONTROLLER_BUTTON_START, true);
         controller.button(SDL_CONTROLLER_BUTTON_A, true);
       },
       {.buttons = input::pad_button::kMenu | input::pad_button::kA}},
  };
  auto at = t0;
  for (const auto& c : cases) {
    c.move();
    EXPECT_THAT(pads->poll(at += 4ms, false), ElementsAre(pad(0, c.expected))) << c.name;
    // Back to rest for the next case.
    for (auto axis : {SDL_CONTROLLER_AXIS_LEFTX, SDL_CONTROLLER_AXIS_LEFTY, SDL_CONTROLLER_AXIS_RIGHTY})
      controller.axis(axis, 0);
    for (auto axis : {SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_CONTROLLER_AXIS_TRIGGERRIGHT}) controller.trigger(axis, 0);
    for (auto button : {SDL_CONTROLLER_BUTTON_START, SDL_CONTROLLER_BUTTON_A}) controller.button(button, false);
    // The return to rest is a change too: this checks that the release goes out and leaves rest as
    // the last state sent.
    EXPECT_THAT(pads->poll(at += 4ms, false), ElementsAre(pad(0))) << c.name;
  }
}

TEST_F(SdlPadsTest, UnpluggedAndPluggedBackWithinTheGracePeriodItKeepsItsSlot) {
  // Holds slot 0 throughout, so that the other controller's return to slot 1 is not just a matter
  // of taking the first slot.
  VirtualPad other;
  auto controller = std::make_unique<VirtualPad>();
  ASSERT_TRUE(other.attached() && controller->attached()) << SDL_GetError();
  controller->button(SDL_CONTROLLER_BUTTON_B, true);
  const input::PadState held{.buttons = input::pad_button::kB};
  EXPECT_THAT(pads->poll(t0, false), ElementsAre(pad(0), pad(1, held)));

  controller.reset();
  EXPECT_THAT(pads->poll(t0 + 4ms, false), ElementsAre(pad(1)));  // released, not removed
  EXPECT_THAT(pads->poll(t0 + 8ms, false), IsEmpty());

  controller = std::make_unique<VirtualPad>();
  controller->button(SDL_CONTROLLER_BUTTON_B, true);
  EXPECT_THAT(pads->poll(t0 + 60s, false), ElementsAre(pad(1, held)));
}

// The turns of a focused stream: poll, keep-alive, then the flush, which
// records each pad state it sends and when; the loop sleeps until the
// earliest wake-up the pads ask for.
TEST_F(SdlPadsTest, AnUnchangedStateIsSentAgainEvery100ms) {
  VirtualPad controller;
  ASSERT_TRUE(controller.attached()) << SDL_GetError();
  controller.axis(SDL_CONTROLLER_AXIS_RIGHTX, -32768);
  const input::PadState held{.right_x = -32767};

  RecentPads recent;
  std::vector<std::pair<std::chrono::milliseconds, input::InputEvent>> sent;
  // The body sets the next time itself, hence no step here. Both ends count, which gives eleven
  // sends, from 0 to 1000 ms.
  for (auto now = t0; now <= t0 + 1s;) {
    auto queue = pads->poll(now, false);
    keep_alive(recent, queue, now);
    for (const auto& event : queue) {
      sent.emplace_back(std::chrono::duration_cast<std::chrono::milliseconds>(now - t0), event);
      // This record restarts the 100 ms for the slot. The first poll announces the pad, so recent
      // is filled before keep_alive_due is dereferenced below.
      if (const auto* p = event.get_if<input::InputEvent::Pad>()) recent[p->slot] = {p->state, now};
    }
    // Whichever comes first: the pads' own wake-up or the next repeat, the repeat never less than
    // one sampling step away.
    now = std::min(pads->wake_at(now), std::max(*keep_alive_due(recent), now + kSampling));
  }
  ASSERT_EQ(sent.size(), 11u);
  for (size_t i = 0; i < sent.size(); ++i) {
    // Comparing the times, not just the number of sends, would show repeats that drift.
    EXPECT_EQ(sent[i].first, i * 100ms);
    EXPECT_EQ(sent[i].second, pad(0, held));
  }
}

}  // namespace
}  // namespace varnel::gamepad::testing
