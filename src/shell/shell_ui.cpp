/*
 * Paints the shell's look on top of Dear ImGui: shapes and text go into a window's draw list,
 * while ImGui items serve for layout and mouse input. A widget typically reserves its place at the
 * cursor with a Dummy or an InvisibleButton, paints over that rectangle, then hands a Drawn
 * description to the active render recorder, if there is one. Text is cut to a longest length
 * before it is measured or drawn, so both steps see the same characters. The title row keeps the
 * size of its right-hand part in ImGui's window storage from one frame to the next. Calls must
 * come in layout order, between ImGui's Begin and End, since a widget starts where the last one
 * left the cursor.
 */
#include "shell/shell_ui.h"

#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "shell/gui.h"
#include "overlay/fonts.h"
#include "overlay/text_lines.h"

namespace varnel::shell::shell_ui {

namespace {

using render::DrawKind;
using render::DrawLayer;
using render::Drawn;

constexpr float kPi = std::numbers::pi_v<float>;
// One vertex every 7.5 degrees.
constexpr int kEllipsePoints = 48;
// Rectangles stacked to fake one blurred shadow. The colour is divided by the same number, so
// raising it smooths the fade without darkening the middle much.
constexpr int kShadowSteps = 4;
// How often a spinner turns a step: smooth enough to read as turning, and
// no frame more, while a wait shows.
constexpr auto kSpinnerFrame = std::chrono::milliseconds(50);

// ImGui has the same operator under IMGUI_DEFINE_MATH_OPERATORS; with that macro set, sums of two
// ImVec2 here would become ambiguous.
ImVec2 operator+(ImVec2 a, ImVec2 b) { return ImVec2(a.x + b.x, a.y + b.y); }

float rad(float degrees) { return degrees * kPi / 180.0f; }

// Read from the window being filled, so the same widget is recorded on another layer inside a
// popup or a tooltip. A window with both flags counts as a tooltip.
DrawLayer layer() {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  if (window == nullptr) return DrawLayer::Middle;
  if (window->Flags & ImGuiWindowFlags_Tooltip) return DrawLayer::Tooltip;
  if (window->Flags & ImGuiWindowFlags_Popup) return DrawLayer::Popup;
  return DrawLayer::Middle;
}

// Does nothing without an active recorder. The layer is set here, over whatever the caller put in
// the element.
void put(Drawn element) {
  if (render::DrawRecorder* r = render::active_recorder()) {
    element.layer = layer();
    r->add(std::move(element));
  }
}

void put(DrawKind kind, std::string_view text, Rect rect, Rgba colour) {
  put(Drawn{.kind = kind, .text = std::string(text), .rect = rect, .colour = colour});
}

Rect rect_of(ImVec2 min, ImVec2 max) { return {min.x, min.y, max.x, max.y}; }

// `text` as the widgets lay it out: itself, or its start cut with "…" past
// kLongestText characters.
class LaidOut {
 public:
  // size() counts bytes, never fewer than the characters, so a text that passes this test is short
  // enough and is viewed without a copy.
  explicit LaidOut(std::string_view text) : text_(text) {
    if (text.size() > kLongestText) {
      cut_ = core::cut_chars(text, kLongestText);
      text_ = cut_;
    }
  }
  // text_ may point into cut_; a copied view would still point into the string of the object it
  // was copied from.
  LaidOut(const LaidOut&) = delete;
  LaidOut& operator=(const LaidOut&) = delete;
  // Valid while this object lives and, for a text that was not cut, while the caller's own
  // characters do.
  std::string_view text() const { return text_; }

 private:
  std::string cut_;
  std::string_view text_;
};

// What a text laid out at `pos` must fit sideways: the room left on its line.
Rect line_box(ImVec2 pos) {
  // The available width counts from the cursor, so the sum is the region's right edge: cursor at
  // 100 with 300 left gives 400. The max below keeps the box from turning inside out when `pos` is
  // already past that edge.
  const float right = ImGui::GetCursorScreenPos().x + ImGui::GetContentRegionAvail().x;
  return {pos.x, pos.y, std::max(right, pos.x), pos.y};
}

// Falls back from bold to proportional at the same size, then to ImGui's current font, so callers
// use the result without a null check.
ImFont* font_for(float size, bool strong) {
  ImFont* f = overlay::font(strong ? overlay::Family::Bold : overlay::Family::Proportional, size);
  if (f == nullptr && strong) f = overlay::font(overlay::Family::Proportional, size);
  return f != nullptr ? f : ImGui::GetFont();
}

// Stops one step short of the full turn, as the closed polyline or the fill joins the last point
// to the first. With y pointing down, growing angles run clockwise on screen, the order ImGui's
// convex fill expects.
void ellipse_points(ImVec2 c, float rx, float ry, std::vector<ImVec2>& out) {
  out.clear();
  for (int i = 0; i < kEllipsePoints; ++i) {
    const float a = 2 * kPi * float(i) / kEllipsePoints;
    out.emplace_back(c.x + rx * std::cos(a), c.y + ry * std::sin(a));
  }
}

// An item of that size at the cursor, pressable when enabled.
Response interact(const std::string& id, ImVec2 size, bool enabled) {
  // Taken before the button, which moves the cursor on.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  Response out;
  // BeginDisabled also lowers the style's alpha. Painting happens after EndDisabled, so the
  // widget's own disabled colours are not dimmed a second time.
  if (!enabled) ImGui::BeginDisabled();
  // ImGui asserts on an InvisibleButton with a zero side, hence at least 1 by 1; the rectangle
  // reported below keeps the size asked for.
  out.clicked = ImGui::InvisibleButton(id.c_str(), ImVec2(std::max(size.x, 1.0f), std::max(size.y, 1.0f)));
  out.hovered = ImGui::IsItemHovered();
  out.held = ImGui::IsItemActive();
  if (!enabled) {
    ImGui::EndDisabled();
    // A disabled item reports no click, hover or hold; its rectangle is still filled in below.
    out = Response{};
  }
  out.rect = rect_of(pos, pos + size);
  return out;
}

// An item that is only seen (hovering it shows nothing).
Rect hover_only(const std::string& id, ImVec2 size) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // The Dummy becomes ImGui's last item, so a caller can ask IsItemHovered right after this
  // returns.
  ImGui::Dummy(size);
  (void)id;
  return rect_of(pos, pos + size);
}

// The GUI's next frame after `delay`; none: as soon as possible.
void repaint_soon(std::chrono::nanoseconds delay = {}) {
  ask_repaint(delay);
}

void hover_text(const Response& r, const char* text) {
  if (text == nullptr || !r.hovered) return;
  ImGui::BeginTooltip();
  // Drawn inside the tooltip's window, so layer() records these words on the tooltip layer.
  label(text, 13, palette::kText);
  ImGui::EndTooltip();
}

}  // namespace

// Scales alpha along with the colour channels, as fading a premultiplied colour requires. Results
// are rounded and clamped: 200 times 1.5 gives 255 and does not wrap.
Rgba times(Rgba colour, float f) {
  auto scale = [f](uint8_t c) { return uint8_t(std::clamp(std::lround(float(c) * f), 0L, 255L)); };
  return {scale(colour.r), scale(colour.g), scale(colour.b), scale(colour.a)};
}

// Draw list calls ignore the style's alpha, so it is applied here, before the premultiplied colour
// is turned into the straight one ImGui packs. Recorded colours are those passed to the painting
// functions, without this dimming.
ImU32 im(Rgba colour) {
  const Rgba dimmed = ImGui::GetCurrentContext() != nullptr ? times(colour, ImGui::GetStyle().Alpha) : colour;
  const render::StraightColour s = straight(dimmed);
  return ImGui::ColorConvertFloat4ToU32(ImVec4(s.r, s.g, s.b, s.a));
}

// Swings between 0 and 1, starting at 0.5 for t = 0, with a period of 2π / 1.6, about 3.93 units
// of `t`.
float pulse(double t) { return float(0.5 + 0.5 * std::sin(1.6 * t)); }

// ---- painting

void fill(ImDrawList* list, Rect r, Rgba colour, float rounding, std::string_view name) {
  list->AddRectFilled(ImVec2(r.x0, r.y0), ImVec2(r.x1, r.y1), im(colour), rounding);
  put(DrawKind::Fill, name, r, colour);
}

void stroke(ImDrawList* list, Rect r, Rgba colour, float rounding, float width, std::string_view name) {
  // Inside the rectangle: the line is centred half a width in.
  const float in = width / 2;
  // With a width of 2, a left side at 10 puts the centre line at 11 and the ink from 10 to 12. The
  // record keeps the outer rectangle.
  list->AddRect(ImVec2(r.x0 + in, r.y0 + in), ImVec2(r.x1 - in, r.y1 - in), im(colour), rounding, 0, width);
  put(DrawKind::Stroke, name, r, colour);
}

void line(ImDrawList* list, ImVec2 a, ImVec2 b, Rgba colour, float width, std::string_view name) {
  list->AddLine(a, b, im(colour), width);
  // The ends may come in either order, so min and max build a proper rectangle. It leaves out the
  // line's width: a level line is recorded with no height.
  put(DrawKind::Line, name, {std::min(a.x, b.x), std::min(a.y, b.y), std::max(a.x, b.x), std::max(a.y, b.y)}, colour);
}

// Unlike stroke(), the line straddles the outline, so half of `width` lies outside the recorded
// rectangle.
void ellipse(ImDrawList* list, ImVec2 c, float rx, float ry, Rgba colour, float width, std::string_view name) {
  std::vector<ImVec2> points;
  ellipse_points(c, rx, ry, points);
  list->AddPolyline(points.data(), int(points.size()), im(colour), ImDrawFlags_Closed, width);
  put(DrawKind::Stroke, name, {c.x - rx, c.y - ry, c.x + rx, c.y + ry}, colour);
}

void ellipse_filled(ImDrawList* list, ImVec2 c, float rx, float ry, Rgba colour, std::string_view name) {
  std::vector<ImVec2> points;
  ellipse_points(c, rx, ry, points);
  list->AddConvexPolyFilled(points.data(), int(points.size()), im(colour));
  put(DrawKind::Fill, name, {c.x - rx, c.y - ry, c.x + rx, c.y + ry}, colour);
}

// Stacks enlarged rectangles, each with a quarter of the colour: where all four overlap the shade
// is near full, and the outermost rim gets one layer. A blur of 16 grows them by 8, 6, 4 and 2.
// The record is a single element with the caller's rectangle, neither shifted nor grown.
void shadow(ImDrawList* list, Rect r, float rounding, Rgba colour, ImVec2 offset, float blur) {
  const Rgba step = times(colour, 1.0f / kShadowSteps);
  for (int i = kShadowSteps; i >= 1; --i) {
    const float grow = blur / 2 * float(i) / kShadowSteps;
    const Rect g = Rect{r.x0 + offset.x, r.y0 + offset.y, r.x1 + offset.x, r.y1 + offset.y}.grown(grow);
    // The corner radius grows with the rectangle, which keeps the corners of the layers
    // concentric.
    list->AddRectFilled(ImVec2(g.x0, g.y0), ImVec2(g.x1, g.y1), im(step), rounding + grow);
  }
  put(DrawKind::Fill, "ombre", r, colour);
}

namespace {

// `text` as drawn `wrap` points wide (0: on its own lines): cut at blanks.
std::string wrapped(float size, std::string_view text, bool strong, float wrap) {
  return overlay::broken_at_blanks(*font_for(size, strong), size, text, wrap);
}

ImVec2 measured(float size, std::string_view text, bool strong, float wrap = 0) {
  // An empty text has no width but still takes a line's height, so a row does not collapse when
  // its words are missing.
  if (text.empty()) return ImVec2(0, size);
  ImFont* f = font_for(size, strong);
  if (wrap <= 0) return f->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  // Measures the same broken text, at the same wrap width, that label() draws, so the place
  // reserved matches the ink.
  const std::string lines = wrapped(size, text, strong, wrap);
  return f->CalcTextSizeA(size, FLT_MAX, wrap, lines.data(), lines.data() + lines.size());
}

}  // namespace

ImVec2 text_size(float size, std::string_view text, bool strong, float wrap) {
  // The temporary LaidOut lives until the end of the full expression, long enough for measured()
  // to read the view into it.
  return measured(size, LaidOut(text).text(), strong, wrap);
}

// Paints at `pos` without moving the layout cursor; the caller reserves the place. `box` is only
// recorded and does not clip the text. An empty text draws and records nothing.
void text_at(ImDrawList* list, ImVec2 pos, float size, Rgba colour, std::string_view text, bool strong,
             std::optional<Rect> box) {
  const LaidOut laid(text);
  text = laid.text();
  if (text.empty()) return;
  list->AddText(font_for(size, strong), size, pos, im(colour), text.data(), text.data() + text.size());
  const ImVec2 s = measured(size, text, strong);
  put(Drawn{.kind = DrawKind::Text, .text = std::string(text), .rect = rect_of(pos, pos + s), .colour = colour,
            .box = box});
}

// Returns the text whole if it fits in `width`, otherwise its longest start that leaves room for
// the ellipsis. With characters 10 wide, an ellipsis of 8 and a width of 50, five characters come
// back whole; of six, four are kept, for 48 in total. If not even the ellipsis fits, it is
// returned alone and overflows.
std::string fitted(std::string_view text, float size, float width, bool strong) {
  const std::string line = core::escape_controls(LaidOut(text).text());
  constexpr std::string_view kEllipsis = "…";
  ImFont* f = font_for(size, strong);
  const char* const begin = line.data();
  const char* const end = begin + line.size();
  const float ellipsis = f->CalcTextSizeA(size, FLT_MAX, 0, kEllipsis.data(), kEllipsis.data() + kEllipsis.size()).x;
  // Character by character, as the toolkit measures a line, reading only
  // what fits: the longest start, cut between two characters, that fits
  // with the ellipsis after it.
  float x = 0;
  size_t keep = 0;
  const char* at = begin;
  while (at < end) {
    unsigned int c = 0;
    // Moves at least one byte on, so the loop ends even if the decoder reports that it consumed
    // nothing.
    const char* next = at + std::max(ImTextCharFromUtf8(&c, at, end), 1);
    const float w = f->CalcTextSizeA(size, FLT_MAX, 0, at, next).x;
    if (x + w > width) break;
    x += w;
    at = next;
    // `keep` trails `at`: characters that fit without the ellipsis but not with it are walked
    // over, in case the text ends there, without being kept.
    if (x + ellipsis <= width) keep = size_t(at - begin);
  }
  // The end was reached within the width, so no ellipsis is needed, even if there would have been
  // no room for one.
  if (at == end) return line;
  return fmt::format("{}{}", line.substr(0, keep), kEllipsis);
}

// Paints without moving the cursor and returns the size of the shown text, which label_cut() then
// reserves. The record says `cut` even when the text fitted whole.
ImVec2 text_cut(ImDrawList* list, ImVec2 pos, float size, Rgba colour, std::string_view text, float width,
                bool strong) {
  const std::string shown = fitted(text, size, width, strong);
  list->AddText(font_for(size, strong), size, pos, im(colour), shown.data(), shown.data() + shown.size());
  const ImVec2 s = measured(size, shown, strong);
  put(Drawn{.kind = DrawKind::Text, .text = shown, .rect = rect_of(pos, pos + s), .colour = colour,
            .box = Rect{pos.x, pos.y, pos.x + width, pos.y + s.y}, .cut = true});
  return s;
}

// ---- layout

void gap(float points) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The bottom of the last line laid out, whatever spacing followed it.
  const float above = window->DC.CursorPosPrevLine.y + window->DC.PrevLineSize.y;
  window->DC.CursorPos.y = above + points;
  // Counts the gap in the extent of the window or group, even when nothing is laid out after it.
  window->DC.CursorMaxPos.y = std::max(window->DC.CursorMaxPos.y, above + points);
}

namespace {

// The cursor below a row laid out as one item at `top`, `width` by `height`.
void end_rows(float left, float top, float width, float height) {
  // Going back to the last row's top and submitting one item there tells ImGui how far the list
  // reaches, including rows that were not drawn. The next widget then follows as if after a normal
  // item.
  ImGui::SetCursorScreenPos(ImVec2(left, top));
  ImGui::Dummy(ImVec2(width, height));
}

}  // namespace

// Calls `height` for every row in every frame but `draw` just for rows that touch the clip
// rectangle, so `height` should be cheap and must agree with what `draw` lays out. An empty list
// takes no place at all.
void rows_in_view(size_t count, float width, float between, const std::function<float(size_t)>& height,
                  const std::function<void(size_t)>& draw) {
  if (count == 0) return;
  const ImRect shown = ImGui::GetCurrentWindow()->ClipRect;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  float top = start.y;
  float last_top = top;
  float last_height = 0;
  for (size_t i = 0; i < count; ++i) {
    const float h = height(i);
    if (top <= shown.Max.y && top + h >= shown.Min.y) {
      ImGui::SetCursorScreenPos(ImVec2(start.x, top));
      draw(i);
    }
    last_top = top;
    last_height = h;
    top += h + between;
  }
  // Ends at the last row's own height, so no `between` is left hanging under the list.
  end_rows(start.x, last_top, width, last_height);
}

// With equal heights the first visible row is computed, not searched for, so the cost follows the
// rows in view. Rows 20 high and 4 apart, starting at -480 in a view from 0 to 100: the loop
// begins at row 19, skips it as it ends at -4, draws rows 20 to 24 and stops at row 25, whose top
// is 120.
void rows_in_view(size_t count, float width, float between, float height, const std::function<void(size_t)>& draw) {
  if (count == 0) return;
  const ImRect shown = ImGui::GetCurrentWindow()->ClipRect;
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float stride = height + between;
  const auto row_at = [&](float y) {
    // Clamped while still a float, since converting a negative float to size_t is undefined. A
    // stride of zero starts at row 0 and avoids the division.
    return stride > 0 ? size_t(std::clamp(std::floor((y - start.y) / stride), 0.0f, float(count - 1))) : 0;
  };
  for (size_t i = row_at(shown.Min.y - height); i < count; ++i) {
    const float top = start.y + float(i) * stride;
    if (top > shown.Max.y) break;
    if (top + height < shown.Min.y) continue;
    ImGui::SetCursorScreenPos(ImVec2(start.x, top));
    draw(i);
  }
  end_rows(start.x, start.y + float(count - 1) * stride, width, height);
}

ImVec2 input_padding(ImVec2 margin) {
  // Pads an input field to the theme's interactive height: for a height of 40 and a font of 16 it
  // gives 12 above and below. `margin.y` is the least it returns.
  return ImVec2(margin.x, std::max(margin.y, (theme().interactive_height - ImGui::GetFontSize()) / 2));
}

// ---- icons and marks

void paint_icon(ImDrawList* list, uint8_t icon, Rgba colour, ImVec2 c, float s) {
  // A code past kSsoRing is drawn and recorded as kBolt, so an icon numbered after it needs this
  // bound raised.
  const uint8_t drawn = icon <= kSsoRing ? icon : uint8_t(kBolt);
  put(Drawn{.kind = DrawKind::Icon, .rect = {c.x - s / 2, c.y - s / 2, c.x + s / 2, c.y + s / 2}, .colour = colour,
            .style = drawn});
  // The floor of 1.4 keeps lines visible on small icons; it takes over below a size of about 15.6.
  const float w = std::max(0.09f * s, 1.4f);
  const ImU32 col = im(colour);
  auto seg = [&](float x0, float y0, float x1, float y1, float width) {
    list->AddLine(ImVec2(x0, y0), ImVec2(x1, y1), col, width);
  };
  switch (drawn) {
    case kCorners:
      // The signs pick one of four corners, and both arms run from it back towards the centre.
      for (float sx : {-1.0f, 1.0f}) {
        for (float sy : {-1.0f, 1.0f}) {
          const float x = c.x + sx * 0.36f * s;
          const float y = c.y + sy * 0.36f * s;
          seg(x, y, x - sx * 0.2f * s, y, w);
          seg(x, y, x, y - sy * 0.2f * s, w);
        }
      }
      break;
    case kRefresh: {
      std::array<ImVec2, 25> points;
      for (int i = 0; i < 25; ++i) {
        // 25 points make 24 steps, from -50 to 240 degrees. The open arc starts at the upper
        // right, where the two arrowhead strokes meet.
        const float a = rad(-50.0f + 290.0f * float(i) / 24.0f);
        points[size_t(i)] = ImVec2(c.x + 0.32f * s * std::cos(a), c.y + 0.32f * s * std::sin(a));
      }
      list->AddPolyline(points.data(), int(points.size()), col, 0, w);
      const ImVec2 end = points[0];
      seg(end.x, end.y, end.x - 0.2f * s, end.y - 0.02f * s, w);
      seg(end.x, end.y, end.x - 0.02f * s, end.y - 0.2f * s, w);
      break;
    }
    case kMonitor: {
      // The screen sits 0.08 of the size above the centre to leave room for the stand below.
      const float top = c.y - 0.08f * s - 0.27f * s;
      const float bottom = c.y - 0.08f * s + 0.27f * s;
      list->AddRect(ImVec2(c.x - 0.4f * s, top), ImVec2(c.x + 0.4f * s, bottom), col, 2.0f, 0, w);
      seg(c.x, bottom, c.x, bottom + 0.14f * s, w);
      seg(c.x - 0.2f * s, bottom + 0.16f * s, c.x + 0.2f * s, bottom + 0.16f * s, w);
      break;
    }
    case kGear:
      for (int i = 0; i < 8; ++i) {
        const float a = rad(45.0f * float(i));
        // Teeth start at 0.26, within the ring's stroke, which reaches about 0.295, so no gap
        // shows between them.
        seg(c.x + 0.26f * s * std::cos(a), c.y + 0.26f * s * std::sin(a), c.x + 0.42f * s * std::cos(a),
            c.y + 0.42f * s * std::sin(a), 0.13f * s);
      }
      list->AddCircle(c, 0.24f * s, col, 0, 0.11f * s);
      list->AddCircle(c, 0.08f * s, col, 0, 0.06f * s);
      break;
    case kCross:
      seg(c.x - 0.22f * s, c.y - 0.22f * s, c.x + 0.22f * s, c.y + 0.22f * s, w);
      seg(c.x - 0.22f * s, c.y + 0.22f * s, c.x + 0.22f * s, c.y - 0.22f * s, w);
      break;
    case kPerson: {
      list->AddCircle(ImVec2(c.x, c.y - 0.14f * s), 0.16f * s, col, 0, w);
      std::array<ImVec2, 17> points;
      for (int i = 0; i < 17; ++i) {
        // Angles from π to 2π give the upper half of an ellipse, as y points down: the shoulders.
        const float a = kPi + kPi * float(i) / 16.0f;
        points[size_t(i)] = ImVec2(c.x + 0.3f * s * std::cos(a), c.y + 0.38f * s + 0.26f * s * std::sin(a));
      }
      list->AddPolyline(points.data(), int(points.size()), col, 0, w);
      break;
    }
    case kSignOut: {
      const float x0 = c.x - 0.34f * s;
      const std::array<ImVec2, 4> bracket = {ImVec2(x0 + 0.3f * s, c.y - 0.34f * s), ImVec2(x0, c.y - 0.34f * s),
                                             ImVec2(x0, c.y + 0.34f * s), ImVec2(x0 + 0.3f * s, c.y + 0.34f * s)};
      list->AddPolyline(bracket.data(), int(bracket.size()), col, 0, w);
      const float tip = c.x + 0.38f * s;
      seg(c.x - 0.1f * s, c.y, tip, c.y, w);
      seg(tip, c.y, tip - 0.16f * s, c.y - 0.16f * s, w);
      seg(tip, c.y, tip - 0.16f * s, c.y + 0.16f * s, w);
      break;
    }
    case kSwap:
      seg(c.x - 0.34f * s, c.y - 0.16f * s, c.x + 0.34f * s, c.y - 0.16f * s, w);
      seg(c.x + 0.34f * s, c.y - 0.16f * s, c.x + 0.2f * s, c.y - 0.3f * s, w);
      seg(c.x + 0.34f * s, c.y + 0.16f * s, c.x - 0.34f * s, c.y + 0.16f * s, w);
      seg(c.x - 0.34f * s, c.y + 0.16f * s, c.x - 0.2f * s, c.y + 0.3f * s, w);
      break;
    case kSsoRing:
      // Uses its own two colours and ignores `colour`, which the icon's record still carries. The
      // outer ring reaches 0.57 of the size above and below the centre, past the recorded square.
      ellipse(list, c, 0.3f * s, 0.45f * s, Rgba{0xFF, 0x8A, 0x1F, 255}, 1.2f * w);
      ellipse(list, c, 0.42f * s, 0.57f * s, Rgba{77, 41, 9, 77}, w);
      break;
    default: {
      // A sixteenth of the size: the bolt is written on a grid 10 units wide and 16 high around
      // `c`.
      const float u = s / 16;
      const std::array<ImVec2, 6> bolt = {ImVec2(c.x + 1.5f * u, c.y - 8 * u), ImVec2(c.x - 5 * u, c.y + u),
                                          ImVec2(c.x, c.y + u),                ImVec2(c.x - 1.5f * u, c.y + 8 * u),
                                          ImVec2(c.x + 5 * u, c.y - u),        ImVec2(c.x, c.y - u)};
      // Not convex: filled as a path the toolkit triangulates as a fan
      // from each half's corner.
      const std::array<ImVec2, 4> upper = {bolt[0], bolt[1], bolt[2], bolt[5]};
      const std::array<ImVec2, 4> lower = {bolt[5], bolt[2], bolt[3], bolt[4]};
      list->AddConvexPolyFilled(upper.data(), 4, col);
      list->AddConvexPolyFilled(lower.data(), 4, col);
      put(DrawKind::Fill, "éclair", {c.x - 5 * u, c.y - 8 * u, c.x + 5 * u, c.y + 8 * u}, colour);
      break;
    }
  }
}

void varnel(ImDrawList* list, Rgba colour, bool lit, ImVec2 c, float width, float height, float pulse_value) {
  const float rx = width / 2;
  const float ry = height / 2;
  const float w = std::max(0.12f * width, 1.5f);
  // Unlit, the mark is one plain ring, and `pulse_value` has no effect.
  if (!lit) {
    ellipse(list, c, rx, ry, palette::kUnlitRing, w, "anneau");
    return;
  }
  // Maps a pulse of 0 to 1 onto 0.5 to 1, so the glow dims to half but does not go out.
  const float q = 0.5f + 0.5f * pulse_value;
  // Six rings spread outwards, fading evenly: at full pulse the first has about 0.137 of the
  // colour and the last about 0.023. They step by 0.45 of the line width, so neighbours overlap
  // into one soft halo.
  for (int i = 1; i <= 6; ++i) {
    const float grow = 0.45f * w * float(i);
    const float f = std::clamp(0.16f * q * (1.0f - float(i) / 7.0f), 0.0f, 1.0f);
    ellipse(list, c, rx + grow, ry + grow, times(colour, f), w, "halo");
  }
  // Two faint fills, the smaller over the larger, brighten the middle. They come before the ring
  // so that it stays crisp on top.
  ellipse_filled(list, c, 0.9f * rx, 0.9f * ry, times(colour, std::clamp(0.12f + 0.08f * q, 0.0f, 1.0f)));
  ellipse_filled(list, c, 0.55f * rx, 0.55f * ry, times(colour, std::clamp(0.10f + 0.06f * q, 0.0f, 1.0f)));
  ellipse(list, c, rx, ry, colour, w, "anneau");
  // Lightens a channel by 90, capped at 255, then halves it to match the alpha of 128 of this
  // premultiplied colour: 100 becomes 95, and 200 becomes 128. No channel can exceed the alpha.
  auto half = [](uint8_t ch) { return uint8_t(std::lround(std::min(int(ch) + 90, 255) / 2.0)); };
  ellipse(list, c, rx - 0.6f * w, ry - 0.6f * w, Rgba{half(colour.r), half(colour.g), half(colour.b), 128},
          0.35f * w);
}

void wordmark(float size, float pulse_value) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  ImGui::BeginGroup();
  label("v", size, palette::kText, true);
  ImGui::SameLine(0, 0);
  const ImVec2 cell = ImGui::GetCursorScreenPos();
  // Holds a place between the two labels for the ring, which is painted by hand. At 0.46 of the
  // size in a cell of 0.62, the ring leaves 0.08 on either side.
  ImGui::Dummy(ImVec2(0.62f * size, size));
  varnel(ImGui::GetWindowDrawList(), palette::kAccent, true,
         ImVec2(cell.x + 0.31f * size, cell.y + 0.5f * size + 0.06f * size), 0.46f * size, 0.7f * size, pulse_value);
  ImGui::SameLine(0, 0);
  label("rnel", size, palette::kText, true);
  // The mark is one item under the spacing of its caller.
  ImGui::PopStyleVar();
  // EndGroup moves the cursor on by the spacing in force at that moment, so the zero spacing must
  // already be popped.
  ImGui::EndGroup();
}

// ---- widgets

void label(std::string_view text, float size, Rgba colour, bool strong, float wrap_width) {
  const LaidOut laid(text);
  text = laid.text();
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  // Must come before the Dummy, which moves the cursor that line_box() reads.
  const Rect box = line_box(pos);
  const ImVec2 s = measured(size, text, strong, wrap_width);
  ImGui::Dummy(s);
  // The Dummy above has already taken an empty line's height; there is nothing to paint or record.
  if (text.empty()) return;
  const std::string lines = wrap_width > 0 ? wrapped(size, text, strong, wrap_width) : std::string(text);
  ImFont* font = font_for(size, strong);
  ImGui::GetWindowDrawList()->AddText(font, size, pos, im(colour), lines.data(), lines.data() + lines.size(),
                                      wrap_width);
  Drawn drawn{.kind = DrawKind::Text, .text = std::string(text), .rect = rect_of(pos, pos + s), .colour = colour,
              .box = box};
  // The record keeps the text unbroken and adds the separate lines only when there is more than
  // one.
  if (auto cut = overlay::drawn_lines(*font, size, lines, wrap_width); cut.size() > 1) drawn.lines = std::move(cut);
  put(std::move(drawn));
}

void label_cut(std::string_view text, float size, Rgba colour, float width, bool strong) {
  // Reserves the width of the shown text, not the whole `width`, so an item on the same line
  // follows the words directly.
  ImGui::Dummy(text_cut(ImGui::GetWindowDrawList(), ImGui::GetCursorScreenPos(), size, colour, text, width, strong));
}

void mono_label(std::string_view text, float size, Rgba colour) {
  const std::string line = core::escape_controls(LaidOut(text).text());
  // `text` now views the local `line`, which has to stay alive until the record is made.
  text = line;
  ImFont* mono = overlay::font(overlay::Family::Mono, size);
  // Without a monospaced font the words still show through label(), and are then recorded without
  // the Mono style.
  if (mono == nullptr) {
    label(text, size, colour);
    return;
  }
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const ImVec2 s =
      text.empty() ? ImVec2(0, size) : mono->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size());
  const Rect box = line_box(pos);
  ImGui::Dummy(s);
  if (text.empty()) return;
  ImGui::GetWindowDrawList()->AddText(mono, size, pos, im(colour), text.data(), text.data() + text.size());
  put(Drawn{.kind = DrawKind::Text, .text = std::string(text), .rect = rect_of(pos, pos + s), .colour = colour,
            .style = uint8_t(overlay::Family::Mono), .box = box});
}

Response icon_button(uint8_t icon, const char* hover_text_value, float size) {
  // The id is built from the icon and the hover text, so two buttons alike in both need different
  // ImGui id scopes.
  Response r = interact(fmt::format("##icone{}{}", icon, hover_text_value ? hover_text_value : ""),
                        ImVec2(size, size), true);
  const bool hl = r.highlighted();
  ImDrawList* list = ImGui::GetWindowDrawList();
  fill(list, r.rect, hl ? palette::kTint20 : palette::kGlass, 10);
  stroke(list, r.rect, hl ? palette::kTint179 : palette::kBorder, 10);
  paint_icon(list, icon, hl ? palette::kAccentLight : palette::kText, ImVec2(r.rect.cx(), r.rect.cy()), 0.45f * size);
  put(Drawn{.kind = DrawKind::Button, .text = hover_text_value ? hover_text_value : "", .rect = r.rect,
            .colour = palette::kText, .style = uint8_t(ButtonStyle::Secondary), .highlighted = hl});
  hover_text(r, hover_text_value);
  return r;
}

Response button(ButtonStyle style, uint8_t icon, std::string_view text, bool fill_width, bool enabled, float width) {
  const bool quiet = style == ButtonStyle::Quiet;
  const float font_size = quiet ? 14 : 15;
  const float height = quiet ? 28 : 42;
  const bool has_icon = icon != kNoIcon;
  const float text_w = text.empty() ? 0 : text_size(font_size, text).x;
  const float content = text_w + (has_icon ? 26 : 0);
  // A `width` of zero or less means the rest of the line; without `fill_width` the parameter is
  // ignored.
  if (fill_width && width <= 0) width = ImGui::GetContentRegionAvail().x;
  float w = fill_width ? width : content + (quiet ? 8 : 36);
  // Keeps a narrow given width from squeezing the button: content of 60 at a height of 42 yields
  // at least 42, while content of 30 yields at least 30.
  w = std::max(w, std::min(content, height));

  // Beside a taller item of its line, centred on it; the line keeps its top
  // and its height.
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Zero at the start of a line; after SameLine it is the height of the items already there.
  // Beside an item 60 high, a button of 42 drops by 9.
  const float line_h = window->DC.CurrLineSize.y;
  const float drop = line_h > height ? (line_h - height) / 2 : 0;
  const float max_before = window->DC.CursorMaxPos.y;
  window->DC.CursorPos.y += drop;
  // The text is part of the id, so a button whose words change becomes a new item to ImGui, and a
  // press begun before the change is lost.
  Response r = interact(fmt::format("{}##bouton{}", text, icon), ImVec2(w, height), enabled);
  if (drop > 0) {
    window->DC.CursorPos.y -= drop;
    window->DC.CursorPosPrevLine.y -= drop;
    window->DC.CursorMaxPos.y = std::max(max_before, window->DC.CursorPos.y - ImGui::GetStyle().ItemSpacing.y);
  }
  const bool hl = enabled && r.highlighted();
  Rgba text_colour = !enabled                           ? palette::kDisabledText
                     : style == ButtonStyle::Primary    ? palette::kPrimaryText
                     : style == ButtonStyle::Secondary  ? palette::kText
                                                        : palette::kAccent;
  ImDrawList* list = ImGui::GetWindowDrawList();
  const Rect& b = r.rect;
  switch (style) {
    case ButtonStyle::Primary:
      if (enabled) {
        // Three points larger with a radius of 13 instead of 10, so its corners stay concentric
        // with the button's.
        fill(list, b.grown(3), palette::kTint31, 13, "halo");
        fill(list, b, hl ? palette::kAccentLight : palette::kAccent, 10);
        line(list, ImVec2(b.x0 + 8, b.y0 + 1), ImVec2(b.x1 - 8, b.y0 + 1), Rgba{89, 89, 89, 89}, 1, "reflet");
      } else {
        fill(list, b, palette::kTint46, 10);
      }
      break;
    case ButtonStyle::Secondary:
      fill(list, b, hl ? palette::kTint20 : palette::kGlass, 10);
      stroke(list, b, hl ? palette::kTint179 : palette::kBorder, 10);
      break;
    // Has no background: its highlight shows in the lighter text colour alone.
    case ButtonStyle::Quiet:
      break;
  }
  // Centres icon and text as one block. The icon's 26 points hold a drawing 17 wide centred at 9,
  // which leaves 8.5 before the text.
  const float left = b.x0 + (w - content) / 2;
  if (has_icon) paint_icon(list, icon, text_colour, ImVec2(left + 9, b.cy()), 17);
  if (!text.empty()) {
    const Rgba shown = quiet && hl ? palette::kAccentLight : text_colour;
    const ImVec2 ts = text_size(font_size, text);
    text_at(list, ImVec2(left + (has_icon ? 26 : 0), b.cy() - ts.y / 2), font_size, shown, text, false, b);
  }
  put(Drawn{.kind = DrawKind::Button, .text = std::string(text), .rect = b, .colour = text_colour,
            .style = uint8_t(style), .enabled = enabled, .highlighted = hl});
  return r;
}

Response menu_item(uint8_t icon, std::string_view text) {
  const float width = ImGui::GetContentRegionAvail().x;
  // The id comes from the text alone, so two entries with the same words need different id scopes.
  Response r = interact(fmt::format("{}##ligne", text), ImVec2(width, 42), true);
  const bool hl = r.highlighted();
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (hl) fill(list, r.rect, palette::kTint31, 10);
  // Centred at 22 and 18 wide, the icon spans 13 to 31; the words start at 44 whatever the icon,
  // so the entries line up.
  paint_icon(list, icon, hl ? palette::kAccent : palette::kMuted, ImVec2(r.rect.x0 + 22, r.rect.cy()), 18);
  const ImVec2 ts = text_size(14.5f, text);
  text_at(list, ImVec2(r.rect.x0 + 44, r.rect.cy() - ts.y / 2), 14.5f, palette::kText, text, false, r.rect);
  put(Drawn{.kind = DrawKind::Button, .text = std::string(text), .rect = r.rect, .colour = palette::kText,
            .style = uint8_t(ButtonStyle::Quiet), .highlighted = hl});
  return r;
}

namespace {

// A chip's words on one line: its text, after a check mark for `Ok`.
std::string chip_text(std::string_view text, ChipKind kind) {
  const std::string line = core::escape_controls(LaidOut(text).text());
  return kind == ChipKind::Ok ? fmt::format("✓ {}", line) : line;
}

}  // namespace

ImVec2 chip_size(std::string_view text, ChipKind kind) {
  const ImVec2 ts = text_size(12, chip_text(text, kind));
  // Leaves 9 points on either side of the words, and 4 above and below.
  return ImVec2(ts.x + 18, ts.y + 8);
}

Response chip(std::string_view text, ChipKind kind) {
  struct Look {
    Rgba text;
    Rgba border;
    std::optional<Rgba> fill;
  };
  // Indexes kLooks by the enum's value, so the table must follow the order of ChipKind. Values
  // past 3 take the last look.
  const uint8_t k = std::min<uint8_t>(uint8_t(kind), 3);
  static constexpr std::array<Look, 4> kLooks = {{
      {palette::kMuted, palette::kBorder, palette::kFaintWhite},
      {palette::kSuccess, Rgba{24, 95, 69, 115}, Rgba{4, 17, 12, 20}},
      {Rgba{71, 82, 95, 140}, Rgba{18, 27, 39, 179}, std::nullopt},
      {palette::kAccentLight, palette::kTint153, palette::kTint36},
  }};
  const Look& look = kLooks[k];
  const std::string shown = chip_text(text, kind);
  const ImVec2 ts = text_size(12, shown);
  Response r;
  // chip_size() gets the original text, not `shown`: it builds the words itself and would add the
  // check mark twice.
  r.rect = hover_only(shown, chip_size(text, kind));
  // Asks about the last item, so it must directly follow hover_only().
  r.hovered = ImGui::IsItemHovered();
  ImDrawList* list = ImGui::GetWindowDrawList();
  // ImGui limits the radius to what the rectangle allows, so 255 gives fully round ends at this
  // height.
  if (look.fill) fill(list, r.rect, *look.fill, 255);
  stroke(list, r.rect, look.border, 255);
  text_at(list, ImVec2(r.rect.cx() - ts.x / 2, r.rect.cy() - ts.y / 2), 12, look.text, shown, false, r.rect);
  put(Drawn{.kind = DrawKind::Chip, .text = shown, .rect = r.rect, .colour = look.text, .style = k});
  return r;
}

void card_frame(ImDrawList* list, Rect r, std::optional<Rgba> fill) {
  // The parameter hides the function of the same name, hence the qualified call.
  if (fill) shell_ui::fill(list, r, *fill, 14);
  stroke(list, r, palette::kBorder, 14);
}

// Lays out the content first, as the card's height is known only afterwards, then paints the frame
// beneath it. The cursor is left where the content's group ended, not below the card; the caller
// reserves the returned rectangle, as panel() does.
Rect framed(std::optional<Rgba> fill, float margin_x, float margin_y, const std::function<void()>& content) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer = ImGui::GetContentRegionAvail().x;
  // A splitter of its own nests, unlike the list's channels.
  ImDrawListSplitter list_layers;
  list_layers.Split(list, 2);
  // Content goes to channel 1 and the frame later to channel 0; merging puts channel 0 underneath.
  list_layers.SetCurrentChannel(list, 1);
  // The content's width is the card's inside: the window's right edge is
  // pulled in for the time of the content.
  const float saved_work = window->WorkRect.Max.x;
  const float saved_content = window->ContentRegionRect.Max.x;
  // ImGui reads the available width from one or the other of these edges, depending on tables and
  // columns, so both are moved. For a card at 10, 400 wide with a margin of 18, the content runs
  // from 28 to 392. Both are restored before anything follows.
  window->WorkRect.Max.x = start.x + outer - margin_x;
  window->ContentRegionRect.Max.x = start.x + outer - margin_x;
  ImGui::SetCursorScreenPos(start + ImVec2(margin_x, margin_y));
  ImGui::BeginGroup();
  if (content) content();
  ImGui::EndGroup();
  // The last item is now the whole group, so its bottom is that of the lowest content.
  const float bottom = ImGui::GetItemRectMax().y + margin_y;
  window->WorkRect.Max.x = saved_work;
  window->ContentRegionRect.Max.x = saved_content;
  list_layers.SetCurrentChannel(list, 0);
  const Rect r{start.x, start.y, start.x + outer, bottom};
  // Painted underneath, but recorded after the content, since the recorder follows the order of
  // calls and not the channels.
  card_frame(list, r, fill);
  list_layers.Merge(list);
  return r;
}

void panel(const std::optional<std::string_view>& title, const std::function<void()>& content) {
  constexpr float kMargin = 18;
  const Rect r = framed(palette::kCard, kMargin, kMargin, [&] {
    if (title) {
      label(*title, 15, palette::kText, true);
      gap(2);
    }
    if (content) content();
  });
  put(Drawn{.kind = DrawKind::Panel, .text = std::string(title.value_or("")), .rect = r, .colour = palette::kCard});
  // Goes back to the card's corner and takes its full size as one item, so the next widget starts
  // below the frame and not inside its margin.
  ImGui::SetCursorScreenPos(ImVec2(r.x0, r.y0));
  ImGui::Dummy(ImVec2(r.width(), r.height()));
}

void view_head(std::string_view title, std::string_view subtitle, const std::function<void()>& right) {
  const float avail = ImGui::GetContentRegionAvail().x;
  // Under 560 points the right-hand part goes below the title, and no remembered size is needed.
  const bool stacked = avail < 560;
  // The right-hand part is laid out from the row's right edge: its size is
  // the one it had in the last frame, and a change of it is drawn again at
  // once.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // `key` holds the width and `key + 1` the height, both 0 until the first frame beside the title
  // has been measured.
  const ImGuiID key = ImGui::GetID("##droite");
  const float last_w = storage->GetFloat(key, 0);
  const float last_h = storage->GetFloat(key + 1, 0);
  const bool beside = right && !stacked;
  // The title block wraps within what the right-hand part leaves of the row.
  const float block_w = beside ? std::max(avail - last_w - ImGui::GetStyle().ItemSpacing.x, 1.0f) : avail;
  auto title_block = [&] {
    ImGui::BeginGroup();
    label(title, 22, palette::kText, true, block_w);
    if (!subtitle.empty()) {
      gap(4);
      label(subtitle, 15, palette::kMuted, false, block_w);
    }
    ImGui::EndGroup();
  };
  if (!beside) {
    title_block();
    if (right) {
      ImGui::BeginGroup();
      right();
      ImGui::EndGroup();
    }
    return;
  }
  const ImVec2 start = ImGui::GetCursorScreenPos();
  title_block();
  const ImVec2 title_max = ImGui::GetItemRectMax();
  // Aligns the bottoms: a title block ending at 60 and a part 42 high put its top at 18. A part
  // taller than the title starts at the row's top instead.
  ImGui::SetCursorScreenPos(ImVec2(start.x + avail - last_w, std::max(start.y, title_max.y - last_h)));
  ImGui::BeginGroup();
  right();
  ImGui::EndGroup();
  const ImVec2 size = ImGui::GetItemRectSize();
  // Stores and repaints only on a change, so the extra frames stop once the size has settled.
  if (size.x != last_w || size.y != last_h) {
    storage->SetFloat(key, size.x);
    storage->SetFloat(key + 1, size.y);
    repaint_soon();
  }
  ImGui::SetCursorScreenPos(ImVec2(start.x, std::max(title_max.y, ImGui::GetItemRectMax().y)));
  // Moving the cursor does not by itself extend the window; this empty item makes the new position
  // count and sets the usual spacing after it.
  ImGui::Dummy(ImVec2(0, 0));
}

void spinner(float size, Rgba colour) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(size, size));
  const float t = float(ImGui::GetTime());
  const ImVec2 c(pos.x + size / 2, pos.y + size / 2);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // The angle comes from the clock and not from a frame count, so the speed holds at any frame
  // rate: 6 radians a second, a turn in about 1.05 seconds.
  const float a0 = t * 6.0f;
  list->PathArcTo(c, size / 2 - 1.5f, a0, a0 + 4.5f, 24);
  list->PathStroke(im(colour), 0, 2.0f);
  put(DrawKind::Progress, "", rect_of(pos, pos + ImVec2(size, size)), colour);
  // Asked for anew whenever the spinner is drawn, so these requests end by themselves once the
  // wait is over.
  repaint_soon(kSpinnerFrame);
}

}  // namespace varnel::shell::shell_ui
