// Key combinations as input events for the host: the shortcuts page sends
// them (Ctrl+Alt+Delete, Win+R, AltGr with a character...).
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "input/event.h"

namespace varnel::overlay {

// A key by its PC set-1 scan code and E0 flag.
struct ComboKey {
  uint16_t scan = 0;
  bool extended = false;
};

// Each key down in order, then each up in reverse order.
[[nodiscard]] std::vector<input::InputEvent> combo(std::span<const ComboKey> keys);
// The keys down, one text event with `character`, the keys up in reverse.
[[nodiscard]] std::vector<input::InputEvent> text_combo(std::span<const ComboKey> keys, uint32_t character);

// The automatic video inset for a screen corner radius in points: the
// distance from a rounded corner's tip to where a 45° line meets its
// curve, plus one; none on square corners.
[[nodiscard]] double auto_inset(double corner_radius);

}  // namespace varnel::overlay
