// What the overlay asks the stream to do after a frame. The overlay never
// talks to the host or the network itself: input it makes (on-screen keys,
// pad states) travels inside `Action::Input`, and the stream carries out the
// frame's actions in order once the frame is drawn.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "input/event.h"
#include "proto/control.h"

namespace varnel::overlay {

// Pad-state and pad-removed events the overlay makes carry this slot: the
// stream replaces it by the on-screen pad's slot.
inline constexpr uint8_t kOnScreenPadSlot = 4;

struct Action {
  struct Input {
    std::vector<input::InputEvent> events;
  };
  struct Config {
    proto::control::ConfigRequest request;
  };
  struct SelectDisplay {
    size_t index = 0;
  };
  struct AllDisplays {};
  struct AddDisplay {
    std::string mode;  // "{w}x{h}@{hz}"
  };
  struct RemoveDisplay {
    std::string id;
  };
  struct Fullscreen {};
  struct RelativeMouse {
    bool on = false;
  };
  struct Keyframe {};
  struct Bench {};
  struct DeviceKeyboard {
    bool shown = false;
  };
  struct BotInstruction {
    std::string text;
  };
  struct BotPause {};
  struct BotStart {
    std::string recipe;
  };
  struct BotStop {};
  struct BotModel {
    std::string name;
  };
  struct SettingsLevel {
    bool advanced = false;
    bool per_host = false;
  };
  struct Retest {};
  // The Debug page's simulated loss and its "décoder les tranches reçues".
  struct LossSim {
    uint8_t loss_pct = 0;
    uint8_t burst_len = 1;
    bool decode_partial = true;
  };
  // The Flux page's display pacing, for this device.
  struct Paced {
    bool on = false;
  };
  struct Disconnect {};

  // In tag order.
  using Kind = std::variant<Input, Config, SelectDisplay, AllDisplays, AddDisplay, RemoveDisplay, Fullscreen,
                            RelativeMouse, Keyframe, Bench, DeviceKeyboard, BotInstruction, BotPause, BotStart,
                            BotStop, BotModel, SettingsLevel, Retest, LossSim, Paced, Disconnect>;
  Kind kind;

  template <class K>
    requires std::is_constructible_v<Kind, K>
  Action(K k) : kind(std::move(k)) {}

  template <class K>
  bool is() const {
    return std::holds_alternative<K>(kind);
  }
  template <class K>
  const K* get_if() const {
    return std::get_if<K>(&kind);
  }
};

using Actions = std::vector<Action>;

// A pointer: the mouse, or one touch by its id.
struct PointId {
  enum class Kind : uint8_t { Mouse, Touch };
  Kind kind = Kind::Mouse;
  uint64_t touch = 0;
  static PointId mouse() { return {}; }
  static PointId finger(uint64_t id) { return {Kind::Touch, id}; }
  friend bool operator==(const PointId&, const PointId&) = default;
};

}  // namespace varnel::overlay
