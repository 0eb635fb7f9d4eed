// Recording a macro from what the user sends to the host: keys, mouse
// buttons and pads, as timed presses and releases. Pad states shrink to
// button presses and eight-way stick directions, so a recording made with
// a controller is a pad-only macro the bot can play as a gesture.
// Main thread only.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "macros/model.h"
#include "macros/player.h"
#include "input/event.h"

namespace varnel::overlay::macros {

class Recorder {
 public:
  explicit Recorder(Instant start) : start_(start) {}

  // One batch of outgoing input events, as the stream is about to send it.
  void feed(const std::vector<input::InputEvent>& batch, Instant now);
  // One change at `t` ms: repeated presses and releases of what is not
  // held are dropped.
  void push(uint32_t t, const Input& input, bool down);
  // The changes between the slot's previous pad state and `pad`.
  void pad(uint32_t t, uint8_t slot, const input::PadState& pad);

  // Ends the recording at `now` and turns it into steps; nothing when no
  // event was recorded. The name is the first free "Enregistrement {n}".
  [[nodiscard]] std::optional<Macro> keep(Instant now, const MacroList& list);

  Instant start() const { return start_; }
  const std::vector<TimedEvent>& events() const { return events_; }

 private:
  uint32_t since_start(Instant now) const;
  void release_all(uint32_t t);

  Instant start_;
  std::vector<TimedEvent> events_;
  std::vector<Input> held_;  // in press order, never twice the same
  std::map<uint8_t, input::PadState> pads_;
};

}  // namespace varnel::overlay::macros
