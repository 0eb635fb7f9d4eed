/*
 * Checks how batches of input events become a list of timed presses and releases, and how keeping
 * a recording turns that list into macro steps. Events enter through `feed`, can be read from
 * `events()`, and are turned into steps by `keep`, which releases what is still held at the time
 * it is given. The first two tests are tables run on a bare recorder. The last two go through
 * `Macros::keep_recording` and have a temporary home each, because the saved list is checked there
 * too.
 */
#include <chrono>
#include <vector>

#include <gtest/gtest.h>

#include "macros/printers.h"
#include "macros/macros.h"
#include "macros/recorder.h"
#include "support/temp_home.h"

namespace varnel::overlay::macros {
namespace {

using input::InputEvent;
using input::PadState;
using std::chrono::milliseconds;

// An hour past the clock's zero leaves room before the start: the batch fed at -50 ms still has a
// positive instant.
const Instant kT0 = Instant(std::chrono::hours(1));
Instant at(int64_t ms) { return kT0 + milliseconds(ms); }

Input key(uint16_t sc) { return Input{Input::Key{sc, false}}; }
Input pad(uint32_t mask) { return Input{Input::Pad{mask}}; }
Input stick(bool right, int8_t x, int8_t y) { return Input{Input::Stick{right, x, y}}; }
// `t` counts milliseconds from the recorder's start and is unsigned, so an event from before the
// start has to come out as 0.
TimedEvent ev(Input i, uint32_t t, bool d) { return TimedEvent{i, t, d}; }
InputEvent key_event(uint16_t sc, bool pressed) { return InputEvent::Key{sc, pressed, false}; }
InputEvent pad_event(uint8_t slot, PadState s) { return InputEvent::Pad{slot, s}; }

const Input kA = key(0x1E);
const Input kB = key(0x30);

// Batches fed at given times after the start.
struct Batch {
  int64_t at_ms;
  std::vector<InputEvent> events;
};

// Returns the raw events without keeping the recording, so an input still held after the last
// batch has a press and no release in the expected list.
std::vector<TimedEvent> record(const std::vector<Batch>& batches) {
  Recorder recorder(at(0));
  for (const Batch& b : batches) recorder.feed(b.events, at(b.at_ms));
  return recorder.events();
}

TEST(MacroRecorder, KeepsTimedPressesAndReleases) {
  struct Case {
    const char* what;
    std::vector<Batch> batches;
    std::vector<TimedEvent> expected;
  };
  const int16_t full = 32767;
  // The 45 percent is the length of the diagonal: 10433 of 32767 is about 32 percent on each axis,
  // and times the square root of two that makes 45. When a stick changes direction, the old
  // direction is released before the new one is pressed, both at the same millisecond.
  const Case cases[] = {
      {"auto-repeat records one press",
       {{0, {key_event(0x1E, true)}}, {30, {key_event(0x1E, true), key_event(0x1E, true)}}, {60, {key_event(0x1E, false)}}},
       {ev(kA, 0, true), ev(kA, 60, false)}},
      {"a release of a key held before the start is dropped", {{5, {key_event(0x1E, false)}}}, {}},
      {"mouse buttons", {{1, {InputEvent::MouseButton{1, true}, InputEvent::MouseButton{1, false}}}},
       {ev(Input{Input::Mouse{1}}, 1, true), ev(Input{Input::Mouse{1}}, 1, false)}},
      {"buttons bit by bit, ascending",
       {{0, {pad_event(0, PadState{.buttons = 0x1001})}}, {9, {pad_event(0, PadState{.buttons = 0x0001})}}},
       {ev(pad(0x0001), 0, true), ev(pad(0x1000), 0, true), ev(pad(0x1000), 9, false)}},
      {"a trigger counts from 128",
       {{0, {pad_event(1, PadState{.left_trigger = 127})}},
        {1, {pad_event(1, PadState{.left_trigger = 128, .right_trigger = 200})}},
        {2, {pad_event(1, PadState{.left_trigger = 255, .right_trigger = 255})}}},
       {ev(pad(kLeftTrigger), 1, true), ev(pad(kRightTrigger), 1, true)}},
      {"a stick from centre to right, then up-right",
       {{0, {pad_event(0, PadState{.left_x = full})}}, {10, {pad_event(0, PadState{.left_x = full, .left_y = full})}}},
       {ev(stick(false, 100, 0), 0, true), ev(stick(false, 100, 0), 10, false), ev(stick(false, 100, 100), 10, true)}},
      {"a stick at 45 percent is centred",
       {{0, {pad_event(0, PadState{.right_x = 10433, .right_y = -10433})}}}, {}},
      {"down-right on the right stick wraps to the last direction",
       {{0, {pad_event(0, PadState{.right_x = full, .right_y = -full})}}}, {ev(stick(true, 100, -100), 0, true)}},
      {"pad removed releases everything that slot held",
       {{0, {pad_event(2, PadState{.buttons = 0x2000, .left_x = -full, .right_trigger = 255})}},
        {4, {InputEvent::PadRemoved{2}}}},
       {ev(pad(0x2000), 0, true), ev(pad(kRightTrigger), 0, true), ev(stick(false, -100, 0), 0, true),
        ev(pad(0x2000), 4, false), ev(pad(kRightTrigger), 4, false), ev(stick(false, -100, 0), 4, false)}},
      {"release-all lets go of keys and pads, newest first",
       {{0, {key_event(0x1E, true), pad_event(0, PadState{.buttons = 0x1000})}}, {7, {InputEvent::ReleaseAll{}}}},
       {ev(kA, 0, true), ev(pad(0x1000), 0, true), ev(pad(0x1000), 7, false), ev(kA, 7, false)}},
      {"a pad still held and sent again after a release-all is pressed again",
       {{0, {pad_event(0, PadState{.buttons = 0x1000})}},
        {7, {InputEvent::ReleaseAll{}}},
        {9, {pad_event(0, PadState{.buttons = 0x1000})}}},
       {ev(pad(0x1000), 0, true), ev(pad(0x1000), 7, false), ev(pad(0x1000), 9, true)}},
      {"other kinds are ignored",
       {{0, {InputEvent::Wheel{0, 120}, InputEvent::Text{'a'}, InputEvent::MouseMotion{1, 1}}}}, {}},
      {"time before the start counts as 0", {{-50, {key_event(0x1E, true)}}}, {ev(kA, 0, true)}},
  };
  for (const Case& c : cases) EXPECT_EQ(record(c.batches), c.expected) << c.what;
}

// A hold of 0 stands for a short press: a release 80 ms after the press still gives 0, while one
// after 81 ms is kept as 81.
Step tap(Input i, uint32_t hold = 0) { return Step{Step::Key{i, 0, hold}}; }
// A wait is the time from press to press less 70 ms. Presses at 10 and 210 give 200 - 70 = 130,
// not the 160 between the release at 50 and the next press. The 10 ms before the first press give
// no step.
Step wait(uint32_t ms) { return Step{Step::Wait{ms}}; }

TEST(MacroRecorder, KeepingTurnsEventsIntoSteps) {
  struct Case {
    const char* what;
    std::vector<Batch> batches;
    int64_t kept_at;
    std::vector<Step> expected;
  };
  // In the 3 ms case B goes down while A is held, and the release-all at 4 lets go of B first. A
  // therefore needs a Down and an Up of its own around B's tap.
  const Case cases[] = {
      {"a tap of 40 ms", {{0, {key_event(0x1E, true)}}, {40, {key_event(0x1E, false)}}}, 100, {tap(kA)}},
      {"a press of 80 ms", {{0, {key_event(0x1E, true)}}, {80, {key_event(0x1E, false)}}}, 100, {tap(kA)}},
      {"a press of 81 ms", {{0, {key_event(0x1E, true)}}, {81, {key_event(0x1E, false)}}}, 100, {tap(kA, 81)}},
      {"two taps 200 ms apart",
       {{10, {key_event(0x1E, true)}}, {50, {key_event(0x1E, false)}}, {210, {key_event(0x1E, true)}},
        {240, {key_event(0x1E, false)}}},
       300,
       {tap(kA), wait(130), tap(kA)}},
      {"presses 3 ms apart have no wait between them",
       {{0, {key_event(0x1E, true)}}, {3, {key_event(0x30, true)}}, {4, {InputEvent::ReleaseAll{}}}},
       10,
       {Step{Step::Down{kA}}, tap(kB), Step{Step::Up{kA}}}},
      {"still held at the end: released when kept",
       {{0, {key_event(0x1E, true)}}}, 500, {tap(kA, 500)}},
      {"a long wait", {{0, {key_event(0x1E, false), key_event(0x1E, true)}}, {1, {key_event(0x1E, false)}},
                       {1'000'000, {key_event(0x30, true), key_event(0x30, false)}}},
       1'000'001, {tap(kA), wait(1'000'000 - 70), tap(kB)}},
  };
  for (const Case& c : cases) {
    Recorder recorder(at(0));
    for (const Batch& b : c.batches) recorder.feed(b.events, at(b.at_ms));
    // The empty list means no name is taken, so each case gets number 1.
    auto macro = recorder.keep(at(c.kept_at), {});
    ASSERT_TRUE(macro) << c.what;
    EXPECT_EQ(macro->steps, c.expected) << c.what;
    EXPECT_EQ(macro->name, "Enregistrement 1") << c.what;
  }
}

// The one event is a release without a press, which the recorder drops, so nothing is left to
// keep. The recording must end all the same, with the list and the saved state unchanged.
TEST(MacroRecorder, KeepingNothingAddsNoMacro) {
  test_support::TempHome home("varnel-macros");
  Macros macros;
  macros.recorder.emplace(at(0));
  macros.recorder->feed({key_event(0x1E, false)}, at(10));
  EXPECT_FALSE(macros.keep_recording(at(20)));
  EXPECT_FALSE(macros.recorder);
  EXPECT_TRUE(macros.list.empty());
  EXPECT_EQ(read_saved(), Saved{});
}

TEST(MacroRecorder, AKeptRecordingTakesTheFirstFreeNameAndIsSelectedAndSaved) {
  test_support::TempHome home("varnel-macros");
  auto [tx, rx] = core::channel<Wake>();
  Macros macros;
  macros.wake = tx;
  // Names 1 and 3 are taken, so the new macro has to fill the gap with 2. Its place is still the
  // end of the list, index 2.
  macros.list = {Macro{"Enregistrement 1", {}}, Macro{"Enregistrement 3", {}}};
  macros.recorder.emplace(at(0));
  macros.recorder->feed({pad_event(0, PadState{.buttons = 0x1000})}, at(0));
  macros.recorder->feed({pad_event(0, PadState{})}, at(30));
  ASSERT_TRUE(macros.keep_recording(at(40)));
  ASSERT_EQ(macros.list.size(), 3u);
  EXPECT_EQ(macros.list[2], (Macro{"Enregistrement 2", {tap(pad(0x1000))}}));
  EXPECT_EQ(macros.selected, 2u);
  // Read before `flush_saves` runs, so the kept macro must be visible to `read_saved` as soon as
  // `keep_recording` returns.
  const Saved saved = read_saved();
  EXPECT_EQ(saved.macros, macros.list);
  EXPECT_TRUE(saved.sync.dirty);
  EXPECT_TRUE(rx.try_recv());
  // A pad-only recording is a gesture for the bot.
  EXPECT_TRUE(pad_track(macros.list[2].steps));
  flush_saves();  // before the folder goes
}

}  // namespace
}  // namespace varnel::overlay::macros
