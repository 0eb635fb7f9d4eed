// The shell's widget set, drawn on the toolkit's painter: the palette, the
// line icons, the ring mark and the word mark, buttons in three styles,
// square icon buttons, menu rows, chips, the titled panel, the view heading
// and the spinner. Colours are premultiplied bytes; every widget scales
// them by the style's alpha, so a pushed alpha dims a whole card. Each
// widget records what it drew into the active draw recorder (tests find
// and press items by their text) and keeps no state between frames.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "render/colour.h"
#include "render/draw_recorder.h"

namespace varnel::shell::shell_ui {

using render::Rgba;
using Rect = render::RectPt;

namespace palette {
inline constexpr Rgba kAccent{0x27, 0xB6, 0xFF, 255};
inline constexpr Rgba kAccentLight{0x9F, 0xE2, 0xFF, 255};
inline constexpr Rgba kText{0xE6, 0xF1, 0xFB, 255};
inline constexpr Rgba kMuted{0x81, 0x95, 0xAD, 255};
inline constexpr Rgba kBorder{0x1A, 0x26, 0x38, 255};
inline constexpr Rgba kPage{0x04, 0x07, 0x0C, 255};
inline constexpr Rgba kBar{0x07, 0x0F, 0x19, 255};
inline constexpr Rgba kRail{0x05, 0x0A, 0x12, 255};
inline constexpr Rgba kCard{0x0A, 0x11, 0x1C, 255};
inline constexpr Rgba kModal{0x07, 0x0C, 0x14, 255};
inline constexpr Rgba kBadge{0x0F, 0x18, 0x28, 255};
inline constexpr Rgba kDanger{0xFF, 0x5A, 0x64, 255};
inline constexpr Rgba kSuccess{0x35, 0xD4, 0x9A, 255};
inline constexpr Rgba kPrimaryText{0x02, 0x10, 0x1C, 255};
inline constexpr Rgba kDisabledText{77, 89, 104, 153};
// Tints of the accent, the dark glass and the faint white.
inline constexpr Rgba kTint31{5, 22, 31, 31};
inline constexpr Rgba kTint36{5, 25, 36, 36};
inline constexpr Rgba kTint20{3, 15, 20, 20};
inline constexpr Rgba kTint46{7, 33, 46, 46};
inline constexpr Rgba kTint153{23, 109, 153, 153};
inline constexpr Rgba kTint179{27, 127, 179, 179};
inline constexpr Rgba kGlass{2, 4, 7, 153};
inline constexpr Rgba kFaintWhite{10, 10, 10, 10};
inline constexpr Rgba kUnlitRing{58, 67, 78, 115};
}  // namespace palette

// What a widget lays out of one text, in characters: more than any text
// of the shell's own and a few lines of a card or a toast. A longer text (a
// server's message, a host's name) shows its start, cut there with "…":
// the toolkit lays out and reserves room for every character it is given.
inline constexpr size_t kLongestText = 400;

enum class ButtonStyle : uint8_t { Primary = 0, Secondary = 1, Quiet = 2 };
enum class ChipKind : uint8_t { Neutral = 0, Ok = 1, Dim = 2, Accent = 3 };

// A chip's text (before the kind's decoration) and kind, as the views'
// rules choose them.
struct ChipText {
  std::string text;
  ChipKind kind = ChipKind::Neutral;
  friend bool operator==(const ChipText&, const ChipText&) = default;
};
inline constexpr uint8_t kNoIcon = 255;

// The icons by number; any other number draws the bolt.
enum Icon : uint8_t {
  kBolt = 0, kCorners = 1, kRefresh = 2, kMonitor = 3, kGear = 4,
  kCross = 5, kPerson = 6, kSignOut = 7, kSwap = 8, kSsoRing = 9,
};

// What an interactive widget answers.
struct Response {
  Rect rect;
  bool hovered = false;
  bool held = false;
  bool clicked = false;
  [[nodiscard]] bool highlighted() const { return hovered || held; }
};

// colour × f: each premultiplied channel multiplied, rounded, capped at 255.
[[nodiscard]] Rgba times(Rgba colour, float f);
// The colour as the toolkit draws it, dimmed by the style's alpha.
[[nodiscard]] ImU32 im(Rgba colour);
// The pulse of the ring marks at GUI time `t` seconds.
[[nodiscard]] float pulse(double t);

// ---- painting (recorded)
void fill(ImDrawList* list, Rect r, Rgba colour, float rounding, std::string_view name = {});
void stroke(ImDrawList* list, Rect r, Rgba colour, float rounding, float width = 1.0f, std::string_view name = {});
void line(ImDrawList* list, ImVec2 a, ImVec2 b, Rgba colour, float width = 1.0f, std::string_view name = {});
void ellipse(ImDrawList* list, ImVec2 centre, float rx, float ry, Rgba colour, float width,
             std::string_view name = {});
void ellipse_filled(ImDrawList* list, ImVec2 centre, float rx, float ry, Rgba colour, std::string_view name = {});
// A blurred shadow as a few widening rounded rectangles whose alphas add
// up to the shadow's.
void shadow(ImDrawList* list, Rect r, float rounding, Rgba colour, ImVec2 offset, float blur);
// Every text below is laid out up to kLongestText characters.
// Text in the proportional (or bold) family at `size` points; `box`: what
// it must fit sideways (a widget's rectangle).
void text_at(ImDrawList* list, ImVec2 pos, float size, Rgba colour, std::string_view text, bool strong = false,
             std::optional<Rect> box = std::nullopt);
// The text as it fits `width` points on one line: its controls (line
// breaks among them) shown escaped as the console shows them, whole when it
// fits, else cut at a character and ended with "…". Names from outside are
// drawn this way.
[[nodiscard]] std::string fitted(std::string_view text, float size, float width, bool strong = false);
// `fitted` text painted at `pos`, recorded as meant to be cut; its size.
ImVec2 text_cut(ImDrawList* list, ImVec2 pos, float size, Rgba colour, std::string_view text, float width,
                bool strong = false);
[[nodiscard]] ImVec2 text_size(float size, std::string_view text, bool strong = false, float wrap = 0);

// ---- layout
// Exactly `points` between the bottom of the line above and the next item:
// a gap laid out as an item of its own would get the item spacing on both
// its sides. A second gap in a row replaces the first.
void gap(float points);
// A column of `count` rows laid out from the cursor down, `between` points
// apart, row i `height(i)` points high. Only the rows that meet the
// window's visible part are drawn (`draw(i)`, the cursor at the row's top
// left); the others only take their room, so a list of thousands costs the
// rows in view. Afterwards the cursor stands as after the last row laid out
// as one item `width` wide.
void rows_in_view(size_t count, float width, float between, const std::function<float(size_t)>& height,
                  const std::function<void(size_t)>& draw);
// The same for rows all `height` high: only the rows in view are read.
void rows_in_view(size_t count, float width, float between, float height, const std::function<void(size_t)>& draw);
// The inner margins of a framed input (text field, drop-down) of `margin`
// whose height reaches at least the theme's interactive height.
[[nodiscard]] ImVec2 input_padding(ImVec2 margin);

// ---- widgets
void paint_icon(ImDrawList* list, uint8_t icon, Rgba colour, ImVec2 centre, float size);
void varnel(ImDrawList* list, Rgba colour, bool lit, ImVec2 centre, float width, float height, float pulse);
void wordmark(float size, float pulse);
// A label laid out as an item.
void label(std::string_view text, float size, Rgba colour, bool strong = false, float wrap_width = 0);
// A label on one line of at most `width` points, cut with "…" past it.
void label_cut(std::string_view text, float size, Rgba colour, float width, bool strong = false);
// A label in the monospaced family, for texts read character by character
// (key fingerprints, device ids, addresses); the proportional one when it
// is missing. One line: controls are shown escaped.
void mono_label(std::string_view text, float size, Rgba colour);
Response icon_button(uint8_t icon, const char* hover_text, float size);
// A button beside a taller item of its line is centred on it. Filling the
// width without a width given fills the available width.
Response button(ButtonStyle style, uint8_t icon, std::string_view text, bool fill_width = false, bool enabled = true,
                float width = 0);
Response menu_item(uint8_t icon, std::string_view text);
Response chip(std::string_view text, ChipKind kind);
// The size a chip of that text and kind takes; one line high whatever the text.
[[nodiscard]] ImVec2 chip_size(std::string_view text, ChipKind kind);
void panel(const std::optional<std::string_view>& title, const std::function<void()>& content);
// A card's frame over `r`: the optional fill, a one-point border, corner
// radius 14.
void card_frame(ImDrawList* list, Rect r, std::optional<Rgba> fill);
// What `content` lays out, inside margins, framed as a card over the full
// width; the frame's rectangle. The cursor is left where the content ended.
Rect framed(std::optional<Rgba> fill, float margin_x, float margin_y, const std::function<void()>& content);
void view_head(std::string_view title, std::string_view subtitle, const std::function<void()>& right);
// A turning arc; asks the GUI for the next frame.
void spinner(float size, Rgba colour);

}  // namespace varnel::shell::shell_ui
