// Playing macros: a macro compiles into a timeline of timed presses and
// releases, which a Player replays against instants the caller passes in
// (so a test drives the clock). Pad and stick inputs come out as whole pad
// states on the placeholder slot 4, which the caller merges with the
// on-screen pad and moves to that pad's real slot. The same timeline gives
// a macro's gamepad track, which the bot plays as a gesture.
//
// Times are milliseconds from the macro's start, saturating at the u32
// maximum. Main thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "macros/model.h"
#include "input/event.h"
#include "input/pad_sample.h"

namespace varnel::overlay::macros {

using Instant = std::chrono::steady_clock::time_point;

// The slot a macro's pad states carry until the stream places them.
inline constexpr uint8_t kPlaceholderSlot = 4;
// A Key step's hold when it names none, and the gap after every Key step.
inline constexpr uint32_t kDefaultHoldMs = 50;
inline constexpr uint32_t kAfterKeyMs = 20;

struct TimedEvent {
  Input input;
  uint32_t time_ms = 0;
  bool down = false;
  friend bool operator==(const TimedEvent&, const TimedEvent&) = default;
};

struct Timeline {
  std::vector<TimedEvent> events;  // non-decreasing times
  uint32_t length_ms = 0;
  friend bool operator==(const Timeline&, const Timeline&) = default;
};

[[nodiscard]] Timeline timeline(const std::vector<Step>& steps);

// One press or release to turn into input events.
struct Change {
  Input input;
  bool down = false;
};

// The pad state that the held inputs make: buttons OR-ed, a mask of
// exactly one trigger fully presses it, each stick from the last held
// stick input of its side.
[[nodiscard]] input::PadState pad_of(const std::vector<Input>& held);

// The state sent for a pad both a macro and the on-screen pad drive:
// buttons OR-ed, each stick the macro's unless it is centred, each trigger
// the larger.
[[nodiscard]] input::PadState merge_pads(const input::PadState& macro, const input::PadState& on_screen);

class Player {
 public:
  enum class State : uint8_t { kStopped, kPlaying, kPaused };

  // Stopped, at the start.
  Player(std::string name, Timeline timeline, bool loop);

  // Starts (Stopped), resumes (Paused) or does nothing (Playing); the
  // events due at once.
  [[nodiscard]] std::vector<input::InputEvent> play(Instant now);
  // The events that came due by `now`; at the end of a pass, loops or stops
  // and releases what is still held.
  [[nodiscard]] std::vector<input::InputEvent> tick(Instant now);
  // While playing: releases what is held, to press it again on resume.
  [[nodiscard]] std::vector<input::InputEvent> pause(Instant now);
  // Stops from any state: the releases of what is held, newest first.
  [[nodiscard]] std::vector<input::InputEvent> stop();

  // While playing, when the next event is due, or the end of the pass
  // once its events are out; nothing otherwise.
  [[nodiscard]] std::optional<Instant> next_due() const;

  // The input events of `changes`: keys and mouse buttons one each, in
  // order, then one pad state built from `held` when any pad or stick
  // input changed.
  [[nodiscard]] static std::vector<input::InputEvent> events(const std::vector<Change>& changes,
                                                             const std::vector<Input>& held);

  const std::string& name() const { return name_; }
  State state() const { return state_; }
  bool playing() const { return state_ == State::kPlaying; }
  bool loop() const { return loop_; }
  void set_loop(bool loop) { loop_ = loop; }
  uint32_t loops() const { return loops_; }
  uint32_t length_ms() const { return timeline_.length_ms; }
  // Milliseconds played: since the start while playing, as stored while
  // paused, 0 when stopped.
  [[nodiscard]] uint32_t played_ms(Instant now) const;
  const std::vector<Input>& held() const { return held_; }

 private:
  // Emits what came due by `now`, loops or stops: the changes, in order.
  std::vector<Change> advance(Instant now);

  std::string name_;
  Timeline timeline_;
  std::vector<Input> held_;
  std::vector<Input> set_aside_;
  State state_ = State::kStopped;
  Instant start_{};
  uint32_t paused_ms_ = 0;
  size_t position_ = 0;
  uint32_t loops_ = 0;
  bool loop_ = false;
};

// A macro's gamepad track: one pad sample per distinct event time, and the
// macro's length.
struct PadTrack {
  std::vector<input::PadSample> samples;
  uint32_t length_ms = 0;
  friend bool operator==(const PadTrack&, const PadTrack&) = default;
};

// Nothing for a macro with no events or with any key or mouse input.
[[nodiscard]] std::optional<PadTrack> pad_track(const std::vector<Step>& steps);

}  // namespace varnel::overlay::macros
