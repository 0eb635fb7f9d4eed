#include "overlay/paint.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/text.h"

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

Rect next_frame_rect(float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  return {at.x, at.y, at.x + width, at.y + ImGui::GetFrameHeight()};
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

void area(std::string_view name, Rect r, Rgba colour, DrawLayer layer) {
  render::DrawRecorder* recorder = render::active_recorder();
  if (!recorder) return;
  render::Drawn drawn{render::DrawKind::Window, std::string(name), r, colour, layer};
  drawn.takes_input = true;
  recorder->add(std::move(drawn));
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
  const Rect r = item_rect();
  render::record(render::DrawKind::Button, shown(label), r, colour_of(ImGuiCol_Button), layer);
  if (render::DrawRecorder* recorder = render::active_recorder()) {
    // The label, where the toolkit centres it inside the frame's padding,
    // which is also where it cuts it.
    const std::string_view words = shown(label);
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 text = ImGui::CalcTextSize(words.data(), words.data() + words.size());
    const Rect box{r.x0 + padding.x, r.y0, r.x1 - padding.x, r.y1};
    const float x = box.x0 + std::max(0.0f, (box.width() - text.x) / 2);
    const float y = r.y0 + std::max(0.0f, (r.height() - text.y) / 2);
    render::Drawn drawn{render::DrawKind::Text, std::string(words), {x, y, x + text.x, y + text.y},
                        colour_of(ImGuiCol_Text), layer};
    drawn.box = box;
    recorder->add(std::move(drawn));
  }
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

std::string laid_out(std::string_view text) { return core::cut_chars(text, kLongestText); }

void label(std::string_view text, DrawLayer layer) {
  const std::string shown = text.size() > kLongestText ? laid_out(text) : std::string();
  if (!shown.empty()) text = shown;
  ImGui::TextUnformatted(text.data(), text.data() + text.size());
  record_text(text, colour_of(ImGuiCol_Text), layer);
}

void record_text(std::string_view text, Rgba colour, DrawLayer layer) {
  render::DrawRecorder* recorder = render::active_recorder();
  if (!recorder) return;
  const Rect r = item_rect();
  render::Drawn drawn{render::DrawKind::Text, std::string(text), r, colour, layer};
  // What shows of it: the window's, the scroll area's or the table cell's clip.
  ImDrawList* list = ImGui::GetWindowDrawList();
  drawn.box = Rect{list->GetClipRectMin().x, r.y0, list->GetClipRectMax().x, r.y1};
  recorder->add(std::move(drawn));
}

void tooltip(const char* text) {
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text);
  render::record(render::DrawKind::Text, text, item_rect(), colour_of(ImGuiCol_Text), DrawLayer::Tooltip);
  ImGui::EndTooltip();
}

}  // namespace varnel::overlay::paint
