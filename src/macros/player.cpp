/*
 * Compiles macro steps into a timeline of presses and releases, then replays it as input events.
 * timeline() lays the steps out in milliseconds, and a Player walks the result with a cursor,
 * position_, measuring elapsed time from start_. advance() updates held_ and returns the changes,
 * which events() turns into input events, using pad_of() to fold pad and stick inputs into one
 * state. After play(), the caller ticks again by next_due(), since time only moves when it calls.
 * pad_track() reuses timeline() and pad_of() without a clock, sampling the pad after each event.
 */
#include "macros/player.h"

#include <algorithm>
#include <array>
#include <limits>

namespace varnel::overlay::macros {
namespace {

constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Compares against the room left above `a`, because `a + b` itself would wrap. With `a` 5 below
// the maximum and `b` 10, 10 > 5 gives the maximum.
uint32_t saturating_add(uint32_t a, uint32_t b) { return b > kU32Max - a ? kU32Max : a + b; }

// Whole milliseconds from `from` to `to`: 0 when `to` is earlier, at most
// the u32 maximum.
uint32_t ms_between(Instant from, Instant to) {
  if (to <= from) return 0;
  // The cast drops part milliseconds: 9.9 ms counts as 9, so an event at 10 is not yet due.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return ms > int64_t{kU32Max} ? kU32Max : uint32_t(ms);
}

struct Modifier {
  uint8_t bit;
  Input input;
};
// The order here is the order in which timeline() presses modifiers; it releases them in reverse.
const std::array<Modifier, 4>& modifier_table() {
  static const std::array<Modifier, 4> table{{
      {mods::kCtrl, Input{Input::Key{0x1D, false}}},
      {mods::kShift, Input{Input::Key{0x2A, false}}},
      {mods::kAlt, Input{Input::Key{0x38, false}}},
      {mods::kWin, Input{Input::Key{0x5B, true}}},
  }};
  return table;
}

bool is_pad_or_stick(const Input& input) {
  return std::holds_alternative<Input::Pad>(input.kind) || std::holds_alternative<Input::Stick>(input.kind);
}

int16_t axis(int8_t percent) {
  // An int8_t reaches -128, which would scale to -41941 and not fit the int16_t result. After
  // clamping, the ends are -32767 and 32767, and 50 gives 16383.
  const int v = std::clamp<int>(percent, -100, 100);
  return int16_t(v * 32767 / 100);  // toward zero
}

// What a step presses: members another client added to the input play no
// part in it, so that its press and its release are one input.
Input pressed(const Input& input) { return Input{input.kind}; }

// Removes the newest held entry equal to `input`, if any.
void release_latest(std::vector<Input>& held, const Input& input) {
  const auto it = std::find(held.rbegin(), held.rend(), input);
  // A reverse iterator's base() is one past its element, so stepping on once first gives the
  // element itself. In [A, B, A], releasing A leaves [A, B].
  if (it != held.rend()) held.erase(std::next(it).base());
}

}  // namespace

// Only Wait and Key steps move `t`; Down and Up happen at the current time. A 100 ms wait, then a
// Key with no hold and one modifier, presses both at 100, releases both at 150 and leaves `t` at
// 170.
Timeline timeline(const std::vector<Step>& steps) {
  Timeline out;
  uint32_t t = 0;
  for (const Step& step : steps) {
    if (const auto* wait = std::get_if<Step::Wait>(&step.kind)) {
      t = saturating_add(t, wait->ms);
    } else if (const auto* down = std::get_if<Step::Down>(&step.kind)) {
      out.events.push_back({pressed(down->input), t, true});
    } else if (const auto* up = std::get_if<Step::Up>(&step.kind)) {
      out.events.push_back({pressed(up->input), t, false});
    } else if (const auto* key = std::get_if<Step::Key>(&step.kind)) {
      const Input input = pressed(key->input);
      std::vector<Input> modifiers;
      // Pad and stick inputs ignore the step's modifiers. A modifier press here would also make
      // pad_track() refuse the macro.
      if (!is_pad_or_stick(input)) {
        for (const Modifier& m : modifier_table()) {
          // A key that is itself one of its modifiers is pressed once, not twice.
          if ((key->mods & m.bit) && m.input != input) modifiers.push_back(m.input);
        }
      }
      const uint32_t u = saturating_add(t, key->hold_ms == 0 ? kDefaultHoldMs : key->hold_ms);
      for (const Input& m : modifiers) out.events.push_back({m, t, true});
      out.events.push_back({input, t, true});
      out.events.push_back({input, u, false});
      for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) out.events.push_back({*m, u, false});
      t = saturating_add(u, kAfterKeyMs);
    }
  }
  out.length_ms = t;
  return out;
}

input::PadState pad_of(const std::vector<Input>& held) {
  input::PadState pad;
  const Input::Stick* left = nullptr;
  const Input::Stick* right = nullptr;
  for (const Input& input : held) {
    if (const auto* p = std::get_if<Input::Pad>(&input.kind)) {
      // The whole mask is compared, so a trigger's bit mixed with others does not count as the
      // trigger.
      if (p->mask == kLeftTrigger) {
        pad.left_trigger = 255;
      } else if (p->mask == kRightTrigger) {
        pad.right_trigger = 255;
      } else {
        pad.buttons |= uint16_t(p->mask);
      }
    } else if (const auto* s = std::get_if<Input::Stick>(&input.kind)) {
      (s->right ? right : left) = s;
    }
  }
  if (left) {
    pad.left_x = axis(left->x);
    pad.left_y = axis(left->y);
  }
  if (right) {
    pad.right_x = axis(right->x);
    pad.right_y = axis(right->y);
  }
  return pad;
}

input::PadState merge_pads(const input::PadState& macro, const input::PadState& on_screen) {
  input::PadState out;
  out.buttons = macro.buttons | on_screen.buttons;
  // A stick's two axes are taken together: macro (0, 5000) over on-screen (9000, 0) gives (0,
  // 5000), never a blend of both.
  const bool macro_left = macro.left_x != 0 || macro.left_y != 0;
  out.left_x = macro_left ? macro.left_x : on_screen.left_x;
  out.left_y = macro_left ? macro.left_y : on_screen.left_y;
  const bool macro_right = macro.right_x != 0 || macro.right_y != 0;
  out.right_x = macro_right ? macro.right_x : on_screen.right_x;
  out.right_y = macro_right ? macro.right_y : on_screen.right_y;
  out.left_trigger = std::max(macro.left_trigger, on_screen.left_trigger);
  out.right_trigger = std::max(macro.right_trigger, on_screen.right_trigger);
  return out;
}

Player::Player(std::string name, Timeline timeline, bool loop)
    : name_(std::move(name)), timeline_(std::move(timeline)), loop_(loop) {}

// `held` must already reflect `changes`, since the pad state is built from it alone. However many
// pad changes come in, one state goes out, last.
std::vector<input::InputEvent> Player::events(const std::vector<Change>& changes, const std::vector<Input>& held) {
  std::vector<input::InputEvent> out;
  bool pad_changed = false;
  for (const Change& change : changes) {
    if (const auto* key = std::get_if<Input::Key>(&change.input.kind)) {
      out.push_back(input::InputEvent::Key{key->sc, change.down, key->ext});
    } else if (const auto* mouse = std::get_if<Input::Mouse>(&change.input.kind)) {
      out.push_back(input::InputEvent::MouseButton{mouse->button, change.down});
    } else {
      pad_changed = true;
    }
  }
  if (pad_changed) out.push_back(input::InputEvent::Pad{kPlaceholderSlot, pad_of(held)});
  return out;
}

std::vector<input::InputEvent> Player::play(Instant now) {
  switch (state_) {
    case State::kPlaying:
      return {};
    case State::kPaused: {
      const auto played = std::chrono::milliseconds(paused_ms_);
      // Moves the start back so that elapsed time carries on from the pause: paused at 300 ms and
      // resumed at 5000, the start becomes 4700.
      start_ = now - played;
      std::vector<Change> changes;
      // Pressed again oldest first, so held_ regains its order, on which the winning stick in
      // pad_of() depends.
      for (const Input& input : set_aside_) {
        held_.push_back(input);
        changes.push_back({input, true});
      }
      set_aside_.clear();
      state_ = State::kPlaying;
      return events(changes, held_);
    }
    case State::kStopped:
      start_ = now;
      position_ = 0;
      loops_ = 0;
      // Must be set before tick(), which returns nothing in any other state. The tick then sends
      // the events at time 0 straight away.
      state_ = State::kPlaying;
      return tick(now);
  }
  return {};
}

std::vector<input::InputEvent> Player::tick(Instant now) {
  if (state_ != State::kPlaying) return {};
  const std::vector<Change> changes = advance(now);
  return events(changes, held_);
}

std::vector<Change> Player::advance(Instant now) {
  std::vector<Change> changes;
  const auto& events_due = timeline_.events;
  const uint32_t length = timeline_.length_ms;
  for (;;) {
    // Measured anew on each round, because looping moves start_.
    const uint32_t elapsed = ms_between(start_, now);
    while (position_ < events_due.size() && events_due[position_].time_ms <= elapsed) {
      const TimedEvent& e = events_due[position_++];
      if (e.down) {
        held_.push_back(e.input);
      } else {
        release_latest(held_, e.input);
      }
      changes.push_back({e.input, e.down});
    }
    // A pass ends only when its events are out and its full length has gone by, so trailing waits
    // and gaps are kept.
    if (position_ < events_due.size() || elapsed < length) break;
    ++loops_;
    position_ = 0;
    // A zero-length timeline stops even when looping, since its next pass would be over at once
    // and this loop would never exit.
    if (length == 0 || !loop_) {
      state_ = State::kStopped;
      for (auto it = held_.rbegin(); it != held_.rend(); ++it) changes.push_back({*it, false});
      held_.clear();
      break;
    }
    // Adding the length, not taking `now`, keeps late ticks from drifting: with length 100 and a
    // tick at 130, the new pass is already 30 ms in. At 250 it would be 150 behind, so it restarts
    // at 250.
    start_ += std::chrono::milliseconds(length);
    // More than a whole pass behind (the device slept): start afresh now.
    if (ms_between(start_, now) > length) start_ = now;
  }
  return changes;
}

std::vector<input::InputEvent> Player::pause(Instant now) {
  if (state_ != State::kPlaying) return {};
  // Events that came due since the last tick are not sent here; position_ still points at them,
  // and the first tick after resuming sends them.
  paused_ms_ = ms_between(start_, now);
  state_ = State::kPaused;
  set_aside_ = std::move(held_);
  // A moved-from vector has unspecified contents, so it is emptied explicitly.
  held_.clear();
  std::vector<Change> changes;
  for (auto it = set_aside_.rbegin(); it != set_aside_.rend(); ++it) changes.push_back({*it, false});
  // The empty held list makes any pad state sent here a neutral one.
  return events(changes, {});
}

// When paused, held_ is already empty and its releases were sent by pause(), so nothing is sent
// again. loops_ keeps its count until the next start.
std::vector<input::InputEvent> Player::stop() {
  state_ = State::kStopped;
  position_ = 0;
  set_aside_.clear();
  std::vector<Change> changes;
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) changes.push_back({*it, false});
  held_.clear();
  return events(changes, {});
}

std::optional<Instant> Player::next_due() const {
  if (state_ != State::kPlaying) return std::nullopt;
  // The end of the pass needs a tick too, so that advance() can loop or stop. A lone Key with a 50
  // ms hold has its last event at 50 and its end at 70.
  const uint32_t at =
      position_ < timeline_.events.size() ? timeline_.events[position_].time_ms : timeline_.length_ms;
  return start_ + std::chrono::milliseconds(at);
}

uint32_t Player::played_ms(Instant now) const {
  switch (state_) {
    case State::kPlaying:
      // Not capped at the length, so it can run past it until the next tick.
      return ms_between(start_, now);
    case State::kPaused:
      return paused_ms_;
    case State::kStopped:
      return 0;
  }
  return 0;
}

std::optional<PadTrack> pad_track(const std::vector<Step>& steps) {
  const Timeline line = timeline(steps);
  if (line.events.empty()) return std::nullopt;
  for (const TimedEvent& e : line.events) {
    if (!is_pad_or_stick(e.input)) return std::nullopt;
  }
  PadTrack track;
  track.length_ms = line.length_ms;
  std::vector<Input> held;
  for (const TimedEvent& e : line.events) {
    if (e.down) {
      held.push_back(e.input);
    } else if (const auto it = std::find(held.begin(), held.end(), e.input); it != held.end()) {
      held.erase(it);
    }
    const input::PadState pad = pad_of(held);
    const input::PadSample sample{e.time_ms,   pad.buttons, pad.left_x,       pad.left_y,
                                  pad.right_x, pad.right_y, pad.left_trigger, pad.right_trigger};
    // Events at the same time share one sample, the last state winning: two buttons pressed at 100
    // give a single sample with both. Sample times therefore strictly increase.
    if (!track.samples.empty() && track.samples.back().time_ms == e.time_ms) {
      track.samples.back() = sample;
    } else {
      track.samples.push_back(sample);
    }
  }
  return track;
}

}  // namespace varnel::overlay::macros
