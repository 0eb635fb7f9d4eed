// Which host pad each controller drives, what the host is told when
// controllers come and go, and the PlayStation extras, with controllers the
// test plugs and moves by hand.
#include <gmock/gmock.h>

#include <functional>

#include "stream/gamepads.h"
#include "fake_controllers.h"
#include "pad_events.h"

namespace varnel::gamepad::testing {
namespace {

using namespace std::chrono_literals;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A test here changes its Rig, polls a Gamepads that owns the source made from it, and compares
// the full list of events in order. Together the tests follow a slot through its life: taken by a
// controller, kept while that controller is away, then taken again or removed on the host once
// kKeptFor has passed. What a poll returns depends on the polls before it, so the steps of a test
// cannot be reordered, and an absence counts from the poll that notices it. The bot test at the
// end needs no controllers.
const Instant t0 = Instant{} + 1h;

class SlotsTest : public ::testing::Test {
 protected:
  Events poll(Instant now, bool playstation_as_xbox = false) { return pads.poll(now, playstation_as_xbox); }
  std::optional<platform::ControllerId> in_slot(size_t i) const {
    const auto& slot = pads.slots()[i];
    return slot ? std::optional(slot->controller) : std::nullopt;
  }

  Rig rig;
  // Must stay below rig: members are built in order of declaration, and this one calls
  // rig.source().
  Gamepads pads{rig.source()};
};

TEST_F(SlotsTest, APlugsInWithItsFirstStateEvenAtRestThenOnlyChangesGoOut) {
  const auto id = rig.plug();
  EXPECT_THAT(poll(t0), ElementsAre(pad(0)));
  EXPECT_THAT(poll(t0 + 4ms), IsEmpty());

  // Three changes between two polls come out as one event with the whole state, not as three.
  rig.reading(id).left_stick = {-1.0f, 1.0f};
  rig.reading(id).right_trigger = 0.5f;
  rig.reading(id).buttons.a = true;
  EXPECT_THAT(
      poll(t0 + 8ms),
      ElementsAre(pad(0, {.buttons = input::pad_button::kA, .left_x = -32767, .left_y = 32767, .right_trigger = 128})));
  EXPECT_THAT(poll(t0 + 12ms), IsEmpty());
}

// The first poll scans for controllers whatever the clock reads: on a
// device just switched on, or on a clock read before its epoch.
TEST(FirstScan, FindsAControllerPluggedBeforeItAtAnyClockReading) {
  // If the last scan were taken to be at the epoch, the first two starts would seem less than a
  // second after it, and the first poll would find nothing.
  const std::pair<const char*, Instant> starts[] = {
      {"an hour before the epoch", Instant{} - 1h},
      {"at the epoch", Instant{}},
      {"a second after it", Instant{} + 1s},
      {"a year after it", Instant{} + std::chrono::days(365)},
  };
  for (const auto& [name, start] : starts) {
    Rig rig;
    Gamepads pads{rig.source()};
    (void)rig.plug();
    // Before the first poll the wake-up asked for is the present moment, so a loop that sleeps
    // until then does not delay the first scan.
    EXPECT_EQ(pads.wake_at(start), start) << name;
    EXPECT_THAT(pads.poll(start, false), ElementsAre(pad(0))) << name;
  }
}

TEST_F(SlotsTest, AFifthControllerIsIgnoredUntilASlotIsFree) {
  std::vector<platform::ControllerId> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(rig.plug());
  EXPECT_THAT(poll(t0), ElementsAre(pad(0), pad(1), pad(2), pad(3)));
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(in_slot(i), ids[i]);

  // Any controller may take the slot kept for another; the host sees the
  // leaver's pad released, then the newcomer's first state, and no removal.
  rig.unplug(ids[1]);
  // Pressed so that the newcomer's first state differs from the leaver's release; otherwise the
  // two events for pad 1 would look the same.
  rig.reading(ids[4]).buttons.y = true;
  EXPECT_THAT(poll(t0 + 4ms), ElementsAre(pad(1), pad(1, {.buttons = input::pad_button::kY})));
  EXPECT_EQ(in_slot(1), ids[4]);
  // The slot changed hands within one poll, so no absence may stay on record for a pad that is in
  // use.
  EXPECT_EQ(pads.absent_since(1), std::nullopt);
}

TEST_F(SlotsTest, AKeptSlotIsTakenBeforeALowerFreeOne) {
  const auto first = rig.plug();
  const auto second = rig.plug();
  (void)poll(t0);
  rig.unplug(first);
  EXPECT_THAT(poll(t0 + 4ms), ElementsAre(pad(0)));
  EXPECT_THAT(poll(t0 + 4ms + kKeptFor), ElementsAre(removed(0)));  // slot 0 is free again
  rig.unplug(second);
  EXPECT_THAT(poll(t0 + 5s + kKeptFor), ElementsAre(pad(1)));  // slot 1 is kept

  // Slot 1 has been away for five seconds by the next poll and slot 0 is free. Taking the lower
  // slot would leave the host with an idle pad 1 beside a new pad 0.
  const auto third = rig.plug();
  EXPECT_THAT(poll(t0 + 10s + kKeptFor), ElementsAre(pad(1)));
  EXPECT_EQ(in_slot(1), third);
  EXPECT_EQ(in_slot(0), std::nullopt);
}

TEST_F(SlotsTest, TwoNewControllersTakeTheTwoKeptSlotsBeforeTheFreeOne) {
  const auto a = rig.plug();
  const auto b = rig.plug();
  (void)poll(t0);
  rig.unplug(a);
  rig.unplug(b);
  EXPECT_THAT(poll(t0 + 4ms), ElementsAre(pad(0), pad(1)));

  // Both arrive in the same poll, so the second must see that the first has already taken slot 0.
  // They are placed in the order they were plugged in.
  const auto c = rig.plug();
  const auto d = rig.plug();
  EXPECT_THAT(poll(t0 + 2s), ElementsAre(pad(0), pad(1)));
  EXPECT_EQ(in_slot(0), c);
  EXPECT_EQ(in_slot(1), d);
  EXPECT_EQ(in_slot(2), std::nullopt);
}

TEST_F(SlotsTest, AControllerBackWithinTheGracePeriodKeepsItsSlotAndTheHostSawItReleased) {
  const auto before = rig.plug();
  const input::PadState held{.buttons = input::pad_button::kB, .left_y = 16383, .left_trigger = 255};
  // The platform's form of the state above: half up on the stick truncates to 16383, and a full
  // trigger is 255.
  const platform::ControllerReading holding{.buttons = {.b = true}, .left_stick = {0, 0.5f}, .left_trigger = 1};
  rig.reading(before) = holding;
  EXPECT_THAT(poll(t0), ElementsAre(pad(0, held)));

  rig.unplug(before);
  EXPECT_THAT(poll(t0 + 4ms), ElementsAre(pad(0)));  // all zero, no removal
  EXPECT_EQ(pads.absent_since(0), t0 + 4ms);
  // The release is sent once; after that a kept slot is silent until it is taken or its time is
  // up.
  EXPECT_THAT(poll(t0 + 30s), IsEmpty());

  // This is a new id, so the slot cannot be matched by id: the controller gets it the way any
  // newcomer gets a kept slot.
  const auto after = rig.plug();
  rig.reading(after) = holding;
  EXPECT_THAT(poll(t0 + 60s), ElementsAre(pad(0, held)));
  EXPECT_EQ(in_slot(0), after);
  EXPECT_EQ(pads.absent_since(0), std::nullopt);
}

TEST_F(SlotsTest, AControllerAwayForTheWholeGracePeriodIsUnpluggedOnTheHost) {
  const auto id = rig.plug();
  (void)poll(t0);
  rig.unplug(id);
  EXPECT_THAT(poll(t0 + 4ms), ElementsAre(pad(0)));
  // The absence was noticed at 4 ms. One millisecond short of kKeptFor nothing happens, and at
  // exactly kKeptFor the removal goes out.
  EXPECT_THAT(poll(t0 + 4ms + kKeptFor - 1ms), IsEmpty());
  EXPECT_THAT(poll(t0 + 4ms + kKeptFor), ElementsAre(removed(0)));
  EXPECT_THAT(poll(t0 + 5s + kKeptFor), IsEmpty());

  // It then comes back as a new pad in the first free slot.
  rig.plug();
  // With no pad in use the list is read once a second, so this poll comes late enough after the
  // last one to scan again.
  EXPECT_THAT(poll(t0 + 10s + kKeptFor), ElementsAre(pad(0)));
}

TEST_F(SlotsTest, AControllerWithoutTheFullLayoutDrivesNoPad) {
  // The Rig lists this controller like any other, so it is up to Gamepads to pass it over.
  rig.plug(/*playstation=*/false, /*extended=*/false);
  EXPECT_THAT(poll(t0), IsEmpty());
  EXPECT_EQ(in_slot(0), std::nullopt);
}

TEST_F(SlotsTest, WithNoPadInUseTheListIsReadOnceASecondAndEveryTurnOtherwise) {
  for (auto at = t0; at < t0 + 3s; at += 4ms) {
    EXPECT_THAT(poll(at), IsEmpty());
    // Dividing the durations drops the fraction of a second: at 1.5 s it gives 1, and 1 s + 1 s is
    // the next scan at t0 + 2 s.
    EXPECT_EQ(pads.wake_at(at), t0 + (at - t0) / 1s * 1s + 1s);
  }
  // The scans fell at 0, 1 and 2 s; the other turns did not touch the source.
  EXPECT_EQ(rig.lists(), 3);

  rig.plug();
  // The same moment as the loop's last turn, 4 ms before the scan that is due.
  EXPECT_THAT(poll(t0 + 3s - 4ms), IsEmpty());  // not read before the next scan
  EXPECT_THAT(poll(t0 + 3s), ElementsAre(pad(0)));
  EXPECT_EQ(pads.wake_at(t0 + 3s), t0 + 3s + kSampling);
  const int lists = rig.lists();
  for (int turn = 1; turn <= 10; ++turn) (void)poll(t0 + 3s + turn * 4ms);
  // While a pad is in use the list is read on each turn, so an unplugging shows at the next turn
  // and not up to a second later.
  EXPECT_EQ(rig.lists(), lists + 10);
}

TEST_F(SlotsTest, InvalidatingSendsEveryPadsStateAgainAtTheNextPoll) {
  const auto first = rig.plug();
  // Left at rest, to show that invalidating repeats a resting state as well as a held one.
  rig.plug();
  rig.reading(first).buttons.dpad_left = true;
  (void)poll(t0);
  EXPECT_THAT(poll(t0 + 4ms), IsEmpty());

  pads.invalidate();
  EXPECT_THAT(poll(t0 + 8ms), ElementsAre(pad(0, {.buttons = input::pad_button::kDpadLeft}), pad(1)));
  EXPECT_THAT(poll(t0 + 12ms), IsEmpty());
}

TEST_F(SlotsTest, PlayStationControllersSendTheirTouchpadAndMotion) {
  const auto id = rig.plug(/*playstation=*/true);
  auto& reading = rig.reading(id);
  // A default finger reading means a touchpad with no finger on it, while an empty optional means
  // no touchpad; both come out as no touch.
  reading.touchpad_primary = platform::FingerReading{};
  reading.touchpad_secondary = platform::FingerReading{};
  reading.motion = platform::MotionReading{.rotation_rate = std::array{0.0f, 0.0f, 0.0f}, .acceleration = {0, 0, -1}};
  using Point = input::InputEvent::TouchPoint;
  using Sensors = input::InputEvent::PadSensors;
  struct Step {
    const char* name;
    std::function<void()> change;
    std::optional<Sensors> expected;  // none: no touch-and-motion event
  };
  // The changes add up on the same reading, so each row builds on the ones above it and their
  // order matters. An expected event holds the full touch and motion state, not only what changed.
  const Step steps[] = {
      {"first reading, no finger, lying flat", [] {}, Sensors{.slot = 0, .acceleration = {0, 0, 8192}}},
      {"nothing moved", [] {}, std::nullopt},
      {"a finger at the top-left corner",
       [&] {
         reading.touchpad_primary = platform::FingerReading{-1, 1};
       },
       Sensors{.slot = 0, .first_touch = Point{0, 0}, .acceleration = {0, 0, 8192}}},
      {"a second finger at the bottom-right corner",
       [&] {
         reading.touchpad_secondary = platform::FingerReading{1, -1};
       },
       Sensors{.slot = 0, .first_touch = Point{0, 0}, .second_touch = Point{1919, 941}, .acceleration = {0, 0, 8192}}},
      {"the first finger moves",
       [&] {
         // 0.75 of 1919 is 1439.25 and 0.75 of 941 is 705.75, hence 1439 and 706.
         reading.touchpad_primary = platform::FingerReading{0.5f, -0.5f};
       },
       Sensors{
           .slot = 0, .first_touch = Point{1439, 706}, .second_touch = Point{1919, 941}, .acceleration = {0, 0, 8192}}},
      {"both fingers lift", [&] { reading.touchpad_primary = reading.touchpad_secondary = platform::FingerReading{}; },
       Sensors{.slot = 0, .acceleration = {0, 0, 8192}}},
      {"turning and tilting",
       [&] {
         reading.motion = platform::MotionReading{std::array{1.0f, -0.5f, 0.0f}, {0.25f, 0, -1}};
       },
       Sensors{.slot = 0, .rotation_rate = {917, -458, 0}, .acceleration = {-2048, 0, 8192}}},
      {"no gyroscope", [&] { reading.motion->rotation_rate.reset(); },
       Sensors{.slot = 0, .acceleration = {-2048, 0, 8192}}},
      {"no motion sensor at all", [&] { reading.motion.reset(); }, Sensors{.slot = 0}},
      {"no touchpad and no motion reads as nothing touched", [&] { reading.touchpad_primary.reset(); }, std::nullopt},
  };
  auto at = t0;
  for (const auto& step : steps) {
    step.change();
    const auto events = poll(at);
    at += 4ms;
    // Pad states are left out of the comparison; the first poll, for one, brings the new pad's
    // state along with its sensors.
    Events sensors;
    for (const auto& event : events) {
      if (event.is<Sensors>()) sensors.push_back(event);
    }
    if (step.expected) {
      EXPECT_THAT(sensors, ElementsAre(input::InputEvent(*step.expected))) << step.name;
    } else {
      EXPECT_THAT(sensors, IsEmpty()) << step.name;
    }
  }
}

TEST_F(SlotsTest, APlayStationControllerLeavingSendsZeroTouchAndMotionThenAReleasedPad) {
  const auto id = rig.plug(/*playstation=*/true);
  rig.reading(id).touchpad_primary = platform::FingerReading{-1, 1};
  rig.reading(id).buttons.touchpad = true;
  (void)poll(t0);
  rig.unplug(id);
  // Touch and motion go ahead of the pad state, as they do when a PlayStation pad is first
  // announced.
  EXPECT_THAT(poll(t0 + 4ms), ElementsAre(no_sensors(0), pad(0)));
}

TEST_F(SlotsTest, TurningThePlayStationAsXboxPreferenceOnPlugsThePadAgainAsAnXboxOne) {
  const auto dualsense = rig.plug(/*playstation=*/true);
  // Unplugged before the preference changes, so that the switch is also tried on a slot that is
  // only being kept.
  const auto gone = rig.plug(/*playstation=*/true);
  rig.reading(dualsense).buttons.touchpad = true;
  const input::PadState clicked{.buttons = input::pad_button::kTouchpad};
  EXPECT_THAT(poll(t0), ElementsAre(no_sensors(0), pad(0, clicked), no_sensors(1), pad(1)));
  rig.unplug(gone);
  EXPECT_THAT(poll(t0 + 4ms), ElementsAre(no_sensors(1), pad(1)));

  // The kept slot goes too; the touchpad's click stays a button.
  EXPECT_THAT(poll(t0 + 8ms, /*playstation_as_xbox=*/true), ElementsAre(removed(0), removed(1), pad(0, clicked)));
  EXPECT_EQ(pads.slots()[0]->kind, Kind::Xbox);
  // Its removal went out with the switch instead of at the end of the grace period, so nothing is
  // left to run out.
  EXPECT_EQ(pads.absent_since(1), std::nullopt);
  // An Xbox pad has no touch and motion event, so a finger moving here sends nothing. The reading
  // stays, and the finger shows up once the pad is a PlayStation one again.
  rig.reading(dualsense).touchpad_primary = platform::FingerReading{0.5f, 0.5f};
  EXPECT_THAT(poll(t0 + 12ms, true), IsEmpty());

  // And off again: a PlayStation pad once more, with its touchpad.
  const input::InputEvent touched =
      input::InputEvent::PadSensors{.slot = 0, .first_touch = input::InputEvent::TouchPoint{1439, 235}};
  // The removal comes first, so the host sees the old pad leave before one of the other kind takes
  // its slot.
  EXPECT_THAT(poll(t0 + 16ms, false), ElementsAre(removed(0), touched, pad(0, clicked)));
  EXPECT_EQ(pads.slots()[0]->kind, Kind::PlayStation);
}

TEST(BotTakeover, OnlyAMovedPadZeroPausesARunningBotOnce) {
  // The smallest trigger value there is already counts as moved.
  const input::PadState moved{.right_trigger = 1};
  struct Case {
    const char* name;
    Events events;
    bool stopped;
    bool paused;
    bool result;
    bool paused_after;
  };
  // The result says whether this very call paused the bot: with the bot already paused it is
  // false, though the flag stays set. In the last row the resting event ahead of the moved one
  // must not end the search.
  const Case cases[] = {
      {"pad 0 moved", {pad(0, moved)}, false, false, true, true},
      {"pad 0 released", {pad(0)}, false, false, false, false},
      {"another pad moved", {pad(1, moved)}, false, false, false, false},
      {"pad 0 removed", {removed(0)}, false, false, false, false},
      {"already paused", {pad(0, moved)}, false, true, false, true},
      {"stopped", {pad(0, moved)}, true, false, false, false},
      {"moved after a release", {pad(0), pad(0, moved)}, false, false, true, true},
  };
  for (const auto& c : cases) {
    // The function may set the flag, so each case gets an atomic of its own, read back below.
    std::atomic<bool> paused = c.paused;
    EXPECT_EQ(pause_bot_for_pad(c.events, c.stopped, paused), c.result) << c.name;
    EXPECT_EQ(paused.load(), c.paused_after) << c.name;
  }
}

}  // namespace
}  // namespace varnel::gamepad::testing
