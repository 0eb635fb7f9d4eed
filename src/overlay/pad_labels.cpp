/*
 * Turns a button mask into the caption drawn on it: its single set bit picks a row of one constant
 * table and the caption kind picks the column.
 */
#include "overlay/pad_labels.h"

#include <array>
#include <bit>

namespace varnel::overlay {
namespace {

constexpr std::string_view kNone = "×";

// By bit, then Xbox, PlayStation, Switch.
constexpr std::array<std::array<std::string_view, 3>, 18> kCaptions = {{
    {"▲", "▲", "▲"},
    {"▼", "▼", "▼"},
    {"◀", "◀", "◀"},
    {"▶", "▶", "▶"},
    {"☰", "☰", "+"},
    {"⧉", "⧉", "−"},
    {"L3", "L3", "L3"},
    {"R3", "R3", "R3"},
    {"LB", "L1", "L"},
    {"RB", "R1", "R"},
    {"⌂", "PS", "⌂"},
    {"×", "×", "×"},
    {"A", "✕", "B"},
    {"B", "○", "A"},
    {"X", "□", "Y"},
    {"Y", "△", "X"},
    {"LT", "L2", "ZL"},
    {"RT", "R2", "ZR"},
}};

}  // namespace

std::string_view label(PadKind kind, uint32_t mask) {
  if (std::popcount(mask) != 1) return kNone;
  const auto bit = size_t(std::countr_zero(mask));
  // The pad's hide button, 0x40000, is bit 18, past the last row, 17, so it reads "×".
  if (bit >= kCaptions.size()) return kNone;
  return kCaptions[bit][size_t(kind)];
}

}  // namespace varnel::overlay
