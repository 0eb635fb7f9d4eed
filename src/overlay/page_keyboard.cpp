// The keyboard page ("Clavier") and the mouse page ("Souris").
#include <imgui.h>

#include <algorithm>
#include <array>

#include "overlay/overlay.h"
#include "overlay/page_texts.h"
#include "overlay/paint.h"
#include "overlay/widgets.h"

namespace varnel::overlay {
namespace {

namespace tx = texts::keyboard;
namespace w = widgets;

// Pairs by index with the captions in tx::kKeyRows, so the two orders must stay the same.
constexpr std::array<KeyRow, 3> kKeyRows = {KeyRow::Always, KeyRow::Physical, KeyRow::Never};

}  // namespace

void Overlay::keyboard_page(Actions& actions) {
  w::label(tx::kIntro);
  w::space(4);
  // The flag flips before the action is built, so the action carries the new state: true asks for
  // the keyboard to be shown. The menu closes in the same step.
  if (paint::button(device_keyboard ? tx::kHide : tx::kShow, ImVec2(0, 0), render::DrawLayer::Middle)) {
    device_keyboard = !device_keyboard;
    keyboard_auto_opened = false;
    keyboard_seen = false;
    actions.push_back(Action::DeviceKeyboard{device_keyboard});
    menu_open = false;
    redraw = true;
  }
  w::space(4);
  w::label(tx::kKeyRow);
  const KeyRow key_row = prefs.key_row;
  for (size_t i = 0; i < kKeyRows.size(); ++i) {
    if (i > 0) w::flow(w::choice_width(tx::kKeyRows[i]));
    ImGui::PushID(int(i));
    if (w::choice(tx::kKeyRows[i], prefs.key_row == kKeyRows[i])) prefs.key_row = kKeyRows[i];
    ImGui::PopID();
  }
  // Compared once after the loop, so clicking the selected choice saves nothing.
  if (prefs.key_row != key_row) save_prefs();
  w::space(4);
  if (w::checkbox(tx::kAutoOpen, &prefs.auto_keyboard)) save_prefs();
  w::label(tx::kOpenHelp);
  // Unlike the box above, this one changes a field outside the preferences, so nothing is saved.
  w::checkbox(mac_host ? tx::kKeepMac : tx::kKeep, &keep_mods);
  // The button is there only while at least one modifier is held; the events from release_mods go
  // out as one input action.
  if (std::ranges::any_of(one_shot_mods, [](bool held) { return held; })) {
    if (paint::button(tx::kReleaseAll, ImVec2(0, 0), render::DrawLayer::Middle))
      actions.push_back(Action::Input{release_mods()});
  }
}

void Overlay::mouse_page(const Figures& figures, Actions& actions) {
  // The box shows the stream's state of each frame; the page keeps nothing.
  bool relative = figures.relative_mouse;
  // A click flips the local copy and sends it; the box follows on later frames, once the stream's
  // figures report the new mode.
  const bool clicked = w::checkbox(tx::kRelative, &relative);
  w::hover(tx::kRelativeHover);
  if (clicked) actions.push_back(Action::RelativeMouse{relative});
}

}  // namespace varnel::overlay
