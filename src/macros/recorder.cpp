#include "macros/recorder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "macros/texts.h"

namespace varnel::overlay::macros {
namespace {

// A stick direction, as the eight-way table gives it: index 0 is right,
// counting counter-clockwise.
constexpr std::array<std::pair<int8_t, int8_t>, 8> kDirections{{
    {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}}};
constexpr double kQuarterPi = 0.7853982;
constexpr uint8_t kTriggerPressed = 128;
// A press this short or shorter plays as the default hold.
constexpr uint64_t kLongestTap = 80;
// Gaps this short or shorter between steps are dropped.
constexpr uint64_t kLongestSkippedGap = 5;

// The direction a stick points at, or nothing when it is centred.
std::optional<size_t> direction(int16_t raw_x, int16_t raw_y) {
  const double x = raw_x / 32767.0;
  const double y = raw_y / 32767.0;
  if (std::hypot(x, y) < 0.5) return std::nullopt;
  const long index = std::lround(std::atan2(y, x) / kQuarterPi);
  return size_t(((index % 8) + 8) % 8);
}

Input stick_input(bool right, size_t dir) {
  return Input{Input::Stick{right, int8_t(kDirections[dir].first * 100), int8_t(kDirections[dir].second * 100)}};
}

}  // namespace

uint32_t Recorder::since_start(Instant now) const {
  if (now <= start_) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - start_).count();
  return ms > int64_t{std::numeric_limits<uint32_t>::max()} ? std::numeric_limits<uint32_t>::max() : uint32_t(ms);
}

void Recorder::push(uint32_t t, const Input& input, bool down) {
  const auto it = std::find(held_.begin(), held_.end(), input);
  if (it != held_.end()) {
    if (down) return;  // auto-repeat
    held_.erase(it);
    events_.push_back({input, t, false});
  } else {
    if (!down) return;  // held before the recording began
    held_.push_back(input);
    events_.push_back({input, t, true});
  }
}

void Recorder::release_all(uint32_t t) {
  while (!held_.empty()) push(t, held_.back(), false);
}

void Recorder::pad(uint32_t t, uint8_t slot, const input::PadState& pad) {
  input::PadState before{};
  if (auto it = pads_.find(slot); it != pads_.end()) before = it->second;
  pads_[slot] = pad;
  for (int bit = 0; bit < 16; ++bit) {
    const uint16_t mask = uint16_t(1u << bit);
    if ((before.buttons & mask) != (pad.buttons & mask)) push(t, Input{Input::Pad{mask}}, (pad.buttons & mask) != 0);
  }
  const bool left_before = before.left_trigger >= kTriggerPressed;
  const bool left_now = pad.left_trigger >= kTriggerPressed;
  if (left_before != left_now) push(t, Input{Input::Pad{kLeftTrigger}}, left_now);
  const bool right_before = before.right_trigger >= kTriggerPressed;
  const bool right_now = pad.right_trigger >= kTriggerPressed;
  if (right_before != right_now) push(t, Input{Input::Pad{kRightTrigger}}, right_now);
  const auto stick = [&](bool right, int16_t bx, int16_t by, int16_t nx, int16_t ny) {
    const auto was = direction(bx, by);
    const auto is = direction(nx, ny);
    if (was == is) return;
    if (was) push(t, stick_input(right, *was), false);
    if (is) push(t, stick_input(right, *is), true);
  };
  stick(false, before.left_x, before.left_y, pad.left_x, pad.left_y);
  stick(true, before.right_x, before.right_y, pad.right_x, pad.right_y);
}

void Recorder::feed(const std::vector<input::InputEvent>& batch, Instant now) {
  const uint32_t t = since_start(now);
  for (const input::InputEvent& event : batch) {
    if (const auto* key = std::get_if<input::InputEvent::Key>(&event.kind)) {
      push(t, Input{Input::Key{key->scan, key->extended}}, key->pressed);
    } else if (const auto* button = std::get_if<input::InputEvent::MouseButton>(&event.kind)) {
      push(t, Input{Input::Mouse{button->button}}, button->down);
    } else if (std::holds_alternative<input::InputEvent::ReleaseAll>(event.kind)) {
      release_all(t);
      // The host let go of every pad too: a pad sent again is a new press.
      pads_.clear();
    } else if (const auto* p = std::get_if<input::InputEvent::Pad>(&event.kind)) {
      pad(t, p->slot, p->state);
    } else if (const auto* removed = std::get_if<input::InputEvent::PadRemoved>(&event.kind)) {
      pad(t, removed->slot, input::PadState{});
    }
  }
}

std::optional<Macro> Recorder::keep(Instant now, const MacroList& list) {
  release_all(since_start(now));
  if (events_.empty()) return std::nullopt;
  Macro macro;
  // The walk runs in 64 bits: a step's end may pass the u32 range.
  uint64_t cursor = events_.front().time_ms;
  for (size_t i = 0; i < events_.size(); ++i) {
    const TimedEvent& e = events_[i];
    const uint64_t ti = e.time_ms;
    if (ti > cursor + kLongestSkippedGap) {
      macro.steps.push_back(Step{Step::Wait{uint32_t(ti - cursor)}});
      cursor = ti;
    }
    if (e.down && i + 1 < events_.size() && !events_[i + 1].down && events_[i + 1].input == e.input) {
      const uint64_t held = events_[i + 1].time_ms - ti;
      const uint32_t hold_ms = held <= kLongestTap ? 0 : uint32_t(held);
      macro.steps.push_back(Step{Step::Key{e.input, 0, hold_ms}});
      cursor = ti + std::max<uint64_t>(hold_ms, kDefaultHoldMs) + kAfterKeyMs;
      ++i;
    } else if (e.down) {
      macro.steps.push_back(Step{Step::Down{e.input}});
    } else {
      macro.steps.push_back(Step{Step::Up{e.input}});
    }
  }
  for (uint64_t n = 1;; ++n) {
    std::string name = fmt::format(fmt::runtime(texts::kRecordingName), n);
    if (std::none_of(list.begin(), list.end(), [&](const Macro& m) { return m.name == name; })) {
      macro.name = std::move(name);
      break;
    }
  }
  events_.clear();
  return macro;
}

}  // namespace varnel::overlay::macros
