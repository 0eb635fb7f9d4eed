// The menu window: the page list beside the current page on a wide screen,
// the list or one page on a narrow one.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

#include "overlay/fonts.h"
#include "overlay/overlay.h"
#include "overlay/paint.h"
#include "overlay/texts.h"
#include "overlay/view_end.h"

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawLayer;

constexpr float kListWidth = 130.0f;
constexpr float kPageWidth = 470.0f;
constexpr float kRowHeight = 30.0f;
constexpr float kListGap = 6.0f;  // before the disconnect button
constexpr float kTitleSize = 17.0f;
constexpr float kSeparator = 1.0f;  // the vertical separator's width
constexpr float kMenuInset = 54.0f;  // from the handle's edge
// Kept free above and below the menu inside the room it is given.
constexpr float kRoomMargin = 8.0f;
constexpr float kOpening = 0.2f;  // seconds
const render::Rgba kWarning{255, 143, 0, 255};

// ImGui of this version scrolls only with the wheel: a finger (or a held
// button) dragged over the page, not on one of its controls, moves it.
void drag_scroll() {
  if (!ImGui::IsWindowHovered() || ImGui::IsAnyItemActive() || !ImGui::IsMouseDragging(ImGuiMouseButton_Left)) return;
  ImGui::SetScrollY(ImGui::GetScrollY() - ImGui::GetIO().MouseDelta.y);
}

Rect window_rect() {
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  return {pos.x, pos.y, pos.x + size.x, pos.y + size.y};
}

// How the current window shows what lies beyond its view.
render::ScrollReach reach() {
  return ImGui::GetCurrentWindow()->ScrollbarY ? render::ScrollReach::Bar : render::ScrollReach::WheelOnly;
}

// The "×" of a title row, on the row ending at `right` (screen x). The
// toolkit's own offset for a same-line item counts from a group's start,
// not the window's.
void at_row_end(float right) {
  ImGui::SameLine();
  const float close = ImGui::CalcTextSize(texts::kClose).x + 2 * ImGui::GetStyle().FramePadding.x;
  ImGui::SetCursorScreenPos(v(right - close, ImGui::GetCursorScreenPos().y));
}

}  // namespace

MenuGeometry Overlay::menu_geometry() const {
  const ImGuiStyle& style = ImGui::GetStyle();
  const ImVec2 pad = style.WindowPadding;
  const ImVec2 gap = style.ItemSpacing;
  float title_h = ImGui::GetFrameHeight();
  if (ImFont* title = font(Family::Proportional, kTitleSize)) title_h = std::max(title_h, title->FontSize * title->Scale);
  // A row, then a separator with the spacing on both sides.
  const float title_block = title_h + 2 * gap.y;
  const float list_h = float(kPageNames.size()) * (kRowHeight + gap.y) + kListGap + 2 * gap.y + kRowHeight;

  MenuGeometry g;
  g.narrow = width_ < kNarrowMenu;
  const Rect room{room_.x0, room_.y0 + kRoomMargin, room_.x1, std::max(room_.y0 + kRoomMargin, room_.y1 - kRoomMargin)};
  // The page area follows the height the key areas leave; where even its
  // least does not fit, it gives way rather than the menu leaving the room.
  g.page_height = std::clamp(room_.height() - 90, 160.0f, 560.0f);
  g.page_height = std::max(1.0f, std::min(g.page_height, room.height() - 2 * pad.y - title_block));
  float width = 0;
  float natural = 0;
  float x0 = 0;
  if (g.narrow) {
    g.page_width = std::max(width_ - 32, 100.0f);
    width = g.page_width + 2 * pad.x;
    x0 = (width_ - width) / 2;
    natural = 2 * pad.y + (narrow_list ? title_block + list_h : title_block + g.page_height);
  } else {
    natural = 2 * pad.y + std::max(title_block + g.page_height, list_h);
    // A list taller than the menu shows its scroll bar beside its rows,
    // which keep their width.
    g.list_width = kListWidth;
    if (list_h > std::min(natural, room.height()) - 2 * pad.y) g.list_width += style.ScrollbarSize;
    const float chrome = 2 * pad.x + g.list_width + 2 * gap.x + kSeparator;
    // The page column gives way on a window too narrow for the whole menu.
    g.page_width = std::max(kListWidth, std::min(kPageWidth, width_ - kMenuInset - kRoomMargin - chrome));
    width = chrome + g.page_width;
    x0 = prefs.side == Side::Left ? kMenuInset : width_ - kMenuInset - width;
  }
  const float height = std::min(natural, room.height());
  // Centred on the window, unless that would leave the room.
  const float y0 = std::clamp(height_ / 2 - height / 2, room.y0, room.y1 - height);
  g.window = {x0, y0, x0 + width, y0 + height};
  return g;
}

void Overlay::menu_window(const Figures& figures, Actions& actions) {
  const MenuGeometry g = menu_geometry();
  // Opening: eased in, cubic.
  if (menu_shown_ < 1) {
    menu_shown_ = std::min(1.0f, menu_shown_ + dt_ / kOpening);
    if (menu_shown_ < 1) repaint_at(now_);
  }
  const float eased = 1 - std::pow(1 - menu_shown_, 3.0f);
  ImGui::SetNextWindowPos(v(g.window.x0, g.window.y0), ImGuiCond_Always);
  ImGui::SetNextWindowSize(v(g.window.width(), g.window.height()), ImGuiCond_Always);
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::max(eased, 0.01f));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoScrollbar |
                                      ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##menu", nullptr, kFlags);
  // A page's body scrolls in its area, its texts wrapped to the column.
  // Either view ends clear of a sliver of its last item (the list's "Se
  // déconnecter" under a menu a few points short of the whole list).
  auto page = [&](float width) {
    ImGui::BeginChild("##page", v(width, view_height("##page", g.page_height)));
    render::record(render::DrawKind::Window, "##page", window_rect(), {}, DrawLayer::Middle);
    {
      render::ScrollArea scrolled(window_rect(), reach());
      ImGui::PushTextWrapPos(0);
      page_body(figures, actions);
      ImGui::PopTextWrapPos();
    }
    if (note_view_end(ImGui::GetItemRectMin().y)) repaint_at(now_);
    drag_scroll();
    ImGui::EndChild();
  };
  // The list scrolls in what the window leaves it, by wheel or drag, and
  // shows a bar when it holds more than that: a person with a mouse sees
  // that the last pages and "Se déconnecter" lie below.
  auto list = [&](float width) {
    ImGui::BeginChild("##liste", v(width, view_height("##liste", std::max(1.0f, ImGui::GetContentRegionAvail().y))),
                      false);
    {
      render::ScrollArea scrolled(window_rect(), reach());
      page_list(ImGui::GetContentRegionAvail().x, actions);
    }
    if (note_view_end(ImGui::GetItemRectMin().y)) repaint_at(now_);
    drag_scroll();
    ImGui::EndChild();
  };
  if (!g.narrow) {
    list(g.list_width);
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    ImGui::BeginGroup();
    page_title(g.page_width, false);
    page(g.page_width);
    ImGui::EndGroup();
  } else if (narrow_list) {
    narrow_menu(g.page_width);
    list(g.page_width);
  } else {
    page_title(g.page_width, true);
    page(g.page_width);
  }
  ImGui::End();
  ImGui::PopStyleVar();
  occupied.push_back(g.window.grown(2));
  paint::area("##menu", g.window, paint::unmul(13, 17, 24, uint8_t(std::lround(240 * eased))), DrawLayer::Middle,
              true);
}

void Overlay::page_list(float width, Actions& actions) {
  for (size_t i = 0; i < kPageNames.size(); ++i) {
    ImGui::PushID(int(i));
    TextSize size(15);
    if (paint::selectable(kPageNames[i], page == i, v(width, kRowHeight), DrawLayer::Middle)) {
      page = uint8_t(i);
      narrow_list = false;
      redraw = true;
    }
    ImGui::PopID();
  }
  ImGui::Dummy(v(0, kListGap));
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, paint::im4(kWarning));
  const bool disconnect = paint::button(texts::kDisconnect, v(width, kRowHeight), DrawLayer::Middle);
  ImGui::PopStyleColor();
  if (disconnect) actions.push_back(Action::Disconnect{});
}

void Overlay::narrow_menu(float width) {
  const float start = ImGui::GetCursorScreenPos().x;
  {
    TextSize size(kTitleSize);
    paint::label(texts::kMenuTitle, DrawLayer::Middle);
  }
  at_row_end(start + width);
  if (paint::button(texts::kClose, v(0, 0), DrawLayer::Middle)) {
    menu_open = false;
    redraw = true;
  }
  ImGui::Separator();
}

void Overlay::page_title(float width, bool narrow) {
  const float start = ImGui::GetCursorScreenPos().x;
  if (narrow) {
    if (paint::button(texts::kBackToList, v(0, 0), DrawLayer::Middle)) {
      narrow_list = true;
      redraw = true;
    }
    ImGui::SameLine();
  }
  {
    TextSize size(kTitleSize);
    paint::label(kPageNames[std::min<size_t>(page, kPageNames.size() - 1)], DrawLayer::Middle);
  }
  at_row_end(start + width);
  if (paint::button(texts::kClose, v(0, 0), DrawLayer::Middle)) {
    menu_open = false;
    redraw = true;
  }
  if (ImGui::IsItemHovered()) paint::tooltip(texts::kCloseHover);
  ImGui::Separator();
}

void Overlay::page_body(const Figures& figures, Actions& actions) {
  switch (page) {
    case 0:
      stream_page(figures, actions);
      break;
    case 1:
      display_page();
      break;
    case 2:
      keyboard_page(actions);
      break;
    case 3:
      mouse_page(figures, actions);
      break;
    case kGamepadPage:
      gamepad_page(actions);
      break;
    case 5:
      shortcuts_page(actions);
      break;
    case kMacrosPage:
      macros_page(actions);
      break;
    case kBotPage:
      bot_page(figures, actions);
      break;
    case 8:
      displays_page(figures, actions);
      break;
    case 9:
      host_page(figures);
      break;
    case 10:
      debug_page(figures, actions);
      break;
  }
}

}  // namespace varnel::overlay
