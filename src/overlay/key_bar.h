// The on-screen keys' contents: the key bar shown with the device keyboard
// (Escape, Tab, F1 to F12, arrows, Home, End, Delete, Print Screen and four
// latching modifiers), the key row under the picture (Escape, F1 to F12),
// and the printed labels of layout-dependent keys. Where the two areas sit
// is key_areas.h's.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "overlay/prefs.h"

namespace varnel::overlay {

// A key by its PC set-1 scan code and E0 flag, with its label.
struct BarKey {
  const char* label;
  uint16_t scan;
  bool extended;
  bool function;  // F1 to F12
};
[[nodiscard]] std::span<const BarKey> key_bar_keys();
[[nodiscard]] std::span<const BarKey> key_row_keys();

// Spacing between the bar's buttons and rows; their height.
inline constexpr float kKeyBarGap = 5;
inline constexpr float kKeyBarButtonHeight = 34;

// The key bar's layout for a content width: one row of every key when the
// keys can be 34 points wide, else the other keys on a first row and the
// function keys sharing its width on a second. Modifiers are 1.25 keys wide.
struct KeyBarLayout {
  bool two_rows = false;
  size_t first_row_keys = 0;  // keys of the first row, modifiers apart
  float u = 0;  // a key's width, 26..48
  float first_row_width = 0;
  float function_key_width = 0;  // second row
  size_t buttons() const { return 4 + (two_rows ? first_row_keys + 12 : first_row_keys); }
};
[[nodiscard]] KeyBarLayout key_bar_layout(float content_width);

// The modifier buttons of the bar, left to right, by their index in the
// overlay's one-shot modifiers (Ctrl, Alt, Shift, Win), and their labels.
[[nodiscard]] std::span<const uint8_t> key_bar_mods();
[[nodiscard]] const char* mod_label(uint8_t mod, bool mac_host);

// The printed label of a scan code on a built-in layout: letters upper
// case, symbols from the layout's table, empty for any other key (and for
// the Client layout, whose labels come from the overlay's table).
[[nodiscard]] std::string fixed_label(Layout layout, uint16_t scan);

}  // namespace varnel::overlay
