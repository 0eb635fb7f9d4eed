#include "overlay/paint.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace varnel::overlay::paint {

ImU32 im(Rgba colour) {
  const auto s = render::straight(colour);
  return ImGui::ColorConvertFloat4ToU32(ImVec4(s.r, s.g, s.b, s.a));
}

ImVec4 im4(Rgba colour) {
  const auto s = render::straight(colour);
  return ImVec4(s.r, s.g, s.b, s.a);
}

Rgba unmul(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  auto m = [&](uint8_t c) { return uint8_t(std::lround(float(c) * float(a) / 255.0f)); };
  return {m(r), m(g), m(b), a};
}

Rect item_rect() {
  const ImVec2 a = ImGui::GetItemRectMin();
  const ImVec2 b = ImGui::GetItemRectMax();
  return {a.x, a.y, b.x, b.y};
}

void fill(ImDrawList* list, Rect r, Rgba colour, float rounding, ImDrawFlags corners, DrawLayer layer,
          std::string_view name) {
  list->AddRectFilled(v(r.x0, r.y0), v(r.x1, r.y1), im(colour), rounding, corners);
  render::record(render::DrawKind::Fill, name, r, colour, layer);
}

void stroke(ImDrawList* list, Rect r, Rgba colour, float rounding, ImDrawFlags corners, float width,
            DrawLayer layer) {
  list->AddRect(v(r.x0, r.y0), v(r.x1, r.y1), im(colour), rounding, corners, width);
  render::record(render::DrawKind::Stroke, {}, r, colour, layer);
}

void line(ImDrawList* list, ImVec2 a, ImVec2 b, Rgba colour, float width, DrawLayer layer, std::string_view name) {
  list->AddLine(a, b, im(colour), width);
  render::record(render::DrawKind::Line, name,
                 {std::min(a.x, b.x) - width / 2, std::min(a.y, b.y) - width / 2, std::max(a.x, b.x) + width / 2,
                  std::max(a.y, b.y) + width / 2},
                 colour, layer);
}

void circle(ImDrawList* list, ImVec2 centre, float radius, Rgba colour, float width, DrawLayer layer) {
  list->AddCircle(centre, radius, im(colour), 0, width);
  render::record(render::DrawKind::Circle, {},
                 {centre.x - radius, centre.y - radius, centre.x + radius, centre.y + radius}, colour, layer);
}

namespace {

Rgba colour_of(ImGuiCol which) {
  const ImVec4 c = ImGui::GetStyle().Colors[which];
  auto byte = [](float f) { return uint8_t(std::lround(std::clamp(f, 0.0f, 1.0f) * 255.0f)); };
  return unmul(byte(c.x), byte(c.y), byte(c.z), byte(c.w));
}

// The words of a label, without the part that only makes its id.
std::string_view shown(const char* label) {
  std::string_view text(label);
  return text.substr(0, text.find("##"));
}

}  // namespace

bool button(const char* label, ImVec2 size, DrawLayer layer) {
  const bool clicked = ImGui::Button(label, size);
  render::record(render::DrawKind::Button, shown(label), item_rect(), colour_of(ImGuiCol_Button), layer);
  return clicked;
}

bool selectable(const char* label, bool selected, ImVec2 size, DrawLayer layer) {
  const bool clicked = ImGui::Selectable(label, selected, 0, size);
  // The toolkit widens a selectable's box by half the item spacing around.
  const ImVec2 spacing = ImGui::GetStyle().ItemSpacing;
  Rect r = item_rect();
  r.x0 += std::floor(spacing.x / 2);
  r.x1 -= spacing.x - std::floor(spacing.x / 2);
  r.y0 += std::floor(spacing.y / 2);
  r.y1 -= spacing.y - std::floor(spacing.y / 2);
  render::record(render::DrawKind::Selectable, shown(label), r, colour_of(ImGuiCol_Header), layer, selected);
  return clicked;
}

void label(std::string_view text, DrawLayer layer) {
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  render::record(render::DrawKind::Text, text, item_rect(), colour_of(ImGuiCol_Text), layer);
}

void tooltip(const char* text) {
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text);
  render::record(render::DrawKind::Text, text, item_rect(), colour_of(ImGuiCol_Text), DrawLayer::Tooltip);
  ImGui::EndTooltip();
}

}  // namespace varnel::overlay::paint
