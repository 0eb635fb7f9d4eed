// The shortcuts page ("Raccourcis"): the key combinations a touch screen
// cannot type and the host's own system would catch, a table for Windows
// and one for a Mac.
#include <imgui.h>

#include <string>
#include <vector>

#include "overlay/keys.h"
#include "overlay/overlay.h"
#include "overlay/page_texts.h"
#include "overlay/paint.h"
#include "overlay/widgets.h"

namespace varnel::overlay {
namespace {

namespace w = widgets;
using input::InputEvent;

constexpr ComboKey kCtrl{0x1D}, kShift{0x2A}, kAlt{0x38}, kWin{0x5B, true}, kEsc{0x01}, kTab{0x0F}, kSpace{0x39},
    kF4{0x3E}, kD{0x20}, kE{0x12}, kR{0x13}, kI{0x17}, kS{0x1F}, k3{0x04}, k4{0x05}, kUp{0x48, true},
    kPrint{0x37, true};

struct Shortcut {
  const char* keys;
  const char* text;
  std::vector<InputEvent> events;
};

std::vector<InputEvent> keys(std::initializer_list<ComboKey> list) {
  return combo(std::span<const ComboKey>(list.begin(), list.size()));
}
std::vector<InputEvent> typed(std::initializer_list<ComboKey> list, char c) {
  return text_combo(std::span<const ComboKey>(list.begin(), list.size()), uint32_t(c));
}

// The table's rows with the events of each, in the texts' order.
template <size_t N>
std::vector<Shortcut> rows(const std::array<texts::shortcuts::Row, N>& names,
                           std::array<std::vector<InputEvent>, N> events) {
  std::vector<Shortcut> out;
  for (size_t i = 0; i < N; ++i) out.push_back({names[i].keys, names[i].text, std::move(events[i])});
  return out;
}

std::vector<Shortcut> windows_rows() {
  return rows(texts::shortcuts::kWindows,
              std::array<std::vector<InputEvent>, 12>{
                  std::vector<InputEvent>{InputEvent::CtrlAltDel{}}, keys({kCtrl, kShift, kEsc}), keys({kAlt, kTab}),
                  keys({kAlt, kF4}), keys({kWin}), keys({kWin, kD}), keys({kWin, kE}), keys({kWin, kR}),
                  keys({kWin, kTab}), keys({kWin, kI}), keys({kWin, kShift, kS}), keys({kPrint})});
}

std::vector<Shortcut> mac_rows() {
  return rows(texts::shortcuts::kMac,
              std::array<std::vector<InputEvent>, 11>{
                  keys({kWin, kAlt, kEsc}), keys({kWin, kTab}), keys({kWin, kSpace}), typed({kWin}, 'q'),
                  typed({kWin}, 'w'), typed({kWin}, 'h'), typed({kWin}, 'm'), typed({kCtrl, kWin}, 'q'),
                  keys({kCtrl, kUp}), keys({kWin, kShift, k3}), keys({kWin, kShift, k4})});
}

}  // namespace

void Overlay::shortcuts_page(Actions& actions) {
  const auto rows = mac_host ? mac_rows() : windows_rows();
  if (!w::begin_grid("##raccourcis", ImVec2(6, 3))) return;
  // The display after the shown one, worked out earlier in this frame for
  // the handle bar's button.
  if (next_display_) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    if (paint::button(texts::shortcuts::kNextDisplay, ImVec2(0, 0), render::DrawLayer::Middle))
      actions.push_back(Action::SelectDisplay{*next_display_});
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    w::label(texts::shortcuts::kNextDisplayText);
  }
  for (const Shortcut& row : rows) {
    ImGui::TableNextRow();
    ImGui::TableNextColumn();
    if (paint::button(row.keys, ImVec2(0, 0), render::DrawLayer::Middle)) actions.push_back(Action::Input{row.events});
    ImGui::TableNextColumn();
    ImGui::AlignTextToFramePadding();
    w::label(row.text);
  }
  w::end_grid();
}

}  // namespace varnel::overlay
