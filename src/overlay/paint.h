// The overlay's painter and widgets: thin wrappers over the GUI toolkit that
// take the overlay's premultiplied colours and record what they draw into
// the active draw recorder (tests find controls by their text).
#pragma once

#include <imgui.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "render/colour.h"
#include "render/draw_recorder.h"

namespace varnel::overlay::paint {

using render::DrawLayer;
using render::Rgba;
using Rect = render::RectPt;

// A premultiplied colour as the toolkit's packed straight colour.
[[nodiscard]] ImU32 im(Rgba colour);
[[nodiscard]] ImVec4 im4(Rgba colour);
// A straight colour (bytes) premultiplied.
[[nodiscard]] Rgba unmul(uint8_t r, uint8_t g, uint8_t b, uint8_t a);

// What a label lays out of one text, in characters: more than any text of
// the overlay's own. A longer one from outside (a host's name, a model's
// answer, a macro's name) shows its start cut with "…": the toolkit lays
// out and reserves room for every character it is given.
inline constexpr size_t kLongestText = 400;

[[nodiscard]] inline ImVec2 v(float x, float y) { return ImVec2(x, y); }
[[nodiscard]] Rect item_rect();
// Where the next framed item, `width` points wide, goes: a drop-down's box
// is recorded from it before the list it opens becomes the current window.
[[nodiscard]] Rect next_frame_rect(float width);

void fill(ImDrawList* list, Rect r, Rgba colour, float rounding, ImDrawFlags corners, DrawLayer layer,
          std::string_view name = {});
void stroke(ImDrawList* list, Rect r, Rgba colour, float rounding, ImDrawFlags corners, float width,
            DrawLayer layer);
void line(ImDrawList* list, ImVec2 a, ImVec2 b, Rgba colour, float width, DrawLayer layer,
          std::string_view name = {});
void circle(ImDrawList* list, ImVec2 centre, float radius, Rgba colour, float width, DrawLayer layer);

// Records a window or floating area of the overlay, which takes the
// pointer over whatever lies under it; `modal` when it is the one thing a
// person deals with while it shows (the open menu).
void area(std::string_view name, Rect r, Rgba colour, DrawLayer layer, bool modal = false);

// Widgets in the current window; true when clicked.
bool button(const char* label, ImVec2 size, DrawLayer layer);
// A selectable's label stands in the middle of its highlight, up and down,
// and across unless `Align::Left` (a list's entry) keeps it a frame's
// padding from the left. A height of 0 is a line's.
enum class Align : uint8_t { Centre, Left };
bool selectable(const char* label, bool selected, ImVec2 size, DrawLayer layer, Align align = Align::Centre);
// Up to kLongestText characters of `text`, in the style's text colour or
// the one given; where the window wraps, its lines end at blanks only.
void label(std::string_view text, DrawLayer layer);
void coloured_label(std::string_view text, Rgba colour, DrawLayer layer);
// `text` as a label lays it out: whole, or cut at kLongestText characters.
[[nodiscard]] std::string laid_out(std::string_view text);
// The words as drawn: the space before » : ; ! ? and after « made
// unbreakable (the same width), so that a wrapped line never starts with
// the mark that closes the one before.
[[nodiscard]] std::string bound(std::string_view text);
// A hover text for the last item, shown now: beside the pointer, or with
// its top-left corner at `at`, where it takes `tooltip_size` of room.
void tooltip(const char* text);
void tooltip_at(const char* text, ImVec2 at);
[[nodiscard]] ImVec2 tooltip_size(const char* text);

}  // namespace varnel::overlay::paint
