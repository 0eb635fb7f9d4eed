// The macro bar's and editor's own widgets: icon buttons, selectable rows
// showing a user's text exactly, and the duration slider.
#pragma once

#include <cstdint>
#include <string_view>

#include "macros/model.h"
#include "overlay/paint.h"

namespace varnel::overlay {

struct Icon {
  enum class Kind : uint8_t { Play, Pause, Stop, Loop, Close, Edit, Record, Direction };
  Kind kind = Kind::Play;
  // For Direction: the stick's direction, positive y up.
  float x = 0;
  float y = 0;
};

// A selectable with no text of at least `width` × `height` points and the
// icon drawn over it; disabled buttons never report a click. `id` is the
// toolkit identifier ("##lecture"); the draw recorder gets it without the
// "##", with the icon's colour.
bool icon_button(const char* id, Icon icon, bool selected, bool enabled, float width, float height,
                 paint::DrawLayer layer);

// A selectable row whose text is shown as it is (a name may hold "%" or
// "##"); its identifier is `id`, which the caller keeps unique.
bool text_selectable(const char* id, std::string_view text, bool selected, ImVec2 size, paint::DrawLayer layer);

// A hover text for the last item, even a disabled one.
void hover_text(const char* text);

// Why the macros are not in the file yet and what comes of it, in the
// warning colour, wrapped at `wrap_width` points from the window's left
// (0: the window's edge).
void save_failure_text(const macros::SaveFailure& failure, float wrap_width, paint::DrawLayer layer);

}  // namespace varnel::overlay

namespace varnel::overlay::macros {

// A logarithmic slider over 10 to 600000 ms; a value outside that range
// stays until the slider is moved.
bool duration_slider(const char* id, uint32_t& ms);

}  // namespace varnel::overlay::macros
