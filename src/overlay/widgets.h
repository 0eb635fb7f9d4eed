// The menu pages' widgets beyond the painter's: check boxes, sliders,
// radio buttons, drop-down lists and labels of a few looks, each recorded
// into the active draw recorder under its words (a disabled widget's colour
// carries the toolkit's dimmed alpha).
#pragma once

#include <imgui.h>

#include <string>
#include <string_view>

#include "render/colour.h"
#include "render/draw_recorder.h"

namespace varnel::overlay::widgets {

// Check box on `value`; true when clicked. Recorded as a button, active
// while ticked.
bool checkbox(const char* label, bool* value);
// Integer slider; true when the value changed this frame. Recorded as a
// button named `name`.
bool slider(const char* id, std::string_view name, int* value, int lo, int hi, const char* format,
            float width = 200);
// Radio button; true when clicked. Recorded as a selectable.
bool radio(const char* label, bool active);
// A selectable choice in a row (same line after the first); true when
// clicked.
bool choice(const char* label, bool selected);
// Drop-down list showing `preview`, `width` points wide; recorded as a
// button named by the preview. Entries are `entry` calls between it and
// `end_combo`, only when it returns true.
bool begin_combo(const char* id, const std::string& preview, float width = 200);
bool entry(const std::string& label, bool selected);
void end_combo();

void label(std::string_view text);
void strong(std::string_view text);
void dimmed(std::string_view text);
void coloured(std::string_view text, render::Rgba colour);
// The last item's hover text, disabled items included.
void hover(const char* text);
void space(float points);

}  // namespace varnel::overlay::widgets
