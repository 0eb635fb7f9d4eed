/*
 * Wraps the toolkit's widgets so that what is drawn also reaches the draw recorder, with its
 * words, place, colour and layer. Check boxes, sliders, radio buttons and drop-down frames are
 * recorded here; selectables, labels and tooltips go through the painter. Colour and layer are
 * taken from the toolkit's current style and window, so calls belong inside an open window. Grids
 * and drop-down lists are begin and end pairs, closed only when the begin returned true.
 */
#include "overlay/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "overlay/paint.h"

namespace varnel::overlay::widgets {
namespace {

using render::DrawKind;
using render::DrawLayer;

// Cuts the toolkit's hidden id: "Son##2" gives "Son", and a label without "##" comes back whole.
std::string_view shown(const char* label) {
  std::string_view text(label);
  return text.substr(0, text.find("##"));
}

// A style colour as drawn now: dimmed under a disabled block.
render::Rgba colour_now(ImGuiCol which) {
  const ImVec4 c = ImGui::GetStyle().Colors[which];
  const float alpha = ImGui::GetStyle().Alpha;
  // Clamped first, as a value outside 0..1 would not fit the byte; 0.5 gives 128.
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
  // Recorded after the toolkit's call, so a click in this frame already shows in the value.
  render::record(DrawKind::Button, shown(label), paint::item_rect(), colour_now(ImGuiCol_FrameBg), layer_now(),
                 *value);
  return clicked;
}

bool slider(const char* id, std::string_view name, int* value, int lo, int hi, const char* format, float width) {
  ImGui::SetNextItemWidth(width);
  // The toolkit's flag clamps only what the user enters. The clamp after it also corrects a value
  // that came in out of range: 150 in 0..100 becomes 100, without the slider reporting a change.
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
  // As tall as a button: its highlight leaves the words room around them.
  return paint::selectable(label, selected, ImVec2(choice_width(label), ImGui::GetFrameHeight()), layer_now());
}

bool begin_combo(const char* id, const std::string& preview, float width) {
  // Recorded before BeginCombo: once the list is open its popup is the current window, and the
  // frame's own place and layer could no longer be read from it.
  render::record(DrawKind::Button, preview, paint::next_frame_rect(width), colour_now(ImGuiCol_FrameBg),
                 DrawLayer::Middle);
  ImGui::SetNextItemWidth(width);
  return ImGui::BeginCombo(id, preview.c_str());
}

// With a widest text of 80, padding of 4 and a frame height of 20, the list is 80 + 8 + 20 = 108
// wide. Text after "##" is not counted.
float combo_width(const std::vector<std::string>& entries) {
  float widest = 0;
  for (const auto& e : entries) widest = std::max(widest, ImGui::CalcTextSize(e.c_str(), nullptr, true).x);
  // The text's padding on both sides, and the arrow's square.
  return widest + 2 * ImGui::GetStyle().FramePadding.x + ImGui::GetFrameHeight();
}

bool entry(const std::string& label, bool selected) {
  const bool clicked = paint::selectable(label.c_str(), selected, ImVec2(0, 0), DrawLayer::Popup, paint::Align::Left);
  // Opening the list puts the focus on the selected entry and scrolls it into view.
  if (selected) ImGui::SetItemDefaultFocus();
  return clicked;
}

void end_combo() { ImGui::EndCombo(); }

bool begin_grid(const char* id, ImVec2 cell_padding) {
  // The padding stays pushed for the whole grid. It is popped here when the table does not open,
  // else by end_grid, which must therefore not follow a false return.
  ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, cell_padding);
  if (!ImGui::BeginTable(id, 2, ImGuiTableFlags_SizingFixedFit)) {
    ImGui::PopStyleVar();
    return false;
  }
  ImGui::TableSetupColumn("##legende", ImGuiTableColumnFlags_WidthFixed);
  ImGui::TableSetupColumn("##valeur", ImGuiTableColumnFlags_WidthStretch);
  return true;
}

void end_grid() {
  ImGui::EndTable();
  ImGui::PopStyleVar();
}

void grid_row(std::string_view caption, bool framed) {
  ImGui::TableNextRow();
  ImGui::TableNextColumn();
  if (framed) ImGui::AlignTextToFramePadding();
  // A caption sizes its column: it never wraps.
  ImGui::PushTextWrapPos(-1.0f);
  label(caption);
  ImGui::PopTextWrapPos();
  ImGui::TableNextColumn();
}

// Call it between two items. SameLine puts the cursor where the next item would start, and only
// then can its right edge be tested: at 250, an item 60 wide ends at 310 and leaves a line that
// stops at 300.
void flow(float width) {
  ImGui::SameLine();
  if (ImGui::GetCursorScreenPos().x + width > ImGui::GetContentRegionMaxAbs().x) ImGui::NewLine();
}

// The width choice really draws with, so a row laid out by flow matches what appears.
float choice_width(const char* label) { return ImGui::CalcTextSize(label, nullptr, true).x + 12; }

// The square box, the gap and the words, as the toolkit lays them out: 20 + 4 + 70 = 94.
float checkbox_width(const char* label) {
  return ImGui::GetFrameHeight() + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label, nullptr, true).x;
}

float button_width(const char* label) {
  return ImGui::CalcTextSize(label, nullptr, true).x + 2 * ImGui::GetStyle().FramePadding.x;
}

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

void coloured(std::string_view text, render::Rgba colour) { paint::coloured_label(text, colour, layer_now()); }

// Asks about the last item submitted, so it must directly follow its widget, before any space or
// label.
void hover(const char* text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) paint::tooltip(text);
}

// The toolkit adds its item spacing, so the gap seen is larger than the points given.
void space(float points) { ImGui::Dummy(ImVec2(0, points)); }

}  // namespace varnel::overlay::widgets
