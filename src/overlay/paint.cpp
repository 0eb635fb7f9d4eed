#include "overlay/paint.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "core/text.h"
#include "overlay/text_lines.h"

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

void area(std::string_view name, Rect r, Rgba colour, DrawLayer layer, bool modal) {
  render::DrawRecorder* recorder = render::active_recorder();
  if (!recorder) return;
  render::Drawn drawn{render::DrawKind::Window, std::string(name), r, colour, layer};
  drawn.takes_input = true;
  drawn.modal = modal;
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

constexpr std::string_view kUnbreakable = "\u00A0";

// The words of a bound text as written.
std::string unbound(std::string text) {
  for (size_t at = text.find(kUnbreakable); at != std::string::npos; at = text.find(kUnbreakable, at))
    text.replace(at, kUnbreakable.size(), " ");
  return text;
}

}  // namespace

std::string bound(std::string_view text) {
  constexpr std::array<std::string_view, 5> kAfterSpace = {"»", ":", ";", "!", "?"};
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ' ') {
      const std::string_view next = text.substr(i + 1);
      const std::string_view before = text.substr(0, i);
      const bool closes = std::ranges::any_of(kAfterSpace, [&](std::string_view m) { return next.starts_with(m); });
      if (closes || before.ends_with("«")) {
        out += kUnbreakable;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

bool button(const char* label, ImVec2 size, DrawLayer layer) {
  const bool clicked = ImGui::Button(label, size);
  const Rect r = item_rect();
  render::record(render::DrawKind::Button, shown(label), r, colour_of(ImGuiCol_Button), layer);
  const std::string_view words = shown(label);
  render::DrawRecorder* recorder = render::active_recorder();
  if (recorder && !words.empty()) {
    // The label, where the toolkit centres it inside the frame's padding,
    // which is also where it cuts it.
    const ImVec2 padding = ImGui::GetStyle().FramePadding;
    const ImVec2 text = ImGui::CalcTextSize(words.data(), words.data() + words.size());
    const Rect box{r.x0 + padding.x, r.y0, r.x1 - padding.x, r.y1};
    const float x = box.x0 + std::max(0.0f, (box.width() - text.x) / 2);
    const float y = r.y0 + std::max(0.0f, (r.height() - text.y) / 2);
    render::Drawn drawn{render::DrawKind::Text, std::string(words), {x, y, x + text.x, y + text.y},
                        colour_of(ImGuiCol_Text), layer};
    drawn.box = box;
    drawn.frame = r;
    recorder->add(std::move(drawn));
  }
  return clicked;
}

bool selectable(const char* label, bool selected, ImVec2 size, DrawLayer layer, Align align) {
  const ImGuiStyle& style = ImGui::GetStyle();
  // The toolkit draws the label at the item's top-left corner; it is drawn
  // here instead, so the toolkit gets only the id.
  const std::string_view words = shown(label);
  ImGui::PushID(label);
  const bool clicked = ImGui::Selectable("##choix", selected, 0, size);
  ImGui::PopID();
  // The toolkit widens a selectable's box by half the item spacing around;
  // what shows of its highlight sideways is what the window's clip leaves
  // (a window without padding cuts it at its edge). Up and down, scrolling
  // moves it out of view as a whole.
  const ImVec2 spacing = style.ItemSpacing;
  const Rect bb = item_rect();
  Rect r = bb;
  r.x0 += std::floor(spacing.x / 2);
  r.x1 -= spacing.x - std::floor(spacing.x / 2);
  r.y0 += std::floor(spacing.y / 2);
  r.y1 -= spacing.y - std::floor(spacing.y / 2);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const Rect highlight{std::max(bb.x0, list->GetClipRectMin().x), bb.y0,
                       std::max(std::max(bb.x0, list->GetClipRectMin().x), std::min(bb.x1, list->GetClipRectMax().x)),
                       bb.y1};
  const ImVec2 text = ImGui::CalcTextSize(words.data(), words.data() + words.size());
  const float room = std::max(0.0f, (highlight.width() - text.x) / 2);
  const float x = std::floor(highlight.x0 + (align == Align::Left ? std::min(style.FramePadding.x, room) : room));
  const float y = std::floor(highlight.y0 + std::max(0.0f, (highlight.height() - text.y) / 2));
  const ImVec4 clip{highlight.x0, highlight.y0, highlight.x1, highlight.y1};
  list->AddText(nullptr, 0, v(x, y), ImGui::GetColorU32(ImGuiCol_Text), words.data(), words.data() + words.size(), 0,
                &clip);
  render::record(render::DrawKind::Selectable, words, r, colour_of(ImGuiCol_Header), layer, selected);
  if (render::DrawRecorder* recorder = render::active_recorder(); recorder && !words.empty()) {
    render::Drawn drawn{render::DrawKind::Text, std::string(words), {x, y, x + text.x, y + text.y},
                        colour_of(ImGuiCol_Text), layer};
    drawn.box = highlight;
    // A list's entries stand at its left, as lists show them.
    if (align == Align::Centre) drawn.frame = highlight;
    recorder->add(std::move(drawn));
  }
  return clicked;
}

std::string laid_out(std::string_view text) { return core::cut_chars(text, kLongestText); }

namespace {

// The width the current wrap position leaves a text starting at `x`; none
// when the window does not wrap.
std::optional<float> wrap_width(float x) {
  const float wrap_pos = ImGui::GetCurrentWindow()->DC.TextWrapPos;
  if (wrap_pos < 0) return std::nullopt;
  return ImGui::CalcWrapWidthForPos(v(x, ImGui::GetCursorScreenPos().y), wrap_pos);
}

// Records the last item, `drawn` (a text bound and cut into its lines),
// with the box its window or cell shows of it and, when it spans several
// lines, those lines.
void record_text(std::string_view text, std::string_view drawn, Rgba colour, DrawLayer layer) {
  render::DrawRecorder* recorder = render::active_recorder();
  if (!recorder) return;
  const Rect r = item_rect();
  render::Drawn out{render::DrawKind::Text, std::string(text), r, colour, layer};
  // What shows of it: the window's, the scroll area's or the table cell's clip.
  ImDrawList* list = ImGui::GetWindowDrawList();
  out.box = Rect{list->GetClipRectMin().x, r.y0, list->GetClipRectMax().x, r.y1};
  const std::optional<float> width = wrap_width(r.x0);
  auto lines = drawn_lines(*ImGui::GetFont(), ImGui::GetFontSize(), drawn, width.value_or(0));
  if (lines.size() > 1)
    for (auto& line : lines) out.lines.push_back(unbound(std::move(line)));
  recorder->add(std::move(out));
}

}  // namespace

namespace {

// A label in the colour the style gives its text now.
void text_label(std::string_view text, Rgba recorded, DrawLayer layer) {
  const std::string shown = text.size() > kLongestText ? laid_out(text) : std::string();
  if (!shown.empty()) text = shown;
  std::string drawn = bound(text);
  // The toolkit rounds a text item's width up to a whole point: a line as
  // wide as the room would stand a point past its box.
  if (const std::optional<float> width = wrap_width(ImGui::GetCursorScreenPos().x))
    drawn = broken_at_blanks(*ImGui::GetFont(), ImGui::GetFontSize(), drawn, *width - 1);
  ImGui::TextUnformatted(drawn.data(), drawn.data() + drawn.size());
  record_text(text, drawn, recorded, layer);
}

}  // namespace

void label(std::string_view text, DrawLayer layer) { text_label(text, colour_of(ImGuiCol_Text), layer); }

void coloured_label(std::string_view text, Rgba colour, DrawLayer layer) {
  ImGui::PushStyleColor(ImGuiCol_Text, im4(colour));
  text_label(text, colour, layer);
  ImGui::PopStyleColor();
}

void tooltip_at(const char* text, ImVec2 at) {
  ImGui::SetNextWindowPos(at);
  tooltip(text);
}

ImVec2 tooltip_size(const char* text) {
  const ImVec2 words = ImGui::CalcTextSize(text);
  const ImVec2 padding = ImGui::GetStyle().WindowPadding;
  return v(words.x + 2 * padding.x, words.y + 2 * padding.y);
}

void tooltip(const char* text) {
  ImGui::BeginTooltip();
  ImGui::TextUnformatted(text);
  render::record(render::DrawKind::Text, text, item_rect(), colour_of(ImGuiCol_Text), DrawLayer::Tooltip);
  ImGui::EndTooltip();
}

}  // namespace varnel::overlay::paint
