#include "overlay/macro_widgets.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <array>
#include <cmath>
#include <numbers>
#include <string>

#include <fmt/format.h>

#include "overlay/macro_texts.h"

namespace varnel::overlay {
namespace {

using paint::v;

const render::Rgba kRecordRed{229, 72, 77, 255};
const render::Rgba kWarning{255, 143, 0, 255};

render::Rgba straight_colour(const ImVec4& c) {
  auto byte = [](float f) { return uint8_t(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f)); };
  return paint::unmul(byte(c.x), byte(c.y), byte(c.z), byte(c.w));
}

// A selectable's own box: the toolkit widens it by half the item spacing
// around.
paint::Rect selectable_rect() {
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  paint::Rect r = paint::item_rect();
  r.x0 += std::floor(spacing.x / 2);
  r.x1 -= spacing.x - std::floor(spacing.x / 2);
  r.y0 += std::floor(spacing.y / 2);
  r.y1 -= spacing.y - std::floor(spacing.y / 2);
  return r;
}

void arrowhead(ImDrawList* list, ImVec2 tip, ImVec2 dir, float size, ImU32 colour) {
  const ImVec2 normal(-dir.y, dir.x);
  const ImVec2 base(tip.x - dir.x * size, tip.y - dir.y * size);
  list->AddTriangleFilled(tip, v(base.x + normal.x * size * 0.6f, base.y + normal.y * size * 0.6f),
                          v(base.x - normal.x * size * 0.6f, base.y - normal.y * size * 0.6f), colour);
}

void draw_icon(ImDrawList* list, ImVec2 c, const Icon& icon, ImU32 colour) {
  using K = Icon::Kind;
  switch (icon.kind) {
    case K::Play:
      list->AddTriangleFilled(v(c.x - 5, c.y - 7), v(c.x + 8, c.y), v(c.x - 5, c.y + 7), colour);
      break;
    case K::Pause:
      for (float x : {-4.0f, 4.0f}) list->AddRectFilled(v(c.x + x - 2, c.y - 7), v(c.x + x + 2, c.y + 7), colour, 1);
      break;
    case K::Stop:
      list->AddRectFilled(v(c.x - 6, c.y - 6), v(c.x + 6, c.y + 6), colour, 2);
      break;
    case K::Loop: {
      // Three quarters of a circle, clockwise from the left, and its head.
      constexpr int kPoints = 25;
      constexpr float kRadius = 7;
      const float from = std::numbers::pi_v<float>;
      const float to = from + 1.5f * std::numbers::pi_v<float>;
      std::array<ImVec2, kPoints> points;
      for (int i = 0; i < kPoints; ++i) {
        const float a = from + (to - from) * float(i) / float(kPoints - 1);
        points[size_t(i)] = v(c.x + kRadius * std::cos(a), c.y + kRadius * std::sin(a));
      }
      list->AddPolyline(points.data(), kPoints, colour, ImDrawFlags_None, 2);
      // The tangent at the end, going on clockwise.
      const ImVec2 dir(-std::sin(to), std::cos(to));
      arrowhead(list, v(points.back().x + dir.x * 3, points.back().y + dir.y * 3), dir, 5, colour);
      break;
    }
    case K::Close:
      list->AddLine(v(c.x - 5.5f, c.y - 5.5f), v(c.x + 5.5f, c.y + 5.5f), colour, 2);
      list->AddLine(v(c.x - 5.5f, c.y + 5.5f), v(c.x + 5.5f, c.y - 5.5f), colour, 2);
      break;
    case K::Edit:
      list->AddLine(v(c.x - 3, c.y + 3), v(c.x + 6, c.y - 6), colour, 4);
      list->AddTriangleFilled(v(c.x - 3.5f, c.y + 0.5f), v(c.x - 0.5f, c.y + 3.5f), v(c.x - 6, c.y + 6), colour);
      break;
    case K::Record:
      list->AddCircleFilled(c, 6.5f, paint::im(kRecordRed));
      break;
    case K::Direction: {
      const float len = std::hypot(icon.x, icon.y);
      if (len == 0) break;
      // Screen y points down: a positive y points up.
      const ImVec2 d(icon.x / len, -icon.y / len);
      const ImVec2 tip(c.x + d.x * 8, c.y + d.y * 8);
      list->AddLine(v(c.x - d.x * 7, c.y - d.y * 7), v(tip.x - d.x * 3, tip.y - d.y * 3), colour, 2);
      arrowhead(list, tip, d, 5, colour);
      break;
    }
  }
}

}  // namespace

bool icon_button(const char* id, Icon icon, bool selected, bool enabled, float width, float height,
                 paint::DrawLayer layer) {
  if (!enabled) ImGui::BeginDisabled();
  const bool clicked = ImGui::Selectable(id, selected, 0, v(width, height));
  if (!enabled) ImGui::EndDisabled();
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec4 c = !enabled ? style.Colors[ImGuiCol_TextDisabled]
                            : selected ? ImVec4(1, 1, 1, 1) : style.Colors[ImGuiCol_Text];
  const render::Rgba colour = straight_colour(c);
  const paint::Rect r = selectable_rect();
  draw_icon(ImGui::GetWindowDrawList(), v(r.cx(), r.cy()), icon, paint::im(colour));
  std::string_view name(id);
  if (name.starts_with("##")) name.remove_prefix(2);
  render::record(render::DrawKind::Selectable, name, r, icon.kind == Icon::Kind::Record ? kRecordRed : colour, layer,
                 selected);
  return clicked && enabled;
}

bool text_selectable(const char* id, std::string_view text, bool selected, ImVec2 size, paint::DrawLayer layer) {
  ImGui::PushID(id);
  const float height = size.y > 0 ? size.y : ImGui::GetTextLineHeight();
  const bool clicked = ImGui::Selectable("##rangee", selected, 0, v(size.x, height));
  ImGui::PopID();
  const paint::Rect r = selectable_rect();
  // Drawn, not formatted: the text shows exactly as it is, up to what a
  // label lays out.
  const std::string shown = text.size() > paint::kLongestText ? paint::laid_out(text) : std::string();
  if (!shown.empty()) text = shown;
  const ImVec2 at(r.x0, std::floor(r.cy() - ImGui::GetTextLineHeight() / 2));
  ImDrawList* list = ImGui::GetWindowDrawList();
  list->PushClipRect(v(r.x0, r.y0), v(r.x1, r.y1), true);
  list->AddText(at, ImGui::GetColorU32(ImGuiCol_Text), text.data(), text.data() + text.size());
  list->PopClipRect();
  render::record(render::DrawKind::Selectable, text, r, straight_colour(ImGui::GetStyle().Colors[ImGuiCol_Header]),
                 layer, selected);
  return clicked;
}

void hover_text(const char* text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) paint::tooltip(text);
}

void save_failure_text(const macros::SaveFailure& failure, float wrap_width, paint::DrawLayer layer) {
  ImGui::PushTextWrapPos(wrap_width);
  const char* fate = failure.retried          ? macro_texts::kSaveFailure
                     : failure.kept_at_exit ? macro_texts::kSaveRefused
                                            : macro_texts::kSaveLostAtExit;
  paint::coloured_label(fmt::format(fmt::runtime(fate), failure.why), kWarning, layer);
  ImGui::PopTextWrapPos();
}

}  // namespace varnel::overlay

namespace varnel::overlay::macros {

bool duration_slider(const char* id, uint32_t& ms) {
  static constexpr uint32_t kMin = 10;
  static constexpr uint32_t kMax = 600000;
  // The toolkit clamps a value it shows only when it is dragged.
  const std::string format = std::string("%u") + macro_texts::kMsSuffix;
  return ImGui::SliderScalar(id, ImGuiDataType_U32, &ms, &kMin, &kMax, format.c_str(),
                             ImGuiSliderFlags_Logarithmic);
}

}  // namespace varnel::overlay::macros
