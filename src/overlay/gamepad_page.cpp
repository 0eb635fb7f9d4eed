// The gamepad page ("Manette"): shows or hides the on-screen pad, picks its
// captions, how a physical PlayStation controller is presented to the host,
// the latching mode, and unplugs the virtual controller.
#include <imgui.h>

#include "input/pad_presentation.h"
#include "overlay/overlay.h"
#include "overlay/paint.h"
#include "overlay/texts.h"
#include "overlay/widgets.h"

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawLayer;

// A selectable choice of a row; true when it was clicked.
template <class T>
bool choice(const char* label, T& field, T value) {
  // As wide as its words and their margins, as tall as a button: a
  // selectable otherwise reaches the row's end.
  const float width = widgets::choice_width(label);
  if (!paint::selectable(label, field == value, v(width, ImGui::GetFrameHeight()), DrawLayer::Middle)) return false;
  field = value;
  return true;
}

bool checkbox(const char* label, bool& value) {
  const bool clicked = ImGui::Checkbox(label, &value);
  render::record(render::DrawKind::Button, label, paint::item_rect(), {}, DrawLayer::Middle, value);
  return clicked;
}

}  // namespace

void Overlay::gamepad_page(Actions& actions) {
  paint::label(texts::kPadIntro, DrawLayer::Middle);
  ImGui::Dummy(v(0, 4));

  if (dock == Dock::Pad) {
    if (paint::button(texts::kPadHide, v(0, 0), DrawLayer::Middle)) {
      dock = Dock::Nothing;
      pad_bounds.reset();
      menu_open = false;
      redraw = true;
    }
  } else if (paint::button(texts::kPadShow, v(0, 0), DrawLayer::Middle)) {
    set_dock(Dock::Pad, actions);
  }

  const PadKind kind = prefs.pad_kind;
  ImGui::BeginGroup();
  paint::label(texts::kPadType, DrawLayer::Middle);
  for (const auto& [label, value] : {std::pair{"Xbox##type", PadKind::Xbox}, {"PlayStation##type", PadKind::PlayStation},
                                     {"Switch##type", PadKind::Switch}}) {
    widgets::flow(widgets::choice_width(label));
    choice(label, prefs.pad_kind, value);
  }
  ImGui::EndGroup();
  if (ImGui::IsItemHovered()) paint::tooltip(texts::kPadTypeHover);
  if (prefs.pad_kind != kind) save_prefs();

  const bool as_xbox = prefs.ps_as_xbox;
  const char* hover = nullptr;
  ImGui::BeginGroup();
  paint::label(texts::kPadPhysical, DrawLayer::Middle);
  widgets::flow(widgets::choice_width("PlayStation##ps"));
  choice("PlayStation##ps", prefs.ps_as_xbox, false);
  if (ImGui::IsItemHovered()) hover = texts::kPadAsPsHover;
  widgets::flow(widgets::choice_width("Xbox##ps"));
  choice("Xbox##ps", prefs.ps_as_xbox, true);
  if (ImGui::IsItemHovered()) hover = texts::kPadAsXboxHover;
  ImGui::EndGroup();
  if (!hover && ImGui::IsItemHovered()) hover = texts::kPadPhysicalHover;
  if (hover) paint::tooltip(hover);
  if (prefs.ps_as_xbox != as_xbox) {
    // The stream reads the flag every turn and plugs physical pads again.
    input::set_ps_as_xbox(prefs.ps_as_xbox);
    save_prefs();
  }

  if (checkbox(texts::kPadHold, pad_hold_mode) && !pad_hold_mode) pad_latched = 0;
  if (ImGui::IsItemHovered()) paint::tooltip(texts::kPadHoldHover);
  if (pad_plugged) {
    widgets::flow(widgets::button_width(texts::kPadUnplug));
    if (paint::button(texts::kPadUnplug, v(0, 0), DrawLayer::Middle)) {
      if (dock == Dock::Pad) dock = Dock::Nothing;
      pad_plugged = false;
      pad_latched = 0;
      pad_sent = {};
      actions.push_back(Action::Input{{input::InputEvent::PadRemoved{kOnScreenPadSlot}}});
      redraw = true;
    }
  }
}

}  // namespace varnel::overlay
