/*
 * Builds the event lists of key combinations and computes the video inset. Keys go down in the
 * given order and come up in reverse, so a modifier listed first is held around all the others.
 * Nothing is sent here: the caller gets the list.
 */
#include "overlay/keys.h"

#include <cmath>

namespace varnel::overlay {
namespace {

void downs(std::span<const ComboKey> keys, std::vector<input::InputEvent>& out) {
  for (const auto& k : keys) out.push_back(input::InputEvent::Key{k.scan, true, k.extended});
}

void ups(std::span<const ComboKey> keys, std::vector<input::InputEvent>& out) {
  for (auto it = keys.rbegin(); it != keys.rend(); ++it)
    out.push_back(input::InputEvent::Key{it->scan, false, it->extended});
}

}  // namespace

std::vector<input::InputEvent> combo(std::span<const ComboKey> keys) {
  std::vector<input::InputEvent> out;
  downs(keys, out);
  ups(keys, out);
  return out;
}

std::vector<input::InputEvent> text_combo(std::span<const ComboKey> keys, uint32_t character) {
  std::vector<input::InputEvent> out;
  downs(keys, out);
  out.push_back(input::InputEvent::Text{character});
  ups(keys, out);
  return out;
}

double auto_inset(double corner_radius) {
  // 1 − √2/2: how far a rounded corner's curve reaches in along the diagonal.
  constexpr double kCornerInward = 0.29289323;
  // Negated so that NaN gives 0 as well.
  if (!(corner_radius > 0)) return 0.0;
  // A radius of 40 gives 11.7, rounded up to 12, plus 1: 13.
  return std::ceil(corner_radius * kCornerInward) + 1.0;
}

}  // namespace varnel::overlay
