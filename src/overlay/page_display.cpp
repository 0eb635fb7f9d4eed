// The display page ("Affichage"): the picture's margins, the handle's side
// and the HUD's look. Every control writes a preference; each group saves
// menu.json once in the frame it changed.
#include <imgui.h>

#include <array>

#include <imgui_internal.h>

#include <fmt/format.h>

#include "overlay/overlay.h"
#include "overlay/page_texts.h"
#include "overlay/paint.h"
#include "overlay/widgets.h"

namespace varnel::overlay {
namespace {

namespace tx = texts::display;
namespace w = widgets;

// The swatches' order, by colour index, and each swatch's colour.
constexpr std::array<size_t, 6> kSwatchOrder = {0, 5, 4, 3, 2, 1};
constexpr std::array<render::Rgba, 6> kSwatches = {{{108, 168, 255, 255},
                                                    {238, 242, 248, 255},
                                                    {95, 224, 154, 255},
                                                    {255, 174, 74, 255},
                                                    {255, 126, 200, 255},
                                                    {180, 140, 255, 255}}};

// A row of selectable choices on `field`; a click on the selected one
// changes nothing.
template <class E, size_t N>
void choices(E& field, const std::array<const char*, N>& names, const std::array<E, N>& values) {
  // The loop's index is pushed as an ID and pairs names with values, so both arrays must share one
  // order. Nothing is returned: a caller finds out about a change by comparing the field with a
  // copy taken before the call.
  for (size_t i = 0; i < N; ++i) {
    if (i > 0) w::flow(w::choice_width(names[i]));
    ImGui::PushID(int(i));
    if (w::choice(names[i], field == values[i])) field = values[i];
    ImGui::PopID();
  }
}

}  // namespace

// Controls write straight into `prefs`. Each group copies its fields first and compares them
// afterwards, so clicking the choice already selected writes no file.
void Overlay::display_page() {
  // Margins.
  w::strong(tx::kMargins);
  const Inset inset = prefs.inset;
  const uint8_t inset_pt = prefs.inset_pt;
  if (w::choice(tx::kAuto, prefs.inset == Inset::Auto)) prefs.inset = Inset::Auto;
  w::hover(tx::kAutoHover);
  w::flow(w::choice_width(tx::kNone));
  if (w::choice(tx::kNone, prefs.inset == Inset::None)) prefs.inset = Inset::None;
  w::hover(tx::kNoneHover);
  w::flow(w::choice_width(tx::kManual));
  if (w::choice(tx::kManual, prefs.inset == Inset::Manual)) prefs.inset = Inset::Manual;
  // Read after the three choices, so a click shows its own line in the same frame. The manual
  // margin is left alone by the other two modes and is there again when Manual returns.
  if (prefs.inset == Inset::Auto) {
    w::label(fmt::format(tx::kCurrent, video_inset()));
  } else if (prefs.inset == Inset::Manual) {
    int value = prefs.inset_pt;
    // The stored value changes only when the slider moves, and its range of 0 to 40 fits the 8-bit
    // field.
    if (w::slider("##marge", tx::kManual, &value, 0, 40, "%d\u00A0pt")) prefs.inset_pt = uint8_t(value);
  }
  if (prefs.inset != inset || prefs.inset_pt != inset_pt) save_prefs();
  w::space(8);

  // The handle's side.
  const Side side = prefs.side;
  // Lowers the plain text to the baseline of the framed choices that share its line.
  ImGui::AlignTextToFramePadding();
  w::label(tx::kHandle);
  w::flow(w::choice_width(tx::kLeft));
  choices(prefs.side, std::array{tx::kLeft, tx::kRight}, std::array{Side::Left, Side::Right});
  // pad_clear reads this side too, so a change also moves the strip that the docked pad keeps
  // free.
  if (prefs.side != side) save_prefs();
  w::space(8);

  hud_options();
}

// Every control edits the preferences through the `hud` reference; the copy in `before` is what
// the end of the method compares with to decide on a save.
void Overlay::hud_options() {
  w::strong(tx::kHud);
  const HudPrefs before = prefs.hud;
  HudPrefs& hud = prefs.hud;
  if (w::begin_grid("##hud", ImVec2(6, 4))) {
    w::grid_row(tx::kShow);
    choices(hud.mode, tx::kModes, std::array{HudMode::Off, HudMode::OnConnect, HudMode::Always});

    w::grid_row(tx::kItems);
    for (size_t bit = 0; bit < texts::hud::kItems.size(); ++bit) {
      // Starts a new line at every fourth item: bits 0 to 3 share the first, bit 4 opens the
      // second.
      if (bit % 4 != 0) w::flow(w::checkbox_width(texts::hud::kItems[bit].name));
      bool ticked = (hud.items >> bit) & 1u;
      ImGui::PushID(int(bit));
      // The box works on a copy of one bit, so a click flips just that bit in the mask: items
      // 0b0101 with bit 1 clicked becomes 0b0111.
      if (w::checkbox(texts::hud::kItems[bit].name, &ticked)) hud.items ^= 1u << bit;
      ImGui::PopID();
    }

    w::grid_row(tx::kStyle);
    choices(hud.style, tx::kStyles, std::array{HudStyle::Bubbles, HudStyle::Bar});

    w::grid_row(tx::kTransparency);
    // The cap applies to the local copy; a stored value above 90 stays as it is until the slider
    // moves.
    int transparency = std::min<int>(hud.transparency, 90);
    if (w::slider("##transparence", tx::kTransparency, &transparency, 0, 90, "%d\u00A0%%"))
      hud.transparency = uint8_t(transparency);

    w::grid_row(tx::kSize);
    // A size outside the slider's range stays in the file until moved.
    int size = std::clamp<int>(hud.size, 8, 28);
    if (w::slider("##taille", tx::kSize, &size, 8, 28, "%d\u00A0pt")) hud.size = uint8_t(size);

    w::grid_row(tx::kLayout);
    choices(hud.layout, tx::kLayouts, std::array{HudLayout::Row, HudLayout::Column});
    w::flow(w::choice_width(tx::kCorners[0]));
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    for (size_t i = 0; i < tx::kCorners.size(); ++i) {
      ImGui::SameLine();
      // The offset keeps these IDs apart from those of the loops above, which count from 0 in the
      // same grid.
      ImGui::PushID(int(i) + 100);
      // The index is cast straight to the enum, so the captions and hover texts must follow the
      // order of its values.
      const auto corner = HudCorner(i);
      if (w::choice(tx::kCorners[i], hud.corner == corner)) hud.corner = corner;
      w::hover(tx::kCornerHovers[i]);
      ImGui::PopID();
    }

    w::grid_row(tx::kColour);
    for (size_t k = 0; k < kSwatchOrder.size(); ++k) {
      // Position and colour index differ: the second swatch, k = 1, is colour 5. The index, not
      // the position, is what gets compared, named and stored.
      const size_t index = kSwatchOrder[k];
      if (k > 0) w::flow(20);
      // All swatches share the label "##couleur", so the pushed index alone tells them apart.
      ImGui::PushID(int(index) + 200);
      // Taken before the button, which moves the cursor on; the centre is this corner plus half of
      // the 20-point side.
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const bool clicked = ImGui::InvisibleButton("##couleur", ImVec2(20, 20));
      const bool current = size_t(hud.color) == index;
      render::record(render::DrawKind::Button, tx::kColourNames[index], paint::item_rect(), kSwatches[index],
                     render::DrawLayer::Middle, current);
      ImDrawList* list = ImGui::GetWindowDrawList();
      const ImVec2 centre{at.x + 10, at.y + 10};
      list->AddCircleFilled(centre, 7, paint::im(kSwatches[index]));
      if (current) paint::circle(list, centre, 9.5f, {255, 255, 255, 255}, 1.5f, render::DrawLayer::Middle);
      w::hover(tx::kColourNames[index]);
      // Applied after the drawing, so the ring moves to the new swatch on the next frame.
      if (clicked) hud.color = HudColor(index);
      ImGui::PopID();
    }
    w::end_grid();
  }
  if (!(prefs.hud == before)) save_prefs();
}

}  // namespace varnel::overlay
