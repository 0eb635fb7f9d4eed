/*
 * Turns controller readings into pad events for the host and keeps the slots steady while
 * controllers come and go. The free functions convert one value at a time; poll drops expired
 * pads, matches listed controllers to slots, then has read_slot append what differs from the last
 * values sent. A slot is either occupied (slots_ set), kept for a return (absent_since_ set) or
 * empty, and the first two never hold together. The bot pause and the keep-alive sit outside the
 * class and work on event lists and on the record of sent states.
 */
#include "stream/gamepads.h"

#include <algorithm>
#include <cmath>

#include "core/log.h"

namespace varnel::gamepad {

namespace {

constexpr const char* kGoneForGood = "manette du client toujours absente : débranchée index={}";
constexpr const char* kGoneKept = "manette du client disparue : emplacement gardé index={}";
constexpr const char* kBack = "manette du client revenue index={}";
constexpr const char* kPlugged = "manette du client branchée index={} playstation={}";

// The host's touchpad is 1920 × 942 points.
constexpr double kTouchRight = 1919;
constexpr double kTouchBottom = 941;
// 16 × 180 / π: radians to sixteenths of a degree.
constexpr double kRotationScale = 916.7324722093172;
// One g at rest gives -8192, so the 16-bit value saturates at about 4 g either way.
constexpr double kAccelerationScale = -8192;

std::shared_ptr<spdlog::logger> log() { return core::logger("client"); }

// Rounded half away from zero, then kept within a signed 16-bit value.
int16_t rounded16(double value) { return int16_t(std::lround(std::clamp(value, -32768.0, 32767.0))); }

bool all_zero(const input::PadState& state) { return state == input::PadState{}; }

}  // namespace

Stick axes(platform::StickReading stick) {
  // Scaling by 32767 keeps both directions symmetric: -1 gives -32767, never -32768, and 0.5 gives
  // 16383 because the fraction is cut off.
  auto side = [](float v) { return int16_t(std::trunc(double(std::clamp(v, -1.0f, 1.0f)) * 32767.0)); };
  return {side(stick.x), side(stick.y)};
}

std::optional<input::InputEvent::TouchPoint> touch(std::optional<platform::FingerReading> finger) {
  if (!finger || (finger->x == 0 && finger->y == 0)) return std::nullopt;
  // Moves -1..1 to 0..1 before scaling, with y flipped because the reading grows upwards and the
  // host counts from the top. A finger at (0.5, 0) gives x = 0.75 × 1919 = 1439 and y = 0.5 × 941
  // = 470.5, rounded to 471.
  const double x = std::clamp(finger->x, -1.0f, 1.0f);
  const double y = std::clamp(finger->y, -1.0f, 1.0f);
  auto scaled = [](double v) { return uint16_t(std::min<long>(std::lround(v), 65535)); };
  return input::InputEvent::TouchPoint{scaled((x + 1) / 2 * kTouchRight), scaled((1 - y) / 2 * kTouchBottom)};
}

uint8_t trigger(float value) {
  return uint8_t(std::min<long>(std::lround(double(std::clamp(value, 0.0f, 1.0f)) * 255.0), 255));
}

// One radian per second gives 917; rounded16 saturates the result from about 35.7 radians per
// second.
int16_t rotation(float radians_per_second) { return rounded16(double(radians_per_second) * kRotationScale); }

int16_t acceleration(float g) { return rounded16(double(g) * kAccelerationScale); }

uint16_t buttons(const platform::ButtonReading& pressed) {
  namespace bit = input::pad_button;
  // Each pressed button contributes its own bit, so buttons held together are combined in one
  // mask.
  const std::pair<bool, uint16_t> table[] = {
      {pressed.dpad_up, bit::kDpadUp},
      {pressed.dpad_down, bit::kDpadDown},
      {pressed.dpad_left, bit::kDpadLeft},
      {pressed.dpad_right, bit::kDpadRight},
      {pressed.menu, bit::kMenu},
      {pressed.options, bit::kOptions},
      {pressed.left_stick, bit::kLeftStick},
      {pressed.right_stick, bit::kRightStick},
      {pressed.left_shoulder, bit::kLeftShoulder},
      {pressed.right_shoulder, bit::kRightShoulder},
      {pressed.home, bit::kHome},
      {pressed.touchpad, bit::kTouchpad},
      {pressed.a, bit::kA},
      {pressed.b, bit::kB},
      {pressed.x, bit::kX},
      {pressed.y, bit::kY},
  };
  uint16_t mask = 0;
  for (const auto& [down, value] : table) {
    if (down) mask |= value;
  }
  return mask;
}

Gamepads::Gamepads(std::unique_ptr<platform::ControllerSource> source, bool playstation_as_xbox)
    : source_(std::move(source)), playstation_as_xbox_(playstation_as_xbox) {}

bool Gamepads::any_occupied() const {
  return std::ranges::any_of(slots_, [](const auto& slot) { return slot.has_value(); });
}

// Kept slots do not count as occupied: with only those left, the loop falls back to the one-second
// scan, and a pad's final removal goes out with one of those wake-ups. Before the first poll the
// answer is now.
Instant Gamepads::wake_at(Instant now) const { return any_occupied() ? now + kSampling : next_scan_.value_or(now); }

void Gamepads::invalidate() {
  for (auto& slot : slots_) {
    if (slot && slot->sent) slot->sent->buttons = uint16_t(~slot->sent->buttons);
  }
}

// The order of the steps is the order the host sees: removals first, then neutral states for lost
// controllers, then fresh readings. Slots must be released before new controllers are placed, so
// that a place freed this turn can be taken in the same turn.
std::vector<input::InputEvent> Gamepads::poll(Instant now, bool playstation_as_xbox) {
  std::vector<input::InputEvent> out;
  bool due = false;
  if (!next_scan_ || now >= *next_scan_) {
    due = true;
    next_scan_ = now + kRescan;
  }
  for (uint8_t i = 0; i < kSlots; ++i) {
    // Runs before the early return below, so a kept pad expires even when the controller list is
    // not read this turn.
    if (absent_since_[i] && now - *absent_since_[i] >= kKeptFor) {
      absent_since_[i].reset();
      log()->info(kGoneForGood, i);
      out.push_back(input::InputEvent::PadRemoved{i});
    }
  }
  // An occupied slot forces a list reading at every poll, which is how a disconnection is noticed
  // without waiting for the next scan.
  if (!due && !any_occupied()) return out;
  const auto listed = source_->list();

  // The kind is fixed when a slot is taken, so a new preference needs every pad unplugged, kept
  // ones included. The loops below place the listed controllers again in this same poll. With no
  // pad in use, the change is noticed only at the next scan, since the early return comes first.
  if (playstation_as_xbox != playstation_as_xbox_) {
    playstation_as_xbox_ = playstation_as_xbox;
    for (uint8_t i = 0; i < kSlots; ++i) {
      if (slots_[i] || absent_since_[i]) out.push_back(input::InputEvent::PadRemoved{i});
      slots_[i].reset();
      absent_since_[i].reset();
    }
  }

  // A controller still listed but no longer extended counts as gone.
  auto extended = [&](platform::ControllerId id) {
    return std::ranges::any_of(listed, [&](const auto& info) { return info.id == id && info.extended; });
  };
  for (uint8_t i = 0; i < kSlots; ++i) {
    auto& slot = slots_[i];
    if (!slot || extended(slot->controller)) continue;
    // Neutral values go out before the slot is given up; otherwise the host would go on holding
    // the last buttons, sticks and contacts for as long as the pad stays plugged.
    if (slot->kind == Kind::PlayStation) out.push_back(input::InputEvent::PadSensors{.slot = i});
    out.push_back(input::InputEvent::Pad{i, {}});
    slot.reset();
    absent_since_[i] = now;
    log()->info(kGoneKept, i);
  }

  for (const auto& info : listed) {
    if (!info.extended) continue;
    // Already placed: the controller keeps its slot whatever its position in the list.
    if (std::ranges::any_of(slots_, [&](const auto& slot) { return slot && slot->controller == info.id; })) continue;
    // Kept slots are tried first, lowest index first, then empty ones. The match is by
    // availability, not by identity: with slot 1 kept and slot 0 empty, the next controller gets
    // slot 1. The slot reserved for the on-screen pad is passed over in both rounds.
    std::optional<uint8_t> free;
    for (uint8_t i = 0; i < kSlots && !free; ++i) {
      if (!slots_[i] && absent_since_[i] && reserved_ != i) free = i;
    }
    for (uint8_t i = 0; i < kSlots && !free; ++i) {
      if (!slots_[i] && reserved_ != i) free = i;
    }
    // No slot left: the controller is ignored for now and considered again at each later list
    // reading.
    if (!free) continue;
    if (absent_since_[*free]) {
      absent_since_[*free].reset();
      log()->info(kBack, *free);
    }
    const bool playstation = info.playstation && !playstation_as_xbox_;
    log()->info(kPlugged, *free, playstation);
    // The new slot has no sent state, which makes read_slot send its first reading whatever the
    // values.
    slots_[*free] = Slot{.kind = playstation ? Kind::PlayStation : Kind::Xbox, .controller = info.id};
  }

  for (uint8_t i = 0; i < kSlots; ++i) {
    if (slots_[i]) read_slot(i, *slots_[i], out);
  }
  return out;
}

void Gamepads::read_slot(uint8_t index, Slot& slot, std::vector<input::InputEvent>& out) {
  const auto reading = source_->read(slot.controller);
  // Gone since the list was read: the next list says so.
  if (!reading) return;
  if (slot.kind == Kind::PlayStation) {
    input::InputEvent::PadSensors now{.slot = index,
                                      .first_touch = touch(reading->touchpad_primary),
                                      .second_touch = touch(reading->touchpad_secondary)};
    // Without motion data the values keep their defaults; the rotation rate may be missing on its
    // own while acceleration is still read.
    if (reading->motion) {
      const auto& motion = *reading->motion;
      for (size_t i = 0; i < 3; ++i) {
        if (motion.rotation_rate) now.rotation_rate[i] = rotation((*motion.rotation_rate)[i]);
        now.acceleration[i] = acceleration(motion.acceleration[i]);
      }
    }
    // An inactive contact always reads (0, 0), so comparing the values is
    // comparing the flags and, for active contacts, the positions.
    const bool changed = now.first_touch != slot.touch1 || now.second_touch != slot.touch2 ||
                         now.rotation_rate != slot.rotation || now.acceleration != slot.acceleration;
    // The first reading goes out even if nothing differs from the defaults. This test must come
    // before the end of the method, where sent is filled.
    if (changed || !slot.sent) out.push_back(now);
    slot.touch1 = now.first_touch;
    slot.touch2 = now.second_touch;
    slot.rotation = now.rotation_rate;
    slot.acceleration = now.acceleration;
  }
  const auto left = axes(reading->left_stick);
  const auto right = axes(reading->right_stick);
  const input::PadState state{.buttons = buttons(reading->buttons),
                              .left_x = left.x,
                              .left_y = left.y,
                              .right_x = right.x,
                              .right_y = right.y,
                              .left_trigger = trigger(reading->left_trigger),
                              .right_trigger = trigger(reading->right_trigger)};
  // An empty sent differs from any state, so an untouched controller still produces its first
  // event.
  if (slot.sent != state) {
    out.push_back(input::InputEvent::Pad{index, state});
    slot.sent = state;
  }
}

bool pause_bot_for_pad(std::span<const input::InputEvent> events, bool bot_stopped, std::atomic<bool>& bot_paused) {
  if (bot_stopped || bot_paused.load()) return false;
  // An all-zero state does not count as a touch, so the neutral state sent for a lost controller
  // cannot pause the bot.
  const bool touched = std::ranges::any_of(events, [](const input::InputEvent& event) {
    const auto* pad = event.get_if<input::InputEvent::Pad>();
    return pad && pad->slot == 0 && !all_zero(pad->state);
  });
  if (!touched) return false;
  // The exchange returns the earlier value, so if something else set the flag since the check
  // above, this call reports false and the pause is announced once.
  return !bot_paused.exchange(true);
}

void keep_alive(const RecentPads& recent, std::vector<input::InputEvent>& queue, Instant now) {
  // A state repeated after a release of everything would press the held buttons again.
  if (std::ranges::any_of(queue, [](const auto& event) { return event.template is<input::InputEvent::ReleaseAll>(); }))
    return;
  for (const auto& [slot, entry] : recent) {
    const auto& [state, sent_at] = entry;
    if (now - sent_at < kKeepAlive) continue;
    // The repeat would be appended last: after a newer state it would bring back old values, and
    // after a removal it would address a pad just taken away.
    const bool queued = std::ranges::any_of(queue, [slot](const input::InputEvent& event) {
      if (const auto* pad = event.get_if<input::InputEvent::Pad>()) return pad->slot == slot;
      if (const auto* removed = event.get_if<input::InputEvent::PadRemoved>()) return removed->slot == slot;
      return false;
    });
    if (!queued) queue.push_back(input::InputEvent::Pad{slot, state});
  }
}

std::optional<Instant> keep_alive_due(const RecentPads& recent) {
  std::optional<Instant> due;
  // The oldest record decides: states sent at 20 ms and 50 ms give 120 ms.
  for (const auto& [slot, entry] : recent) {
    const auto at = entry.second + kKeepAlive;
    if (!due || at < *due) due = at;
  }
  return due;
}

}  // namespace varnel::gamepad
