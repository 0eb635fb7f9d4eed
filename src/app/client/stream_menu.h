// The overlay's preferences that the stream reads when its window is
// attached ("menu.json" in the data directory), with the corrections the
// stream applies before using them. Until the overlay itself exists only
// the values the stream acts on are kept.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "render/fsr.h"

namespace varnel::client {

enum class Inset : uint8_t { None, Auto, Given };

struct MenuValues {
  uint8_t volume = 100;  // percent, at most 100
  bool partial_frames = true;
  bool ps_as_xbox = false;
  uint32_t hud_size = 12;
  Inset inset = Inset::Auto;
  render::gpu::Scaling scaling = render::gpu::Scaling::Off;

  friend bool operator==(const MenuValues&, const MenuValues&) = default;
};

// The corrected values of a menu.json text; the defaults when the text is
// not a JSON object.
[[nodiscard]] MenuValues menu_values(std::string_view text);
// The same for the file in `dir`; the defaults when it cannot be read.
[[nodiscard]] MenuValues load_menu_values(const std::filesystem::path& dir);

}  // namespace varnel::client
