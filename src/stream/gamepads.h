// The device's game controllers as up to four pads on the host. Each turn
// of a focused stream window, `Gamepads::poll` reads the controllers and
// turns what changed into pad events; a pad whose controller went away stays
// plugged on the host for a while, so that the controller coming back gets
// its place again. All of it runs on the main thread.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "input/event.h"
#include "platform/controllers.h"
#include "render/pace.h"

namespace varnel::gamepad {

using Instant = pace::Instant;

inline constexpr size_t kSlots = 4;
// With no pad in use, the controller list is read at most this often.
inline constexpr auto kRescan = std::chrono::seconds(1);
// How long a pad stays plugged on the host after its controller went away.
inline constexpr auto kKeptFor = std::chrono::seconds(90);
// While a pad is in use the loop wakes this often to sample it.
inline constexpr auto kSampling = std::chrono::milliseconds(4);
// An unchanged pad state is sent again this often, so the host can tell a
// held pad from a lost one.
inline constexpr auto kKeepAlive = std::chrono::milliseconds(100);

// Written to the bot's log when a controller takes the pad back.
inline constexpr const char* kPadTakenBack = "manette touchée : pause (Ctrl+Alt+Maj+B pour reprendre)";

// ---- Readings: from the platform's units to the fixed-point values of the pad events.

struct Stick {
  int16_t x = 0;
  int16_t y = 0;
  friend bool operator==(const Stick&, const Stick&) = default;
};
// Each side clamped to -1..1 and scaled to ±32767, truncated; no dead zone.
[[nodiscard]] Stick axes(platform::StickReading stick);
// A touchpad contact: none when the controller has no touchpad or the finger
// reads exactly (0, 0); else x 0..1919 from the left, y 0..941 from the top.
[[nodiscard]] std::optional<input::InputEvent::TouchPoint> touch(std::optional<platform::FingerReading> finger);
// 0..1 to 0..255, rounded.
[[nodiscard]] uint8_t trigger(float value);
// Radians per second to sixteenths of a degree per second.
[[nodiscard]] int16_t rotation(float radians_per_second);
// g to the host's accelerometer units (8192 per g, opposite sign).
[[nodiscard]] int16_t acceleration(float g);
[[nodiscard]] uint16_t buttons(const platform::ButtonReading& pressed);

// ---- Slots

enum class Kind : uint8_t { Xbox, PlayStation };

struct Slot {
  // Set when the slot is taken; a PlayStation controller is presented as an
  // Xbox one while the preference asks for it.
  Kind kind = Kind::Xbox;
  platform::ControllerId controller{};
  // Touchpad and motion values last sent (PlayStation kind only).
  std::optional<input::InputEvent::TouchPoint> touch1;
  std::optional<input::InputEvent::TouchPoint> touch2;
  std::array<int16_t, 3> rotation{};
  std::array<int16_t, 3> acceleration{};
  // None until the slot's first state went out.
  std::optional<input::PadState> sent;
};

class Gamepads {
 public:
  // `playstation_as_xbox`: the overlay's preference when the stream starts.
  explicit Gamepads(std::unique_ptr<platform::ControllerSource> source, bool playstation_as_xbox = false);

  // One turn's reading, while the stream window has the focus: the pad
  // events for the host, in order. `playstation_as_xbox` is the overlay's
  // preference now; a change plugs every pad again.
  [[nodiscard]] std::vector<input::InputEvent> poll(Instant now, bool playstation_as_xbox);

  // The host is sent every pad's state again at the next poll (after focus
  // loss, or when the overlay's menu opened).
  void invalidate();

  // When the loop should wake for the next poll while the window has the
  // focus: soon while a pad is in use, else at the next list reading. The
  // caller keeps it no earlier than now.
  [[nodiscard]] Instant wake_at(Instant now) const;

  const std::array<std::optional<Slot>, kSlots>& slots() const { return slots_; }
  // The on-screen pad took `slot`: controllers plugged in later skip it, so
  // that two pads never share one host pad.
  void keep_free(uint8_t slot) { reserved_ = slot; }
  // Set while the slot is kept for a controller that went away.
  std::optional<Instant> absent_since(size_t slot) const { return absent_since_.at(slot); }

 private:
  bool any_occupied() const;
  void read_slot(uint8_t index, Slot& slot, std::vector<input::InputEvent>& out);

  std::unique_ptr<platform::ControllerSource> source_;
  bool playstation_as_xbox_ = false;
  // None until the first poll, which scans at once whatever the clock reads.
  std::optional<Instant> next_scan_;
  std::array<std::optional<Instant>, kSlots> absent_since_{};
  std::array<std::optional<Slot>, kSlots> slots_{};
  std::optional<uint8_t> reserved_;
};

// ---- Around the poll

// True when `events` (one poll's) move the host's pad 0 away from all zero:
// a controller wants the pad back from a running bot. When the bot is
// neither stopped nor paused, its pause flag is set; the result says whether
// this call set it (the caller then writes kPadTakenBack to the bot's log).
// The events are still sent.
[[nodiscard]] bool pause_bot_for_pad(std::span<const input::InputEvent> events, bool bot_stopped,
                                     std::atomic<bool>& bot_paused);

// The stream's record of the last pad state sent per slot and when.
using RecentPads = std::map<uint8_t, std::pair<input::PadState, Instant>>;

// Queues again each recorded pad state that was sent at least kKeepAlive ago,
// unless the queue already holds a state or a removal for its slot, or a
// release of everything.
void keep_alive(const RecentPads& recent, std::vector<input::InputEvent>& queue, Instant now);
// The earliest instant a recorded state falls due again, read once this
// turn's queue is flushed and recorded; none without a recorded state. The
// caller keeps it no earlier than the shortest wake-up distance.
[[nodiscard]] std::optional<Instant> keep_alive_due(const RecentPads& recent);

}  // namespace varnel::gamepad
