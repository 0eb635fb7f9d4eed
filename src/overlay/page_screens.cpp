// The screens page ("Écrans"): the host's displays, the shown one, one
// window per display, and the host's virtual displays. The page only asks;
// the host's next display list shows what it did.
#include <imgui.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "overlay/overlay.h"
#include "overlay/page_texts.h"
#include "overlay/paint.h"
#include "overlay/widgets.h"

namespace varnel::overlay {
namespace {

namespace tx = texts::screens;
namespace w = widgets;

// One mode in two spellings: `shown` is the combo's label and `sent` is the string an AddDisplay
// request carries. Index 2 gives "2560x1440 @ 60 Hz" and "2560x1440@60".
struct Mode {
  std::string shown;
  std::string sent;
};

// The virtual-display mode of `index` (0 is this device's screen).
Mode mode_of(size_t index, const std::optional<ScreenFigures>& screen) {
  // The first size stands in for this device's screen while its figures are unknown, so entries 0
  // and 1 then read the same.
  constexpr std::array<std::pair<uint32_t, uint32_t>, 4> kSizes = {{{1920, 1080}, {1920, 1080}, {2560, 1440}, {1280, 720}}};
  if (index == 0 && screen)
    return {fmt::format(tx::kLikeThis, screen->width, screen->height, screen->hz),
            fmt::format(tx::kModeSent, screen->width, screen->height, screen->hz)};
  // An index past the table takes the last size, 1280x720, instead of reading beyond the array.
  const auto [width, height] = kSizes[std::min<size_t>(index, kSizes.size() - 1)];
  return {fmt::format(tx::kMode, width, height, 60), fmt::format(tx::kModeSent, width, height, 60)};
}

}  // namespace

void Overlay::displays_page(const Figures& figures, Actions& actions) {
  if (!figures.displays) {
    w::label(tx::kNoList);
    return;
  }
  const auto& list = *figures.displays;
  w::label(tx::kShared);
  for (int i = 0; i < list.displays_size(); ++i) {
    const auto& d = list.displays(i);
    std::string text = fmt::format(tx::kRow, i + 1, d.width(), d.height());
    if (d.refresh_hz() != 0) text += fmt::format(tx::kHz, d.refresh_hz());
    if (d.primary()) text += tx::kPrimary;
    if (d.is_virtual()) text += tx::kVirtual;
    // The Remove button has the same label on whichever row it appears; the pushed row index gives
    // it an ImGui ID of its own.
    ImGui::PushID(i);
    const bool current = d.id() == list.current();
    // A click on the display already shown asks for nothing. The request carries the row's index,
    // whereas the removal below carries the host's id: the two are not interchangeable.
    if (w::radio(text.c_str(), current) && !current) actions.push_back(Action::SelectDisplay{size_t(i)});
    if (d.removable()) {
      ImGui::SameLine();
      ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(4, 1));
      const bool remove = paint::button(tx::kRemove, ImVec2(0, 0), render::DrawLayer::Middle);
      ImGui::PopStyleVar();
      w::hover(tx::kRemoveHover);
      if (remove) actions.push_back(Action::RemoveDisplay{d.id()});
    }
    ImGui::PopID();
  }
  w::space(4);
  // The checkbox flips a local copy; the box follows `figures.all_displays` again on the next
  // frame.
  bool all = figures.all_displays;
  if (w::checkbox(tx::kAll, &all)) actions.push_back(Action::AllDisplays{});
  ImGui::Separator();
  w::label(tx::kAddTitle);
  // Modes run from 0 to 3, and a higher value goes back to 0 before it indexes `shown`.
  if (display_mode > 3) display_mode = 0;
  // As wide as its longest mode, so that none shows cut.
  std::vector<std::string> shown;
  for (uint8_t i = 0; i < 4; ++i) shown.push_back(mode_of(i, figures.screen).shown);
  if (w::begin_combo("##ajout", shown[display_mode], w::combo_width(shown))) {
    for (uint8_t i = 0; i < 4; ++i) {
      ImGui::PushID(i);
      if (w::entry(shown[i], i == display_mode)) display_mode = i;
      ImGui::PopID();
    }
    w::end_combo();
  }
  w::flow(w::button_width(tx::kAdd));
  const bool can_add = list.can_add() != 0;
  ImGui::BeginDisabled(!can_add);
  const bool add = paint::button(tx::kAdd, ImVec2(0, 0), render::DrawLayer::Middle);
  ImGui::EndDisabled();
  if (!can_add) w::hover(tx::kAddOff);
  // The mode is built again from its index because the request needs the `sent` spelling, not the
  // label in `shown`.
  if (add && can_add) actions.push_back(Action::AddDisplay{mode_of(display_mode, figures.screen).sent});
}

}  // namespace varnel::overlay
