// The shell's GUI context: one Dear ImGui context with the application's
// theme, made afresh at every attach of a window so that nothing of the GUI
// (focus, scroll positions) survives a stream.
//
// ImGui keeps one *current* context per process, and the stream's overlay
// and the GPU layer's renderer have contexts of their own: whoever uses a
// context makes it current for the time of the use and puts the previous
// one back (GuiScope).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "render/colour.h"

struct ImGuiContext;

namespace varnel::shell {

// Colours as the theme gives them: premultiplied bytes (render::Rgba),
// turned into ImGui's straight channels by one conversion.
using Rgba = render::Rgba;
using StraightColour = render::StraightColour;
using render::straight;

// The application's look, in one place: what ImGui's style can carry is
// applied to it by new_ctx; the rest (state-dependent strokes, the link and
// error colours, the interactive height, the text-field width) is read by
// the shell's own widgets.
struct Theme {
  Rgba text{0xE6, 0xF1, 0xFB, 255};
  Rgba field_fill{0x04, 0x07, 0x0C, 255};
  Rgba widget_stroke{0x1A, 0x26, 0x38, 255};      // non-interactive and inactive widgets
  Rgba hovered_stroke{23, 109, 153, 153};         // premultiplied
  Rgba active_stroke{0x27, 0xB6, 0xFF, 255};      // active and open widgets
  Rgba widget_fill{0x04, 0x07, 0x0C, 255};
  Rgba selection_fill{14, 64, 89, 89};            // premultiplied
  Rgba selection_stroke{0x27, 0xB6, 0xFF, 255};
  Rgba hyperlink{0x27, 0xB6, 0xFF, 255};
  Rgba faint_background{0x0F, 0x18, 0x28, 255};
  Rgba extreme_background{0x04, 0x07, 0x0C, 255};
  Rgba error_text{0xFF, 0x5A, 0x64, 255};
  Rgba window_fill{0x0A, 0x11, 0x1C, 255};
  Rgba window_stroke{0x1A, 0x26, 0x38, 255};
  Rgba panel_fill{0x04, 0x07, 0x0C, 255};
  float stroke_width = 1.0f;
  float widget_rounding = 10.0f;
  float window_rounding = 14.0f;
  float menu_rounding = 10.0f;
  float item_spacing_x = 10.0f, item_spacing_y = 10.0f;
  float button_padding_x = 14.0f, button_padding_y = 8.0f;
  float interactive_height = 40.0f;
  float text_field_width = 320.0f;
};

[[nodiscard]] const Theme& theme();

// The font atlas's texture id in the frames the shell hands its presenter.
inline constexpr uint64_t kFontTexture = 1;

// Owns one ImGui context.
class GuiContext {
 public:
  GuiContext();
  ~GuiContext();
  GuiContext(const GuiContext&) = delete;
  GuiContext& operator=(const GuiContext&) = delete;

  ImGuiContext* get() const { return context_; }

  // A repaint asked for by the frame being drawn: after this delay (zero:
  // as soon as possible). Cleared at the start of each pass; none means the
  // GUI needs no repaint until its input changes.
  std::optional<std::chrono::nanoseconds> repaint_after;
  void request_repaint_after(std::chrono::nanoseconds delay) {
    if (!repaint_after || delay < *repaint_after) repaint_after = delay;
  }

  // Whether a soft keyboard comes up over the window when a text field
  // takes the focus; set for each pass.
  bool soft_keyboard = false;

 private:
  ImGuiContext* context_ = nullptr;
};

// The context whose pass is running, if it is one of the shell's.
[[nodiscard]] GuiContext* running_gui();

// Asks the running pass's context for a repaint after `delay` (zero: as
// soon as possible); nothing outside a pass.
void ask_repaint(std::chrono::nanoseconds delay = {});

// Makes a context current for the life of the scope.
class GuiScope {
 public:
  explicit GuiScope(const GuiContext& context);
  ~GuiScope();
  GuiScope(const GuiScope&) = delete;
  GuiScope& operator=(const GuiScope&) = delete;

 private:
  ImGuiContext* previous_;
};

// A fresh context with the theme, ImGui's dark style underneath, and the
// GUI's font families baked for `pixels_per_point`.
[[nodiscard]] std::shared_ptr<GuiContext> new_ctx(float pixels_per_point = 1.0f);

}  // namespace varnel::shell
