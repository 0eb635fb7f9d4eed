#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "macros/printers.h"
#include "macros/player.h"

namespace varnel::overlay::macros {
namespace {

using input::InputEvent;
using input::PadState;
using std::chrono::milliseconds;

const Instant kT0 = Instant(std::chrono::hours(1));
Instant at(int64_t ms) { return kT0 + milliseconds(ms); }

Input key(uint16_t sc, bool ext = false) { return Input{Input::Key{sc, ext}}; }
Input pad(uint32_t mask) { return Input{Input::Pad{mask}}; }
Input stick(bool right, int8_t x, int8_t y) { return Input{Input::Stick{right, x, y}}; }
Step tap(Input i, uint8_t mods = 0, uint32_t hold = 0) { return Step{Step::Key{i, mods, hold}}; }
Step wait(uint32_t ms) { return Step{Step::Wait{ms}}; }
Step down(Input i) { return Step{Step::Down{i}}; }
Step up(Input i) { return Step{Step::Up{i}}; }
TimedEvent ev(Input i, uint32_t t, bool d) { return TimedEvent{i, t, d}; }

InputEvent key_event(uint16_t sc, bool pressed, bool ext = false) { return InputEvent::Key{sc, pressed, ext}; }
InputEvent pad_event(PadState s) { return InputEvent::Pad{kPlaceholderSlot, s}; }
PadState buttons(uint16_t b) { return PadState{.buttons = b}; }

const Input kA = key(0x1E);
const Input kCtrl = key(0x1D);
const Input kShift = key(0x2A);
constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();

// An input with a member another client added to it.
Input annotated(const Input& input) { return Input{input.kind, Unread::parse(R"({"disposition": "azerty"})")}; }

TEST(MacroTimeline, CompilesStepsIntoTimedEvents) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    Timeline expected;
  };
  const Case cases[] = {
      {"empty", {}, {{}, 0}},
      {"a default tap", {tap(kA)}, {{ev(kA, 0, true), ev(kA, 50, false)}, 70}},
      {"Ctrl+Shift held 100",
       {tap(kA, 3, 100)},
       {{ev(kCtrl, 0, true), ev(kShift, 0, true), ev(kA, 0, true), ev(kA, 100, false), ev(kShift, 100, false),
         ev(kCtrl, 100, false)},
        120}},
      {"Ctrl with Ctrl set presses it once", {tap(kCtrl, 1)}, {{ev(kCtrl, 0, true), ev(kCtrl, 50, false)}, 70}},
      {"Win is extended", {tap(kA, 8)},
       {{ev(key(0x5B, true), 0, true), ev(kA, 0, true), ev(kA, 50, false), ev(key(0x5B, true), 50, false)}, 70}},
      {"a pad step ignores modifiers", {tap(pad(0x1000), 15)}, {{ev(pad(0x1000), 0, true), ev(pad(0x1000), 50, false)}, 70}},
      {"a wait then down and up at once",
       {wait(10), down(kA), up(kA)},
       {{ev(kA, 10, true), ev(kA, 10, false)}, 10}},
      {"an annotated press and a plain release are one input",
       {down(annotated(kA)), up(kA)},
       {{ev(kA, 0, true), ev(kA, 0, false)}, 0}},
      {"an annotated Ctrl with Ctrl set presses it once",
       {tap(annotated(kCtrl), 1)},
       {{ev(kCtrl, 0, true), ev(kCtrl, 50, false)}, 70}},
      {"times saturate",
       {wait(kMax), tap(kA, 0, 5), wait(3)},
       {{ev(kA, kMax, true), ev(kA, kMax, false)}, kMax}},
  };
  for (const Case& c : cases) EXPECT_EQ(timeline(c.steps), c.expected) << c.what;
}

TEST(MacroPlayerEvents, PadStatesComeFromTheWholeHeldList) {
  struct Case {
    const char* what;
    std::vector<Change> changes;
    std::vector<Input> held;
    std::vector<InputEvent> expected;
  };
  const Case cases[] = {
      {"keys and mouse in order, pad last",
       {{pad(1), true}, {kA, true}, {Input{Input::Mouse{2}}, false}},
       {pad(1), pad(0x1000)},
       {key_event(0x1E, true), InputEvent::MouseButton{2, false}, pad_event(buttons(0x1001))}},
      {"a release of what is not held still goes out", {{kA, false}}, {}, {key_event(0x1E, false)}},
      {"triggers and sticks",
       {{stick(false, 50, -50), true}},
       {pad(kLeftTrigger), pad(kRightTrigger), stick(false, 100, 100), stick(false, 50, -50), stick(true, -100, 0)},
       {pad_event(PadState{0, 16383, -16383, -32767, 0, 255, 255})}},
      {"stick values beyond 100 are clamped",
       {{stick(true, 127, -128), true}},
       {stick(true, 127, -128)},
       {pad_event(PadState{0, 0, 0, 32767, -32767, 0, 0})}},
      {"a release of the last pad input gives all zero", {{pad(1), false}}, {}, {pad_event(PadState{})}},
  };
  for (const Case& c : cases) EXPECT_EQ(Player::events(c.changes, c.held), c.expected) << c.what;
}

// One step of a played scenario: what the player is asked at which time,
// and what it must answer.
struct Turn {
  enum class Call { kPlay, kTick, kPause, kStop } call;
  int64_t at_ms;
  std::vector<InputEvent> expected;
  std::optional<int64_t> next_due_ms;  // none: nothing due
};

void play_out(const char* what, Player player, const std::vector<Turn>& turns) {
  for (size_t i = 0; i < turns.size(); ++i) {
    const Turn& t = turns[i];
    std::vector<InputEvent> got;
    switch (t.call) {
      case Turn::Call::kPlay:
        got = player.play(at(t.at_ms));
        break;
      case Turn::Call::kTick:
        got = player.tick(at(t.at_ms));
        break;
      case Turn::Call::kPause:
        got = player.pause(at(t.at_ms));
        break;
      case Turn::Call::kStop:
        got = player.stop();
        break;
    }
    EXPECT_EQ(got, t.expected) << what << ", turn " << i;
    const auto due = player.next_due();
    EXPECT_EQ(due, t.next_due_ms ? std::optional(at(*t.next_due_ms)) : std::nullopt) << what << ", turn " << i;
  }
}

using Call = Turn::Call;

TEST(MacroPlayer, PlaysOnADrivenClock) {
  const auto a_down = key_event(0x1E, true);
  const auto a_up = key_event(0x1E, false);
  play_out("a tap, then a wait, then a pad held",
           Player("m", timeline({tap(kA), wait(100), down(pad(0x1000)), wait(200), up(pad(0x1000))}), false),
           {
               {Call::kPlay, 0, {a_down}, 50},
               {Call::kTick, 49, {}, 50},
               {Call::kTick, 50, {a_up}, 170},
               {Call::kTick, 169, {}, 170},
               {Call::kTick, 170, {pad_event(buttons(0x1000))}, 370},
               {Call::kTick, 370, {pad_event(PadState{})}, std::nullopt},
               {Call::kTick, 500, {}, std::nullopt},
           });
  play_out("down and up at once come in one tick; the pass ends at its length",
           Player("m", timeline({wait(10), down(kA), up(kA), wait(10)}), false),
           {
               {Call::kPlay, 0, {}, 10},
               {Call::kTick, 12, {a_down, a_up}, 20},
               {Call::kTick, 20, {}, std::nullopt},
           });
  play_out("a zero-length macro ends at once even looping and lets go of what it held",
           Player("m", timeline({down(kA), down(pad(2))}), true),
           {
               {Call::kPlay, 0, {a_down, a_up, pad_event(PadState{})}, std::nullopt},
           });
  play_out("a loop of 70 catches the next pass in the same tick",
           Player("m", timeline({tap(kA)}), true),
           {
               {Call::kPlay, 0, {a_down}, 50},
               {Call::kTick, 75, {a_up, a_down}, 120},
               {Call::kTick, 120, {a_up}, 140},
           });
  play_out("far behind, the loop starts afresh from now",
           Player("m", timeline({tap(kA)}), true),
           {
               {Call::kPlay, 0, {a_down}, 50},
               {Call::kTick, 1000, {a_up, a_down}, 1050},
           });
  play_out("pause and resume with a pad held",
           Player("m", timeline({down(pad(0x1000)), wait(100), up(pad(0x1000))}), false),
           {
               {Call::kPlay, 0, {pad_event(buttons(0x1000))}, 100},
               {Call::kPause, 30, {pad_event(PadState{})}, std::nullopt},
               {Call::kTick, 500, {}, std::nullopt},
               {Call::kPlay, 1000, {pad_event(buttons(0x1000))}, 1070},
               {Call::kTick, 1070, {pad_event(PadState{})}, std::nullopt},
           });
  play_out("stop releases newest first and a stopped player starts over",
           Player("m", timeline({down(kA), down(kCtrl), wait(100)}), false),
           {
               {Call::kPlay, 0, {a_down, key_event(0x1D, true)}, 100},
               {Call::kStop, 10, {key_event(0x1D, false), a_up}, std::nullopt},
               {Call::kPlay, 20, {a_down, key_event(0x1D, true)}, 120},
           });
  play_out("playing an already playing player gives nothing",
           Player("m", timeline({tap(kA)}), false),
           {
               {Call::kPlay, 0, {a_down}, 50},
               {Call::kPlay, 10, {}, 50},
           });
}

// A resume goes on from where the pause left, whatever the clock reads:
// on a device just switched on it reads less than the time already played.
TEST(MacroPlayer, ResumesWhereItPausedAtAnyClockReading) {
  const std::pair<const char*, Instant> starts[] = {
      {"an hour before the epoch", Instant{} - std::chrono::hours(1)},
      {"at the epoch", Instant{}},
      {"an hour after it", kT0},
  };
  for (const auto& [name, start] : starts) {
    Player player("m", timeline({tap(kA), wait(200), tap(kA)}), false);
    (void)player.play(start);
    (void)player.tick(start + milliseconds(50));
    (void)player.pause(start + milliseconds(60));
    const Instant resumed = Instant{} + milliseconds(10);
    (void)player.play(resumed);
    EXPECT_EQ(player.played_ms(resumed), 60u) << name;
    EXPECT_EQ(player.next_due(), resumed + milliseconds(270 - 60)) << name;
  }
}

TEST(MacroPlayer, CountsLoopsAndKeepsTheLoopFlag) {
  Player player("m", timeline({tap(kA)}), true);
  (void)player.play(at(0));
  (void)player.tick(at(75));
  EXPECT_EQ(player.loops(), 1u);
  player.set_loop(false);
  (void)player.tick(at(140));
  EXPECT_EQ(player.loops(), 2u);
  EXPECT_EQ(player.state(), Player::State::kStopped);
}

TEST(MacroPadTrack, OneSamplePerDistinctTime) {
  using input::PadSample;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::optional<PadTrack> expected;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"a mouse click", {down(pad(1)), tap(Input{Input::Mouse{1}})}, std::nullopt},
      {"a key", {tap(kA)}, std::nullopt},
      {"a button tap", {tap(pad(0x1000))}, PadTrack{{PadSample{0, 0x1000}, PadSample{50, 0}}, 70}},
      {"a stick and a trigger at once",
       {down(stick(false, 100, 0)), down(pad(kRightTrigger)), wait(30), up(stick(false, 100, 0))},
       PadTrack{{PadSample{0, 0, 32767, 0, 0, 0, 0, 255}, PadSample{30, 0, 0, 0, 0, 0, 0, 255}}, 30}},
      {"a release removes the earliest match",
       {down(stick(true, 0, 100)), down(stick(true, 0, -100)), wait(5), up(stick(true, 0, 100))},
       PadTrack{{PadSample{0, 0, 0, 0, 0, -32767}, PadSample{5, 0, 0, 0, 0, -32767}}, 5}},
  };
  for (const Case& c : cases) EXPECT_EQ(pad_track(c.steps), c.expected) << c.what;
}

TEST(MacroPadMerge, TheMacroAndTheOnScreenPadDriveOneController) {
  struct Case {
    const char* what;
    PadState macro, on_screen, expected;
  };
  const Case cases[] = {
      {"buttons OR-ed", buttons(0x1000), buttons(0x2001), buttons(0x3001)},
      {"the macro's stick unless centred",
       PadState{0, 5, 0, 0, 0}, PadState{0, 100, 100, 200, -200},
       PadState{0, 5, 0, 200, -200}},
      {"a centred macro stick leaves the pad's",
       PadState{0, 0, 0, 0, 7}, PadState{0, 100, 100, 200, -200},
       PadState{0, 100, 100, 0, 7}},
      {"each trigger the larger", PadState{0, 0, 0, 0, 0, 10, 200}, PadState{0, 0, 0, 0, 0, 100, 20},
       PadState{0, 0, 0, 0, 0, 100, 200}},
      {"nothing on screen", buttons(4), PadState{}, buttons(4)},
  };
  for (const Case& c : cases) EXPECT_EQ(merge_pads(c.macro, c.on_screen), c.expected) << c.what;
}

}  // namespace
}  // namespace varnel::overlay::macros
