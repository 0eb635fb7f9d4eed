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

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawLayer;

constexpr float kNarrowMenu = 608.0f;
constexpr float kListWidth = 130.0f;
constexpr float kPageWidth = 470.0f;
constexpr float kRowHeight = 30.0f;
constexpr float kOpening = 0.2f;  // seconds
const render::Rgba kWarning{255, 143, 0, 255};

// Text of `size` points for the scope, when the fonts are installed.
class TextSize {
 public:
  explicit TextSize(float size) : font_(font(Family::Proportional, size)) {
    if (font_) ImGui::PushFont(font_);
  }
  ~TextSize() {
    if (font_) ImGui::PopFont();
  }
  TextSize(const TextSize&) = delete;
  TextSize& operator=(const TextSize&) = delete;

 private:
  ImFont* font_;
};

// ImGui of this version scrolls only with the wheel: a finger (or a held
// button) dragged over the page, not on one of its controls, moves it.
void drag_scroll() {
  if (!ImGui::IsWindowHovered() || ImGui::IsAnyItemActive() || !ImGui::IsMouseDragging(ImGuiMouseButton_Left)) return;
  ImGui::SetScrollY(ImGui::GetScrollY() - ImGui::GetIO().MouseDelta.y);
}

}  // namespace

void Overlay::menu_window(const Figures& figures, Actions& actions) {
  const bool narrow = width_ < kNarrowMenu;
  const float page_h = std::clamp(height_ - 90, 160.0f, 560.0f);
  // Opening: eased in, cubic.
  if (menu_shown_ < 1) {
    menu_shown_ = std::min(1.0f, menu_shown_ + dt_ / kOpening);
    if (menu_shown_ < 1) repaint_at(now_);
  }
  const float eased = 1 - std::pow(1 - menu_shown_, 3.0f);
  const bool left = prefs.side == Side::Left;
  if (narrow) {
    ImGui::SetNextWindowPos(v(width_ / 2, height_ / 2), ImGuiCond_Always, v(0.5f, 0.5f));
  } else if (left) {
    ImGui::SetNextWindowPos(v(54, height_ / 2), ImGuiCond_Always, v(0, 0.5f));
  } else {
    ImGui::SetNextWindowPos(v(width_ - 54, height_ / 2), ImGuiCond_Always, v(1, 0.5f));
  }
  ImGui::PushStyleVar(ImGuiStyleVar_Alpha, std::max(eased, 0.01f));
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                      ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                      ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoBringToFrontOnFocus;
  ImGui::Begin("##menu", nullptr, kFlags);
  if (!narrow) {
    ImGui::BeginGroup();
    page_list(kListWidth, actions);
    ImGui::EndGroup();
    ImGui::SameLine();
    ImGui::SeparatorEx(ImGuiSeparatorFlags_Vertical);
    ImGui::SameLine();
    ImGui::BeginGroup();
    page_title(kPageWidth, false);
    ImGui::BeginChild("##page", v(kPageWidth, page_h));
    page_body(figures, actions);
    drag_scroll();
    ImGui::EndChild();
    ImGui::EndGroup();
  } else {
    const float width = std::max(width_ - 32, 100.0f);
    if (narrow_list) {
      narrow_menu(width);
      page_list(width, actions);
    } else {
      page_title(width, true);
      ImGui::BeginChild("##page", v(width, page_h));
      page_body(figures, actions);
      drag_scroll();
      ImGui::EndChild();
    }
  }
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  const Rect window{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
  ImGui::End();
  ImGui::PopStyleVar();
  occupied.push_back(window.grown(2));
  render::record(render::DrawKind::Window, "##menu", window,
                 paint::unmul(13, 17, 24, uint8_t(std::lround(240 * eased))), DrawLayer::Middle);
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
  ImGui::Dummy(v(0, 6));
  ImGui::Separator();
  ImGui::PushStyleColor(ImGuiCol_Text, paint::im4(kWarning));
  const bool disconnect = paint::button(texts::kDisconnect, v(width, kRowHeight), DrawLayer::Middle);
  ImGui::PopStyleColor();
  if (disconnect) actions.push_back(Action::Disconnect{});
}

void Overlay::narrow_menu(float width) {
  const float start = ImGui::GetCursorPosX();
  {
    TextSize size(17);
    paint::label(texts::kMenuTitle, DrawLayer::Middle);
  }
  ImGui::SameLine(start + width - ImGui::CalcTextSize(texts::kClose).x - 2 * ImGui::GetStyle().FramePadding.x);
  if (paint::button(texts::kClose, v(0, 0), DrawLayer::Middle)) {
    menu_open = false;
    redraw = true;
  }
  ImGui::Separator();
}

void Overlay::page_title(float width, bool narrow) {
  const float start = ImGui::GetCursorPosX();
  if (narrow) {
    if (paint::button(texts::kBackToList, v(0, 0), DrawLayer::Middle)) {
      narrow_list = true;
      redraw = true;
    }
    ImGui::SameLine();
  }
  {
    TextSize size(17);
    paint::label(kPageNames[std::min<size_t>(page, kPageNames.size() - 1)], DrawLayer::Middle);
  }
  ImGui::SameLine(start + width - ImGui::CalcTextSize(texts::kClose).x - 2 * ImGui::GetStyle().FramePadding.x);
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
      shortcuts_page(figures, actions);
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
