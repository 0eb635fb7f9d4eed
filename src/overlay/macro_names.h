// Readable names for the macro editor and bar: durations, stick
// directions, the special keys the key choice offers, the pad buttons by
// group, and the names the macro page proposes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "macros/model.h"

namespace varnel::overlay::macros {

// "50 ms", "1,5 s", "1 min 05 s".
[[nodiscard]] std::string duration_text(uint32_t ms);

// A special key: scan code, E0 flag and name.
struct KeyName {
  uint16_t sc;
  bool ext;
  const char* name;
};
// In the order the key choice lists them.
[[nodiscard]] std::span<const KeyName> key_names();

// A group of pad buttons in the pad choice: its header and masks.
struct PadGroup {
  const char* header;
  std::span<const uint32_t> masks;
};
[[nodiscard]] std::span<const PadGroup> pad_groups();

// "haut-droite", "gauche", "centre"... with positive y up.
[[nodiscard]] const char* stick_direction(int x, int y);

// "Macro {n}" with the smallest n from 1 that no macro of `list` is named.
[[nodiscard]] std::string new_macro_name(const MacroList& list);
// "{n} étape{s}, {duration of one pass}".
[[nodiscard]] std::string macro_summary(const Macro& macro);

// The editor's kinds of step: a key pressed briefly or held, a press, a
// release, a wait.
enum class StepKind : uint8_t { Press, Hold, Down, Up, Wait };
inline constexpr uint32_t kNewHoldMs = 1000;
inline constexpr uint32_t kNewWaitMs = 500;
inline const Input kSpace{Input::Key{0x39, false}};

[[nodiscard]] StepKind kind_of(const Step& step);
// The input of a key, press or release step; nothing for a wait.
[[nodiscard]] const Input* input_of(const Step& step);
// The input a new key step takes: the last one the steps name, else Space.
[[nodiscard]] Input last_input(const std::vector<Step>& steps);
// The step rebuilt as another kind: the input stays (Space after a wait),
// the modifiers only from a key step.
[[nodiscard]] Step with_kind(const Step& step, StepKind kind);

}  // namespace varnel::overlay::macros
