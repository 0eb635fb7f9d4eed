#include "overlay/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "overlay/paint.h"

namespace varnel::overlay::widgets {
namespace {

using render::DrawKind;
using render::DrawLayer;

std::string_view shown(const char* label) {
  std::string_view text(label);
  return text.substr(0, text.find("##"));
}

// A style colour as drawn now: dimmed under a disabled block.
render::Rgba colour_now(ImGuiCol which) {
  const ImVec4 c = ImGui::GetStyle().Colors[which];
  const float alpha = ImGui::GetStyle().Alpha;
  auto byte = [](float f) { return uint8_t(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f)); };
  return paint::unmul(byte(c.x), byte(c.y), byte(c.z), byte(c.w * alpha));
}

// Popups draw in the popup layer.
DrawLayer layer_now() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  return window && (window->Flags & ImGuiWindowFlags_Popup) ? DrawLayer::Popup : DrawLayer::Middle;
}

}  // namespace

bool checkbox(const char* label, bool* value) {
  const bool clicked = ImGui::Checkbox(label, value);
  render::record(DrawKind::Button, shown(label), paint::item_rect(), colour_now(ImGuiCol_FrameBg), layer_now(),
                 *value);
  return clicked;
}

bool slider(const char* id, std::string_view name, int* value, int lo, int hi, const char* format, float width) {
  ImGui::SetNextItemWidth(width);
  const bool changed = ImGui::SliderInt(id, value, lo, hi, format, ImGuiSliderFlags_AlwaysClamp);
  *value = std::clamp(*value, lo, hi);
  render::record(DrawKind::Button, name, paint::item_rect(), colour_now(ImGuiCol_FrameBg), layer_now(),
                 ImGui::IsItemActive());
  return changed;
}

bool radio(const char* label, bool active) {
  const bool clicked = ImGui::RadioButton(label, active);
  render::record(DrawKind::Selectable, shown(label), paint::item_rect(), colour_now(ImGuiCol_FrameBg), layer_now(),
                 active);
  return clicked;
}

bool choice(const char* label, bool selected) {
  const ImVec2 size = ImGui::CalcTextSize(label, nullptr, true);
  return paint::selectable(label, selected, ImVec2(size.x + 12, 0), layer_now());
}

bool begin_combo(const char* id, const std::string& preview, float width) {
  // The closed box, measured before its popup may open over it.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const render::RectPt r{at.x, at.y, at.x + width, at.y + ImGui::GetFrameHeight()};
  ImGui::SetNextItemWidth(width);
  const bool open = ImGui::BeginCombo(id, preview.c_str());
  render::record(DrawKind::Button, preview, r, colour_now(ImGuiCol_FrameBg), DrawLayer::Middle);
  return open;
}

bool entry(const std::string& label, bool selected) {
  const bool clicked = paint::selectable(label.c_str(), selected, ImVec2(0, 0), DrawLayer::Popup);
  if (selected) ImGui::SetItemDefaultFocus();
  return clicked;
}

void end_combo() { ImGui::EndCombo(); }

void label(std::string_view text) { paint::label(text, layer_now()); }

void strong(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
  paint::label(text, layer_now());
  ImGui::PopStyleColor();
}

void dimmed(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  paint::label(text, layer_now());
  ImGui::PopStyleColor();
}

void coloured(std::string_view text, render::Rgba colour) {
  ImGui::PushStyleColor(ImGuiCol_Text, paint::im4(colour));
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  render::record(DrawKind::Text, text, paint::item_rect(), colour, layer_now());
  ImGui::PopStyleColor();
}

void hover(const char* text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) paint::tooltip(text);
}

void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

}  // namespace varnel::overlay::widgets
