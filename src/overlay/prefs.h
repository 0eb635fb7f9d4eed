// The overlay's own preferences ("menu.json" in the data directory): menu
// handle side, key labels, pad captions, HUD look, video margins, key row,
// upscaling, volume, controller presentation and partial-frame decoding.
//
// The file is read strictly: any wrong type, unknown variant name,
// out-of-range number, key given twice, surplus array element or trailing
// text discards the whole file, and every setting takes its default. A key
// this version does not know is skipped. After a good read a few values are
// corrected (volume, inset, margins) before the overlay uses them; the HUD
// size is kept as read and bounded where the HUD draws.
//
// The file is written whole after every change, compact, keys in a fixed
// order, through a temporary file renamed over the old one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace varnel::overlay {

// Each enumeration's index 0 is its default; the file names the variants.
enum class Side : uint8_t { Left, Right };
enum class Layout : uint8_t { UsQwerty, FrAzerty, Client };
enum class PadKind : uint8_t { Xbox, PlayStation, Switch };
enum class KeyRow : uint8_t { Always, Physical, Never };
enum class Upscale : uint8_t { Off, Soft, Sharp };
enum class Inset : uint8_t { Auto, None, Manual };
enum class HudMode : uint8_t { Off, OnConnect, Always };
enum class HudColor : uint8_t { Blue, White, Green, Orange, Pink, Violet };
enum class HudStyle : uint8_t { Bubbles, Bar };
enum class HudCorner : uint8_t { BottomLeft, TopLeft, TopRight, BottomRight };
enum class HudLayout : uint8_t { Row, Column };

struct HudPrefs {
  HudMode mode = HudMode::OnConnect;
  uint32_t items = 31;  // bit mask of the figures shown
  uint8_t transparency = 45;
  HudColor color = HudColor::Blue;
  uint8_t size = 12;  // points
  HudLayout layout = HudLayout::Row;
  HudCorner corner = HudCorner::BottomLeft;
  HudStyle style = HudStyle::Bubbles;

  friend bool operator==(const HudPrefs&, const HudPrefs&) = default;
};

// The corrected record, as the overlay keeps it (the file's negative flags
// turned positive, "square_corners" folded into the inset).
struct Prefs {
  Side side = Side::Left;
  Layout layout = Layout::UsQwerty;
  PadKind pad_kind = PadKind::Xbox;
  HudPrefs hud;
  bool auto_keyboard = true;
  Inset inset = Inset::Auto;
  uint8_t inset_pt = 12;
  KeyRow key_row = KeyRow::Always;
  Upscale scaling = Upscale::Off;
  uint8_t volume = 100;  // percent
  bool ps_as_xbox = false;
  bool decode_partial = true;

  friend bool operator==(const Prefs&, const Prefs&) = default;
};

// The record of a menu.json text; the defaults when the text is refused.
[[nodiscard]] Prefs read_prefs(std::string_view text);
// The same for `dir`/menu.json; the defaults when it cannot be read.
[[nodiscard]] Prefs load_prefs(const std::filesystem::path& dir);
// The data directory's file; the defaults without a data directory.
[[nodiscard]] Prefs load_prefs();

// The compact JSON text of the record (what the reader takes back).
[[nodiscard]] std::string prefs_text(const Prefs& prefs);
// Replaces `dir`/menu.json with the record's text.
[[nodiscard]] core::Status write_prefs(const Prefs& prefs, const std::filesystem::path& dir);
// Writes the data directory's file; a failure is only logged, as the warning
// "réglages du menu non enregistrés" with the error.
void save_prefs(const Prefs& prefs);

}  // namespace varnel::overlay
