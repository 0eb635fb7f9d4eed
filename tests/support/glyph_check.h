// Every character a GUI pass drew has a glyph in the GUI's fonts: a text,
// a control's label or a field's hint with a character the fonts lack
// shows a "?" in its place. Checked over what the draw recorder kept, in
// the GUI context whose fonts drew it.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "render/draw_recorder.h"

namespace varnel::test_support {

// The words of elements that show them: texts, and the labels and hints of
// the items a person presses or types into (windows, fills and hit areas
// are named for tests only).
inline bool shows_words(render::DrawKind kind) {
  using render::DrawKind;
  return kind == DrawKind::Text || kind == DrawKind::Button || kind == DrawKind::Selectable ||
         kind == DrawKind::Field || kind == DrawKind::Chip;
}

// One fault per character missing from the current context's default font
// (the proportional family, which falls back to the monospaced and the
// symbol fonts), with the first text that draws it.
[[nodiscard]] inline std::vector<std::string> missing_glyphs(const std::vector<render::Drawn>& drawn) {
  std::vector<std::string> faults;
  const ImFont* font = ImGui::GetIO().Fonts->Fonts.empty() ? nullptr : ImGui::GetIO().Fonts->Fonts[0];
  if (font == nullptr) return {"no font is loaded"};
  std::set<unsigned int> said;
  for (const render::Drawn& d : drawn) {
    if (!shows_words(d.kind)) continue;
    const char* p = d.text.c_str();
    const char* end = p + d.text.size();
    while (p < end) {
      unsigned int c = 0;
      const int length = ImTextCharFromUtf8(&c, p, end);
      p += length > 0 ? length : 1;
      if (c == '\n' || c == '\t') continue;
      if (font->FindGlyphNoFallback(ImWchar(c)) != nullptr || !said.insert(c).second) continue;
      faults.push_back(fmt::format("U+{:04X} of \"{}\" has no glyph in the fonts", c, d.text));
    }
  }
  return faults;
}

}  // namespace varnel::test_support
