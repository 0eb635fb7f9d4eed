// The handle bar: a narrow bar against the handle's edge that slides in when
// the pointer or a finger comes near, with the menu, keyboard, pad, macro,
// next-screen and disconnect buttons.
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <optional>
#include <vector>
#include <numbers>

#include "overlay/overlay.h"
#include "overlay/paint.h"
#include "overlay/texts.h"

namespace varnel::overlay {
namespace {

using paint::unmul;
using paint::v;
using render::DrawLayer;
using render::Rgba;
using render::faded;

// Works out where the bar stands from `handle_shown`, lays its buttons down it in equal slots, and
// turns a click into either a change of overlay state or an entry in `actions`. `handle_bar`
// starts from the fully slid-out rectangle of `handle_bar_out`, shifts it towards the screen edge,
// then handles the slots from top to bottom. A hover text goes where `hover_place` finds room,
// judged from what the last pass covered and from the place the HUD takes.
constexpr float kBarWidth = 44.0f;
// With a width of 44 this leaves a strip of 5 on the screen when the bar is fully retracted.
constexpr float kHidden = 39.0f;  // how far the bar hides beyond the edge
const Rgba kBlue{61, 139, 255, 255};
const Rgba kWhite{255, 255, 255, 255};

enum class Button { Menu, Keyboard, Pad, Macros, NextScreen, Disconnect };

const char* hover_text(Button b) {
  switch (b) {
    case Button::Menu: return texts::kMenuHover;
    case Button::Keyboard: return texts::kKeyboardHover;
    case Button::Pad: return texts::kPadHover;
    case Button::Macros: return texts::kMacrosHover;
    case Button::NextScreen: return texts::kNextScreenHover;
    case Button::Disconnect: return texts::kDisconnectHover;
  }
  return "";
}

// Everything is drawn as offsets from the slot's centre, so the icon slides with the bar.
// `hovered` matters to Disconnect alone, which turns red but keeps the alpha of `colour`, and so
// fades with the others.
void icon(ImDrawList* list, Button b, Rect slot, Rgba colour, bool hovered) {
  const float cx = slot.cx();
  const float cy = slot.cy();
  const float w = 1.9f;
  constexpr DrawLayer L = DrawLayer::Foreground;
  switch (b) {
    case Button::Menu:
      for (float dy : {-5.5f, 0.0f, 5.5f}) paint::line(list, v(cx - 8, cy + dy), v(cx + 8, cy + dy), colour, w, L);
      break;
    case Button::Keyboard:
      paint::stroke(list, {cx - 10, cy - 7, cx + 10, cy + 7}, colour, 3, 0, w, L);
      for (float dy : {-3.0f, 0.5f})
        for (float dx = -7; dx <= 5; dx += 4) paint::fill(list, {cx + dx, cy + dy, cx + dx + 2, cy + dy + 2}, colour, 0, 0, L);
      paint::line(list, v(cx - 5, cy + 4.5f), v(cx + 5, cy + 4.5f), colour, w, L);
      break;
    case Button::Pad:
      paint::stroke(list, {cx - 11, cy - 6, cx + 11, cy + 7}, colour, 6, 0, w, L);
      paint::line(list, v(cx - 7, cy), v(cx - 3, cy), colour, w, L);
      paint::line(list, v(cx - 5, cy - 2), v(cx - 5, cy + 2), colour, w, L);
      paint::circle(list, v(cx + 4, cy + 1), 1.2f, colour, w, L);
      paint::circle(list, v(cx + 7, cy - 2), 1.2f, colour, w, L);
      break;
    case Button::Macros:
      for (float dy : {-5.0f, 0.0f, 5.0f}) paint::line(list, v(cx - 9, cy + dy), v(cx + 1, cy + dy), colour, w, L);
      list->AddTriangleFilled(v(cx + 4, cy - 4), v(cx + 4, cy + 4), v(cx + 10, cy), paint::im(colour));
      break;
    case Button::NextScreen:
      paint::stroke(list, {cx - 10, cy - 8, cx + 10, cy + 5}, colour, 2, 0, w, L);
      paint::line(list, v(cx, cy + 5), v(cx, cy + 8), colour, w, L);
      paint::line(list, v(cx - 5, cy + 8.5f), v(cx + 5, cy + 8.5f), colour, w, L);
      break;
    case Button::Disconnect: {
      const Rgba c = hovered ? unmul(255, 107, 107, colour.a) : colour;
      paint::line(list, v(slot.x0 + 8, slot.y0 + 0.5f), v(slot.x1 - 8, slot.y0 + 0.5f), faded(kWhite, 0.15f), 1, L);
      // A power symbol: an open circle with a stroke through its gap.
      list->PathArcTo(v(cx, cy + 1), 8, -std::numbers::pi_v<float> / 2 + 0.6f,
                      3 * std::numbers::pi_v<float> / 2 - 0.6f, 20);
      // The arc leaves 0.6 radians open on either side of straight up, which is -π/2 because y
      // grows downwards. Flags of 0 keep the path open; closing it would draw across the gap.
      // Stroking also empties the path for the next shape.
      list->PathStroke(paint::im(c), 0, w);
      paint::line(list, v(cx, cy - 9), v(cx, cy), c, w, L, "power");
      break;
    }
  }
}

constexpr float kHoverGap = 6.0f;  // between the bar and a hover text

}  // namespace

// Tries positions built from the edges of the obstacles and keeps the free one nearest to the
// ideal spot beside the button. On the left with the bar out, `beside` is 44 + 6 = 50; on the
// right of a 1280 wide screen, a text 100 wide starts at 1236 - 6 - 100 = 1130.
ImVec2 Overlay::hover_place(const Rect& bar, const Rect& slot, const char* text) const {
  const ImVec2 size = paint::tooltip_size(text);
  const bool left = prefs.side == Side::Left;
  const float beside = left ? bar.x1 + kHoverGap : bar.x0 - kHoverGap - size.x;
  const float centred = slot.cy() - size.y / 2;
  // What the other elements covered in the last pass (the bot console
  // beside the bar, the docked pad's buttons, the key row) and the HUD: the
  // text shows beside the button, or as near to that as it can without
  // lying over any of them.
  std::vector<Rect> others;
  // Keeps just what lies clear of the bar's columns by 2 or more. The bar's own entry in the list,
  // grown by 2, overlaps them and drops out; otherwise it would count as an obstacle to its own
  // text.
  for (const Rect& r : last_occupied_)
    if (r.x1 <= bar.x0 - 2 || r.x0 >= bar.x1 + 2) others.push_back(r);
  if (hud_place_) others.push_back(hud_place_->grown(2));
  // A candidate must lie wholly on the screen and overlap no obstacle. The comparisons are strict,
  // so touching edges are allowed.
  auto free = [&](float x, float y) {
    const Rect r{x, y, x + size.x, y + size.y};
    if (r.x0 < 0 || r.y0 < 0 || r.x1 > width_ || r.y1 > height_) return false;
    return std::ranges::none_of(others, [&](const Rect& o) {
      return o.x0 < r.x1 && r.x0 < o.x1 && o.y0 < r.y1 && r.y0 < o.y1;
    });
  };
  // The ideal spot is the first pair tried, at distance 0. Nothing can be strictly nearer, so it
  // wins whenever it is free.
  std::vector<float> xs = {beside};
  std::vector<float> ys = {centred};
  for (const Rect& o : others) {
    // Each obstacle offers one column just past it on the side away from the bar, and two rows,
    // just above and just below it. Columns and rows of different obstacles are combined, so a
    // text can clear one sideways and another vertically.
    xs.push_back(left ? o.x1 + kHoverGap : o.x0 - kHoverGap - size.x);
    ys.push_back(o.y0 - kHoverGap - size.y);
    ys.push_back(o.y1 + kHoverGap);
  }
  std::optional<ImVec2> best;
  float nearest = FLT_MAX;
  for (float x : xs) {
    for (float y : ys) {
      const float far = std::hypot(x - beside, y - centred);
      // The distance is compared first, which spares the obstacle test for candidates that could
      // not win. On a tie the earlier one stays.
      if (far < nearest && free(x, y)) {
        nearest = far;
        best = ImVec2(x, y);
      }
    }
  }
  // With no free position the text goes beside the button regardless, moved vertically to stay on
  // the screen. The inner max keeps the upper bound at 0 or more when the text is taller than the
  // window, since `std::clamp` needs ordered bounds.
  return best.value_or(ImVec2(beside, std::clamp(centred, 0.0f, std::max(0.0f, height_ - size.y))));
}

// Where the bar stands when fully out, whatever `handle_shown` is. The HUD avoids this rectangle
// too, so it does not shift while the bar slides. The heights give 44 per button, 6 × 44 = 264
// with the next-screen button and 5 × 44 = 220 without, which makes the slots square; a button
// added to the list needs a new height here.
Rect Overlay::handle_bar_out() const {
  const float height = next_display_ ? 264.0f : 220.0f;
  const float x = prefs.side == Side::Left ? 0 : width_ - kBarWidth;
  const float y = height_ / 2 - height / 2;
  return {x, y, x + kBarWidth, y + height};
}

void Overlay::handle_bar(const Figures& figures, Actions& actions) {
  (void)figures;
  const float a = handle_shown;
  if (menu_open && width_ < kNarrowMenu) return;
  std::vector<Button> buttons = {Button::Menu, Button::Keyboard, Button::Pad, Button::Macros};
  if (next_display_) buttons.push_back(Button::NextScreen);
  buttons.push_back(Button::Disconnect);
  const bool left = prefs.side == Side::Left;
  const Rect out = handle_bar_out();
  // At `a` = 0 the whole 39 is applied, at 1 none. On the right of a 1280 wide screen the bar goes
  // from x = 1275 to 1236.
  const float x = out.x0 + (left ? -kHidden : kHidden) * (1 - a);
  const float y = out.y0;
  const float height = out.height();
  const Rect bar{x, y, x + kBarWidth, y + height};
  // Only the part on the screen is declared occupied. The host's pointer is not drawn while it is
  // inside an occupied rectangle.
  const Rect cut{std::max(bar.x0, 0.0f), std::max(bar.y0, 0.0f), std::min(bar.x1, width_), std::min(bar.y1, height_)};
  occupied.push_back(cut.grown(2));

  ImGui::SetNextWindowPos(v(x, y));
  ImGui::SetNextWindowSize(v(kBarWidth, height));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(0, 0));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  ImGui::Begin("##poignee", nullptr, kFlags);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Rounded on the inner side only.
  const ImDrawFlags corners = left ? ImDrawFlags_RoundCornersRight : ImDrawFlags_RoundCornersLeft;
  // Runs from 90 retracted to 230 fully out; the cap keeps the conversion to 8 bits in range.
  const auto alpha = uint8_t(std::min(255.0f, 90 + 140 * a));
  paint::fill(list, bar, unmul(14, 18, 26, alpha), 14, corners, DrawLayer::Foreground, "poignée");
  paint::stroke(list, bar, faded(kWhite, 0.12f + 0.2f * a), 14, corners, 1, DrawLayer::Foreground);
  // The grip, fading out as the bar slides in.
  const float grip_x = left ? bar.x1 - 2.5f : bar.x0 + 2.5f;
  paint::line(list, v(grip_x, bar.cy() - 24), v(grip_x, bar.cy() + 24), faded(kBlue, 0.85f * (1 - a)), 2,
              DrawLayer::Foreground, "prise");

  const float slot_h = height / float(buttons.size());
  for (size_t i = 0; i < buttons.size(); ++i) {
    const Button b = buttons[i];
    const Rect slot{bar.x0, bar.y0 + slot_h * float(i), bar.x1, bar.y0 + slot_h * float(i + 1)};
    ImGui::SetCursorScreenPos(v(slot.x0, slot.y0));
    // The buttons share one label, so the index is what gives each its own ImGui identity.
    ImGui::PushID(int(i));
    const bool clicked = ImGui::InvisibleButton("##bouton", v(slot.width(), slot.height()));
    ImGui::PopID();
    // Refers to the last item submitted, so it has to be read before another item follows the
    // button.
    const bool hovered = ImGui::IsItemHovered();
    bool active = false;
    switch (b) {
      case Button::Menu: active = menu_open; break;
      case Button::Keyboard: active = device_keyboard; break;
      case Button::Pad: active = dock == Dock::Pad; break;
      case Button::Macros: active = macro_bar_shown || macro_playing; break;
      default: break;
    }
    // What shows of it on the screen, the part a press can reach.
    const Rect reachable{std::max(slot.x0, 0.0f), slot.y0, std::min(slot.x1, width_), slot.y1};
    render::record(render::DrawKind::Button, hover_text(b), reachable, {}, DrawLayer::Foreground, active);
    if (a > 0.9f && hovered) {
      paint::fill(list, {slot.x0 + 4, slot.y0 + 4, slot.x1 - 4, slot.y1 - 4}, {20, 20, 20, 20}, 8, 0,
                  DrawLayer::Foreground);
      // The open menu stands where the hover text would show, over its list.
      if (!menu_open) paint::tooltip_at(hover_text(b), hover_place(bar, slot, hover_text(b)));
    }
    icon(list, b, slot, faded(active ? kBlue : kWhite, 0.92f * a), hovered);
    // A press on a bar still sliding in does nothing.
    if (!clicked || !bar_armed) continue;
    redraw = true;
    switch (b) {
      case Button::Menu:
        menu_open = !menu_open;
        break;
      case Button::Keyboard:
        device_keyboard = !device_keyboard;
        keyboard_auto_opened = keyboard_seen = false;
        actions.push_back(Action::DeviceKeyboard{device_keyboard});
        menu_open = false;
        break;
      case Button::Pad:
        set_dock(dock == Dock::Pad ? Dock::Nothing : Dock::Pad, actions);
        break;
      case Button::Macros:
        macro_bar_shown = !macro_bar_shown;
        menu_open = false;
        break;
      case Button::NextScreen:
        // The button is listed only when there is a next display; the test guards the dereference
        // here as well.
        if (next_display_) actions.push_back(Action::SelectDisplay{*next_display_});
        break;
      case Button::Disconnect:
        actions.push_back(Action::Disconnect{});
        break;
    }
  }
  ImGui::End();
  // Has to match the three style variables pushed before `Begin`.
  ImGui::PopStyleVar(3);
  paint::area("##poignee", bar, {}, DrawLayer::Foreground);
}

}  // namespace varnel::overlay
