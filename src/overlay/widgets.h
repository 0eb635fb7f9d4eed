// The menu pages' widgets beyond the painter's: check boxes, sliders,
// radio buttons, drop-down lists and labels of a few looks, each recorded
// into the active draw recorder under its words (a disabled widget's colour
// carries the toolkit's dimmed alpha).
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

#include "render/colour.h"
#include "render/draw_recorder.h"

namespace varnel::overlay::widgets {

// Check box on `value`; true when clicked. Recorded as a button, active
// while ticked.
bool checkbox(const char* label, bool* value);
// Integer slider; true when the value changed this frame. Recorded as a
// button named `name`.
inline constexpr float kSliderWidth = 200;
bool slider(const char* id, std::string_view name, int* value, int lo, int hi, const char* format,
            float width = kSliderWidth);
// Radio button; true when clicked. Recorded as a selectable.
bool radio(const char* label, bool active);
// A selectable choice in a row (same line after the first); true when
// clicked.
bool choice(const char* label, bool selected);
// Drop-down list showing `preview`, `width` points wide; recorded as a
// button named by the preview. Entries are `entry` calls between it and
// `end_combo`, only when it returns true.
bool begin_combo(const char* id, const std::string& preview, float width = 200);
// The width of a drop-down list whose entries all show whole.
[[nodiscard]] float combo_width(const std::vector<std::string>& entries);
bool entry(const std::string& label, bool selected);
void end_combo();

// A grid of two columns: captions in one as wide as the widest, the rows'
// controls and values in the rest of the page's width, where their texts
// wrap. `cell_padding` is half the spacing between cells. Rows go between
// it and `end_grid`, only when it returns true.
bool begin_grid(const char* id, ImVec2 cell_padding);
void end_grid();
// A new row and its caption, level with a control's text when `framed`;
// the next items go in the second column.
void grid_row(std::string_view caption, bool framed = true);
// Keeps the next item, `width` points wide, on the current line when it
// fits there, else starts a new line: rows of choices flow in a narrow menu.
void flow(float width);
// The widths `flow` needs of a choice and of a check box.
[[nodiscard]] float choice_width(const char* label);
[[nodiscard]] float checkbox_width(const char* label);
[[nodiscard]] float button_width(const char* label);

void label(std::string_view text);
void strong(std::string_view text);
void dimmed(std::string_view text);
void coloured(std::string_view text, render::Rgba colour);
// The last item's hover text, disabled items included.
void hover(const char* text);
void space(float points);

}  // namespace varnel::overlay::widgets
