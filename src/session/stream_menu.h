// The values of the overlay's preferences ("menu.json") that the stream
// itself acts on, whether or not an overlay could be built: the volume, the
// partial frames, the controller presentation, the HUD size, the inset and
// the upscaling.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "render/fsr.h"

namespace varnel::overlay {
struct Prefs;
}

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

// The stream's share of the corrected preferences.
[[nodiscard]] MenuValues menu_values(const overlay::Prefs& prefs);
// The corrected values of a menu.json text; the defaults when the text is
// refused.
[[nodiscard]] MenuValues menu_values(std::string_view text);
// The same for the file in `dir`; the defaults when it cannot be read.
[[nodiscard]] MenuValues load_menu_values(const std::filesystem::path& dir);

}  // namespace varnel::client
