/*
 * Draws the shell with ImGui, once per frame. self_ui shows either the login screen alone or the
 * framed shell: bar, rail on wide windows, content region, account menu, then the toasts over
 * everything. The toast stack is measured before the content so that the region can end above it,
 * and again when it is drawn. Clicks change the Shell directly, so what was already painted shows
 * the new state in the next frame. Elements are also reported to the active draw recorder, when
 * there is one.
 */
#include "shell/frame.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "shell/host_modal.h"
#include "shell/shell_ui.h"
#include "shell/texts.h"
#include "shell/views.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;
using render::DrawKind;
using render::Drawn;
using Rect = render::RectPt;
using ui::Rgba;

namespace {

constexpr float kCompactFrom = 520;
// In seconds of the GUI clock, compared with menu_opened_at.
constexpr double kMenuGrace = 0.2;
// In seconds of shell.clock, which is not the GUI clock.
constexpr double kNoticeLife = 4.0;
// The login backdrop's arches breathe with the GUI clock: a frame every
// 50 ms keeps them moving while the card waits for someone.
constexpr auto kLoginRepaint = std::chrono::milliseconds(50);
// NoBringToFrontOnFocus keeps a click on the full-screen panel from raising it over the menu and
// the toasts.
constexpr ImGuiWindowFlags kPanelFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                         ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                         ImGuiWindowFlags_NoBackground;
// The window takes the size of its content, and NoFocusOnAppearing leaves the keyboard focus where
// it was when it shows up.
constexpr ImGuiWindowFlags kAreaFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                        ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoFocusOnAppearing;

ImVec2 v(float x, float y) { return ImVec2(x, y); }

void put(Drawn element) {
  if (render::DrawRecorder* r = render::active_recorder()) r->add(std::move(element));
}

// A full-screen panel window without margin, its fill painted by us.
bool begin_panel(const char* name, Rgba fill) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  ImGui::SetNextWindowPos(view->Pos);
  ImGui::SetNextWindowSize(view->Size);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  const bool open = ImGui::Begin(name, nullptr, kPanelFlags);
  // Begin has already read these values, and popping them here keeps them from reaching the
  // windows and popups opened inside. The caller must call ImGui::End whatever this function
  // returns.
  ImGui::PopStyleVar(3);
  ui::fill(ImGui::GetWindowDrawList(), {view->Pos.x, view->Pos.y, view->Pos.x + view->Size.x, view->Pos.y + view->Size.y},
           fill, 0, name);
  return open;
}

// A frame around what `content` lays out in the current window, painted
// under it: shadow, fill and stroke.
struct FrameLook {
  Rgba fill;
  Rgba stroke;
  float rounding;
  ImVec2 margin_x;  // left, right
  ImVec2 margin_y;  // top, bottom
  Rgba shadow;
  ImVec2 shadow_offset;
  float shadow_blur;
};

// The frame's size is known only once the content is laid out, yet it must lie underneath. The
// content is therefore drawn first on channel 1, the frame afterwards on channel 0, and the merge
// puts channel 0 below.
Rect framed(const FrameLook& look, const std::function<void()>& content, float min_width = 0) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  const ImVec2 start = ImGui::GetCursorScreenPos();
  // A splitter of its own nests, unlike the list's channels.
  ImDrawListSplitter list_layers;
  list_layers.Split(list, 2);
  list_layers.SetCurrentChannel(list, 1);
  ImGui::SetCursorScreenPos(v(start.x + look.margin_x.x, start.y + look.margin_y.x));
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  const ImVec2 max = ImGui::GetItemRectMax();
  // With the start at x = 100, margins of 6 and content ending at 350, the right edge is 356; a
  // min_width of 270 moves it to 370.
  const Rect r{start.x, start.y, std::max(max.x + look.margin_x.y, start.x + min_width), max.y + look.margin_y.y};
  list_layers.SetCurrentChannel(list, 0);
  // The shadow spreads past the rectangle, where the window's own clipping would cut it.
  list->PushClipRectFullScreen();
  if (look.shadow.a > 0) ui::shadow(list, r, look.rounding, look.shadow, look.shadow_offset, look.shadow_blur);
  list->PopClipRect();
  ui::fill(list, r, look.fill, look.rounding);
  ui::stroke(list, r, look.stroke, look.rounding);
  list_layers.Merge(list);
  // Going back to the start and placing one Dummy makes the whole frame, margins included, a
  // single item for the layout that follows.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(v(r.width(), r.height()));
  return r;
}

// The account button: ring mark and initial badge; a click toggles the menu.
Rect account_button(Shell& shell, float side, float ring_w, float ring_h, float badge_r, float badge_at,
                    float initial_size, bool with_hover) {
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  const bool clicked = ImGui::InvisibleButton("##compte", v(side, side));
  const bool hovered = ImGui::IsItemHovered();
  const Rect r{pos.x, pos.y, pos.x + side, pos.y + side};
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (shell.menu_open || hovered) ui::fill(list, r, pal::kTint31, 10);
  const ImVec2 c(r.cx(), r.cy());
  ui::varnel(list, pal::kAccent, true, c, ring_w, ring_h, ui::pulse(shell.gui_time()));
  // The badge sits below and to the right of the ring's centre by the same distance on both axes.
  const ImVec2 b(c.x + badge_at, c.y + badge_at);
  list->AddCircleFilled(b, badge_r, ui::im(pal::kBadge));
  list->AddCircle(b, badge_r, ui::im(pal::kTint179), 0, 1);
  const std::string initial = account_initial(shell.account);
  const ImVec2 ts = ui::text_size(initial_size, initial);
  ui::text_at(list, v(b.x - ts.x / 2, b.y - ts.y / 2), initial_size, pal::kText, initial);
  put(Drawn{.kind = DrawKind::Button, .text = texts::kAccountHover, .rect = r, .colour = pal::kText,
            .active = shell.menu_open, .highlighted = hovered});
  if (with_hover && hovered) {
    ImGui::BeginTooltip();
    ui::label(texts::kAccountHover, 13, pal::kText);
    ImGui::EndTooltip();
  }
  if (clicked) {
    shell.menu_open = !shell.menu_open;
    // Starts the grace period during which shell_frame ignores presses outside the menu.
    shell.menu_opened_at = shell.gui_time();
  }
  return r;
}

// Leaving for another view also drops the open host details and closes the menu, so neither stays
// over the new view.
void go_to(Shell& shell, ShellView view) {
  shell.view = view;
  shell.detail.reset();
  shell.menu_open = false;
}

// A rail button centred at (x, y).
void rail_button(Shell& shell, const char* hover, uint8_t icon, bool active, float x, float y, float rail_left,
                 ShellView target) {
  ImGui::SetCursorScreenPos(v(x - 22, y - 22));
  // The hover text also serves as the button's ID; the "rail" scope keeps it apart from a widget
  // elsewhere in the window that uses the same text.
  ImGui::PushID("rail");
  const bool clicked = ImGui::InvisibleButton(hover, v(44, 44));
  ImGui::PopID();
  const bool hovered = ImGui::IsItemHovered();
  const Rect r{x - 22, y - 22, x + 22, y + 22};
  ImDrawList* list = ImGui::GetWindowDrawList();
  if (active) {
    ui::fill(list, r, pal::kTint36, 10);
    // A bar 3 points wide and 28 high at the rail's left edge, level with the middle of the
    // 44-point button.
    ui::fill(list, {rail_left, r.y0 + 8, rail_left + 3, r.y0 + 36}, pal::kAccent, 2, "indicateur");
  } else if (hovered) {
    ui::fill(list, r, Rgba{8, 8, 8, 8}, 10);
  }
  ui::paint_icon(list, icon, active ? pal::kAccent : pal::kMuted, v(x, y), 20);
  put(Drawn{.kind = DrawKind::Button, .text = hover, .rect = r, .colour = active ? pal::kAccent : pal::kMuted,
            .active = active, .highlighted = hovered});
  if (hovered) {
    ImGui::BeginTooltip();
    ui::label(hover, 13, pal::kText);
    ImGui::EndTooltip();
  }
  if (clicked) go_to(shell, target);
}

// The hairline under the top bar: 24 segments fading in and out.
void hairline(ImDrawList* list, float left, float right, float y) {
  const float width = right - left;
  for (int i = 0; i < 24; ++i) {
    const float t = (float(i) + 0.5f) / 24;
    // Opacity rises over the first 30% of the width, stays at 0.55 and falls over the last 30%.
    // The first segment has t = 0.021 and gets about 0.04.
    const float a = std::clamp(0.55f * std::min({t / 0.3f, (1 - t) / 0.3f, 1.0f}), 0.0f, 1.0f);
    // The colour channels are scaled along with the alpha, as premultiplied colours need. At a =
    // 0.55 the result is {21, 100, 140, 140}.
    auto ch = [a](float c) { return uint8_t(std::min(255.0f, c * a + 0.5f)); };
    ui::line(list, v(left + width * float(i) / 24, y), v(left + width * float(i + 1) / 24, y),
             Rgba{ch(39), ch(182), ch(255), ch(255)}, 1, "filet");
  }
}

// One toast as laid out: its text, colour and kind, the width its text
// wraps at, the text's size, the row's height and the frame's size.
struct Toast {
  std::string text;
  Rgba colour;
  ToastKind kind;
  float room = 0;
  ImVec2 text_size;
  float row_h = 0;
  ImVec2 size;
};

constexpr float kToastGap = 8;      // between the parts of a row
constexpr float kToastBetween = 6;  // between two toasts
constexpr float kToastClose = 34;   // the icon-only close button

// The toasts to show and where their stack stands, measured before
// anything is drawn: the stack shows in its first frame, at its place, and
// the content region ends above it.
struct ToastStack {
  std::vector<Toast> shown;
  Rect area;
};

// Only measures, and returns nothing when there is no message. At most one toast of each kind
// exists, always in the order progress, error, notice from top to bottom. Both shell_frame and
// toasts call it, so the space kept free and the stack drawn come from the same arithmetic.
std::optional<ToastStack> toast_stack(const Shell& shell) {
  ToastStack stack;
  if (shell.status) stack.shown.push_back({*shell.status, pal::kAccent, ToastKind::Progress});
  if (shell.error) stack.shown.push_back({*shell.error, pal::kDanger, ToastKind::Error});
  if (shell.notice) stack.shown.push_back({*shell.notice, pal::kSuccess, ToastKind::Notice});
  if (stack.shown.empty()) return std::nullopt;
  const ImGuiViewport* view = ImGui::GetMainViewport();
  const float W = view->WorkSize.x;
  // Limits a row without its 14-point sides: a work area 360 wide gives 312, one 1000 wide gives
  // 560.
  const float max_w = std::min(W - 48, 560.0f);
  ImVec2 size(0, 0);
  for (Toast& toast : stack.shown) {
    const bool closable = toast.kind != ToastKind::Progress;
    // Width of the mark before the text: a dot's column on a toast that can be closed, the spinner
    // on a progress toast.
    const float lead = closable ? 10 : 16;
    // With max_w at 560, a closable toast leaves 560 - 10 - 8 - 42 = 500 for its text and a
    // progress toast 536. The floor of 1 keeps a very narrow window from giving a zero or negative
    // wrap width.
    toast.room = std::max(max_w - lead - kToastGap - (closable ? kToastGap + kToastClose : 0), 1.0f);
    toast.text_size = ui::text_size(14, toast.text, false, toast.room);
    // A row is never lower than its close button (28) or its spinner (16).
    toast.row_h = std::max(toast.text_size.y, closable ? 28.0f : 16.0f);
    // The extra 28 and 20 are the padding, 14 on each side and 10 above and below. The offsets in
    // toasts must stay equal to these halves.
    toast.size =
        v(lead + kToastGap + toast.text_size.x + (closable ? kToastGap + kToastClose : 0) + 28, toast.row_h + 20);
    size.x = std::max(size.x, toast.size.x);
    // The gap is added before every toast but the first: heights of 36 and 48 stack to 36 + 6 + 48
    // = 90.
    size.y += toast.size.y + (&toast == &stack.shown.front() ? 0 : kToastBetween);
  }
  // The stack grows upward from 18 points above the bottom inset.
  const float bottom = view->Pos.y + view->Size.y - (shell.insets.bottom + 18);
  stack.area = {view->Pos.x + (view->Size.x - size.x) / 2, bottom - size.y, view->Pos.x + (view->Size.x + size.x) / 2,
                bottom};
  return stack;
}

void notice_life(Shell& shell) {
  if (!shell.notice) {
    shell.notice_since.reset();
    return;
  }
  const Instant now = shell.clock->now();
  // Time counts from the first frame that sees the notice, not from when it was stored. A start
  // time already set is kept.
  if (!shell.notice_since) shell.notice_since = now;
  const double shown = std::chrono::duration<double>(now - *shell.notice_since).count();
  if (shown > kNoticeLife) {
    shell.notice.reset();
    shell.notice_since.reset();
    return;
  }
  // Asks for the frame that will remove the notice, so that its end does not wait for some input.
  // The extra 0.05 s makes that frame land past the limit, which is a strict comparison: after 1.5
  // s shown it asks for 2.55 s more.
  ask_repaint(std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(kNoticeLife - shown + 0.05)));
}

void shell_frame(Shell& shell) {
  const ImGuiViewport* view = ImGui::GetMainViewport();
  // R is the whole viewport and U what the insets leave. Backgrounds fill R up to the window's
  // edges, while controls and text stay within U.
  const Rect R{view->Pos.x, view->Pos.y, view->Pos.x + view->Size.x, view->Pos.y + view->Size.y};
  const Insets& in = shell.insets;
  const Rect U{R.x0 + in.left, R.y0 + in.top, R.x1 - in.right, R.y1 - in.bottom};
  const bool compact = compact_layout(U.width());
  // The compact height of 52 is repeated in top_bar_compact, which centres its buttons in it;
  // change both together.
  const float B = U.y0 + (compact ? 52 : 50);
  ImDrawList* list = ImGui::GetWindowDrawList();
  const float pulse = ui::pulse(shell.gui_time());

  ui::fill(list, {R.x0, R.y0, R.x1, B}, pal::kBar, 0, "barre");
  hairline(list, R.x0, R.x1, B - 0.5f);

  // Filled by whichever layout draws the account button, then used to anchor the menu.
  Rect account_rect{};
  // The bar's content, centred vertically.
  const float bar_left = compact ? U.x0 + 14 : U.x0 + 18;
  const float bar_right = compact ? U.x1 - 8 : U.x1 - 18;
  const float bar_h = B - U.y0;
  const float mark = compact ? 18 : 19;
  ImGui::SetCursorScreenPos(v(bar_left, U.y0 + (bar_h - mark) / 2));
  ui::wordmark(mark, pulse);
  if (compact) {
    ImGui::SetCursorScreenPos(v(bar_left, U.y0));
    (void)bar_right;
    top_bar_compact(shell, account_rect);
  } else {
    ImGui::SameLine(0, 12);
    // fmt::runtime puts off the check of the format string until it runs, so the text must keep
    // fields that fit these two arguments.
    const std::string line =
        shell.account ? fmt::format(fmt::runtime(texts::kAccountLine), shell.account->username,
                                    without_scheme(shell.account->server))
                      : std::string(texts::kNoServerLine);
    const ImVec2 ts = ui::text_size(12, line);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const float room = std::max(0.0f, bar_right - at.x);
    ui::text_cut(list, v(at.x, U.y0 + (bar_h - ts.y) / 2), 12, pal::kMuted, line, room);
  }

  float content_left = U.x0;
  if (!compact) {
    content_left = U.x0 + 64;
    ui::fill(list, {R.x0, B, U.x0 + 64, R.y1}, pal::kRail, 0, "rail");
    ui::line(list, v(U.x0 + 64, B), v(U.x0 + 64, R.y1), pal::kBorder, 1, "bord du rail");
    const float x = U.x0 + 32;
    // The details belong to the hosts section, so its button stays lit while they show.
    const bool hosts = shell.view == ShellView::Hosts || shell.view == ShellView::HostDetails;
    rail_button(shell, texts::kHostsHover, ui::kMonitor, hosts, x, B + 34, U.x0, ShellView::Hosts);
    rail_button(shell, texts::kSettingsHover, ui::kGear, shell.view == ShellView::Settings, x, B + 84, U.x0,
                ShellView::Settings);
    // The rail's foot is laid out upward from F: the 44-point button is centred at F - 26 and
    // spans F - 48 to F - 4, with the separator 10 points above it.
    const float F = std::min(U.y1, R.y1) - 12;
    ui::line(list, v(U.x0 + 10, F - 58), v(U.x0 + 54, F - 58), pal::kBorder, 1, "séparateur");
    ImGui::SetCursorScreenPos(v(x - 22, F - 26 - 22));
    account_rect = account_button(shell, 44, 15, 24, 8.5f, 11, 9.35f, true);
  }

  // The content region: one vertical scroll area; the views come with the
  // router. While toasts show it ends above them, so that none lies over
  // what the view gives to read or press (a host just added, its
  // "Connecter"): what it holds scrolls above them instead.
  const float width = U.x1 - content_left;
  const float mx = content_margin(compact, width);
  const float my = compact ? 14 : 20;
  float bottom = U.y1;
  // The lower bound leaves the region at least one point high, because BeginChild reads a height
  // of 0 as "the rest of the window" and a negative one as a distance from its end.
  if (const std::optional<ToastStack> stack = toast_stack(shell))
    bottom = std::clamp(stack->area.y0 - kToastGap, B + 1, U.y1);
  ImGui::SetCursorScreenPos(v(content_left, B));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(mx, my));
  ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
  // ImGui ignores WindowPadding for a child without a border unless AlwaysUseWindowPadding is set;
  // without that flag mx and my would have no effect.
  ImGui::BeginChild("##contenu", v(std::max(width, 1.0f), bottom - B), false, ImGuiWindowFlags_AlwaysUseWindowPadding);
  const Rect content{content_left, B, U.x1, bottom};
  put(Drawn{.kind = DrawKind::Window, .text = "contenu", .rect = content});
  {
    const render::ScrollArea scrolled(content);
    content_router(shell, compact);
  }
  ImGui::EndChild();
  ImGui::PopStyleColor();
  ImGui::PopStyleVar();

  if (shell.menu_open) {
    // With no account there is nothing to list in the menu, so the account button leads to the
    // settings instead. The content is already drawn by now and changes in the next frame.
    if (!shell.account) {
      shell.menu_open = false;
      shell.view = ShellView::Settings;
      shell.detail.reset();
      return;
    }
    const float menu_w = std::min(view->WorkSize.x - 24, 270.0f);
    if (compact) {
      // The pivot (1, 0) puts the menu's top right corner 8 points under the button, so it opens
      // down and to the left.
      ImGui::SetNextWindowPos(v(account_rect.x1, account_rect.y1 + 8), ImGuiCond_Always, v(1, 0));
    } else {
      // The pivot (0, 1) puts the menu's bottom left corner beside the button, so it grows upward
      // from the foot of the rail.
      ImGui::SetNextWindowPos(v(account_rect.x1 + 14, account_rect.y1), ImGuiCond_Always, v(0, 1));
    }
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(0, 0));
    ImGui::Begin("##menu-compte", nullptr, kAreaFlags);
    ImGui::PopStyleVar();
    // ImGui hides an auto-sized window in its first frame while it measures it; the immediate
    // repaint makes the menu show without waiting for input.
    if (ImGui::IsWindowAppearing()) ask_repaint({});
    // account_menu takes string views and can sign out before it returns. These copies keep the
    // views valid even if that changes shell.account.
    const std::string server = shell.account->server;
    const std::string user = shell.account->username;
    Rect menu;
    {
      const render::LayerFloor over_the_frame(render::DrawLayer::Foreground);
      // The content gets menu_w less the two 6-point margins, so the frame comes out menu_w wide.
      menu = framed({pal::kCard, Rgba{12, 55, 77, 77}, 14, v(6, 6), v(6, 6), Rgba{0, 0, 0, 140}, v(0, 12), 40},
                    [&] { account_menu(menu_w - 12, server, user, shell); }, menu_w);
      // A click outside closes it: it is what the person deals with while it shows.
      put(Drawn{.kind = DrawKind::Window, .text = "menu", .rect = menu, .layer = render::DrawLayer::Foreground,
                .takes_input = true, .modal = true});
    }
    ImGui::End();
    const ImVec2 mouse = ImGui::GetIO().MousePos;
    // Reacts to the press, not the release. Within kMenuGrace of the opening, a press outside
    // leaves the menu open.
    if (ImGui::IsMouseClicked(0) && !menu.contains(mouse.x, mouse.y) &&
        shell.gui_time() - shell.menu_opened_at > kMenuGrace) {
      shell.menu_open = false;
    }
  }
}

}  // namespace

// ---- rules

std::string account_initial(const std::optional<server::Account>& account) {
  // Falls back to "?" for no account, an empty name or a name whose first bytes are not valid
  // UTF-8.
  if (!account || account->username.empty()) return "?";
  const std::string& name = account->username;
  int32_t at = 0;
  UChar32 first = 0;
  // Reads a whole code point, not a byte, so "été" gives "É". U8_NEXT leaves a negative value on a
  // malformed sequence.
  U8_NEXT(reinterpret_cast<const uint8_t*>(name.data()), at, int32_t(name.size()), first);
  if (first < 0) return "?";
  icu::UnicodeString one(first);
  // The root locale makes the result independent of the system language: under Turkish rules "i"
  // would become a dotted capital. The full mapping can also yield two letters, as "ß" gives "SS".
  one.toUpper(icu::Locale::getRoot());
  std::string out;
  one.toUTF8String(out);
  return out;
}

std::string_view without_scheme(std::string_view server) {
  constexpr std::string_view kScheme = "https://";
  while (server.starts_with(kScheme)) server.remove_prefix(kScheme.size());
  return server;
}

// The limit itself is wide: 519 is compact, 520 is not.
bool compact_layout(float usable_width) { return usable_width < kCompactFrom; }

float content_margin(bool compact, float content_width) {
  if (compact) return 12;
  // The content's width is what remains after the 64-point rail: a usable width of 560 leaves 496
  // and a margin of 14, while 600 leaves 536 and a margin of 26.
  return content_width < 500 ? 14 : 26;
}

// ---- the frame

void frame(Shell& shell) { self_ui(shell); }

void self_ui(Shell& shell) {
  // The login view returns early: toasts are not drawn from here and a notice does not age while
  // it shows.
  if (shell.view == ShellView::Login) {
    ask_repaint(kLoginRepaint);
    begin_panel("##connexion", Rgba{0, 0, 0, 255});
    const ImGuiViewport* view = ImGui::GetMainViewport();
    login_ui({view->Pos.x, view->Pos.y, view->Pos.x + view->Size.x, view->Pos.y + view->Size.y},
             float(shell.gui_time()), shell.insets, shell);
    ImGui::End();
    return;
  }
  // Before the frame: the content region ends above the toasts that show.
  notice_life(shell);
  begin_panel("##cadre", pal::kPage);
  shell_frame(shell);
  ImGui::End();
  // An open modal draws the toasts itself, as its last part.
  const bool drawn = shell.view == ShellView::HostDetails && host_details_modal(shell);
  // Drawn last, so that the stack lies over the frame. host_details_modal is called in the details
  // view alone, and its result says whether it has already drawn the toasts.
  if (!drawn) (void)toasts(shell);
}

void top_bar_compact(Shell& shell, render::RectPt& account_rect) {
  // Right to left from the bar's right edge, 4 points apart.
  const ImGuiViewport* view = ImGui::GetMainViewport();
  const Insets& in = shell.insets;
  const float right = view->Pos.x + view->Size.x - in.right - 8;
  const float top = view->Pos.y + in.top;
  // Centres 40-point buttons in the 52-point bar, 6 points from its top.
  const float y = top + (52 - 40) / 2.0f;
  float x = right - 40;
  ImGui::SetCursorScreenPos(v(x, y));
  account_rect = account_button(shell, 40, 13, 21, 8, 10, 8.8f, false);
  // One step is a button of 40 plus the gap of 4.
  x -= 44;
  ImGui::SetCursorScreenPos(v(x, y));
  // There is no rail in this layout, so one button serves both ways: to the settings from any
  // other view, and from the settings back to the hosts. The value is read once, so a click does
  // not change which buttons the rest of this pass draws.
  const bool settings = shell.view == ShellView::Settings;
  if (ui::icon_button(settings ? ui::kMonitor : ui::kGear, settings ? texts::kHostsHover : texts::kSettingsHover, 40)
          .clicked) {
    go_to(shell, settings ? ShellView::Hosts : ShellView::Settings);
  }
  if (!settings) {
    x -= 44;
    ImGui::SetCursorScreenPos(v(x, y));
    // A click on refresh is ignored while a status line shows.
    if (ui::icon_button(ui::kRefresh, texts::kRefreshHover, 40).clicked && !shell.status) shell.refresh_hosts();
  }
}

void account_menu(float width, std::string_view server, std::string_view user, Shell& shell) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 2));
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Header: avatar, then the name over the address.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(v(40, 40));
  const ImVec2 c(at.x + 20, at.y + 20);
  list->AddCircleFilled(c, 15, ui::im(pal::kBadge));
  list->AddCircle(c, 15, ui::im(pal::kTint179), 0, 1);
  const std::string initial = account_initial(shell.account);
  const ImVec2 ts = ui::text_size(16.5f, initial);
  ui::text_at(list, v(c.x - ts.x / 2, c.y - ts.y / 2), 16.5f, pal::kText, initial);
  ImGui::SameLine();
  // Cut to the menu's width, which a long address never widens.
  const float room = std::max(width - 40 - ImGui::GetStyle().ItemSpacing.x, 1.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(0, 0));
  ui::label_cut(user, 15, pal::kText, room, true);
  ui::label_cut(without_scheme(server), 12, pal::kMuted, room);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  const ImVec2 sep = ImGui::GetCursorScreenPos();
  ImGui::Dummy(v(width, 1));
  ui::line(list, sep, v(sep.x + width, sep.y), pal::kBorder, 1, "séparateur");
  ImGui::PushItemWidth(width);
  const float saved = ImGui::GetCurrentWindow()->ContentRegionRect.Max.x;
  // The menu's window sizes itself to its content, so its own right edge cannot serve as the rows'
  // width. Both internal edges are set to the wanted one before the items are laid out.
  ImGui::GetCurrentWindow()->ContentRegionRect.Max.x = sep.x + width;
  ImGui::GetCurrentWindow()->WorkRect.Max.x = sep.x + width;
  // The clicks are only noted here and acted on below, once all three items are drawn and the
  // style is popped, so an action cannot cut the layout short.
  const bool settings = ui::menu_item(ui::kPerson, texts::kMenuSettings).clicked;
  const bool switch_account = ui::menu_item(ui::kSwap, texts::kMenuSwitch).clicked;
  const bool sign_out = ui::menu_item(ui::kSignOut, texts::kMenuSignOut).clicked;
  ImGui::GetCurrentWindow()->ContentRegionRect.Max.x = saved;
  ImGui::PopItemWidth();
  ImGui::PopStyleVar();
  if (settings) go_to(shell, ShellView::Settings);
  // Switching only opens the login view, with the old error cleared; shell.account is left as it
  // is.
  if (switch_account) {
    shell.error.reset();
    shell.editing_server = false;
    shell.focus_server = false;
    shell.view = ShellView::Login;
    shell.menu_open = false;
  }
  if (sign_out) {
    shell.menu_open = false;
    shell.sign_out();
  }
}

// Returns the rectangle the stack covers, or nothing when no message shows. With in_modal set, the
// modal must be the current window.
std::optional<Rect> toasts(Shell& shell, bool in_modal) {
  std::optional<ToastStack> stack = toast_stack(shell);
  if (!stack) return std::nullopt;
  const std::vector<Toast>& shown = stack->shown;
  const Rect area = stack->area;
  const ImGuiViewport* view = ImGui::GetMainViewport();

  auto rows = [&] {
    put(Drawn{.kind = DrawKind::Window, .text = "toasts", .rect = area, .takes_input = true});
    float y = area.y0;
    for (const Toast& toast : shown) {
      // With one toast per kind, the kind is an ID that stays the same when another toast
      // disappears, and it keeps the close buttons apart.
      ImGui::PushID(int(toast.kind));
      const bool closable = toast.kind != ToastKind::Progress;
      const Rect r{area.x0, y, area.x0 + toast.size.x, y + toast.size.y};
      ImDrawList* list = ImGui::GetWindowDrawList();
      ui::shadow(list, r, 12, Rgba{0, 0, 0, 120}, v(0, 8), 28);
      ui::fill(list, r, pal::kBadge, 12);
      ui::stroke(list, r, ui::times(toast.colour, 0.5f), 12);
      const float left = r.x0 + 14;
      const float top = r.y0 + 10;
      float x = left;
      if (toast.kind == ToastKind::Progress) {
        ImGui::SetCursorScreenPos(v(x, top + (toast.row_h - 16) / 2));
        ui::spinner(16, pal::kAccent);
        x += 16 + kToastGap;
      } else {
        // A dot of radius 4 centred in the 10-point column that toast_stack counted as the lead.
        list->AddCircleFilled(v(x + 5, top + toast.row_h / 2), 4, ui::im(toast.colour));
        x += 10 + kToastGap;
      }
      ImGui::SetCursorScreenPos(v(x, top + (toast.row_h - toast.text_size.y) / 2));
      {
        const render::Message message;
        ui::label(toast.text, 14, pal::kText, false, toast.room);
      }
      bool close = false;
      if (closable) {
        ImGui::SetCursorScreenPos(v(x + toast.text_size.x + kToastGap, top + (toast.row_h - 28) / 2));
        close = ui::button(ui::ButtonStyle::Quiet, ui::kCross, "", false, true, 0).clicked;
      }
      put(Drawn{.kind = DrawKind::Panel, .text = toast.text, .rect = r, .colour = toast.colour,
                .layer = render::DrawLayer::Foreground, .style = uint8_t(toast.kind)});
      // The loop runs over the copies made by toast_stack, so clearing the shell's message does
      // not disturb it; the toast is gone in the next frame.
      if (close && toast.kind == ToastKind::Error) shell.error.reset();
      if (close && toast.kind == ToastKind::Notice) {
        shell.notice.reset();
        // Without this, a notice stored before the next frame would inherit the closed one's start
        // time and vanish early.
        shell.notice_since.reset();
      }
      y = r.y1 + kToastBetween;
      ImGui::PopID();
    }
  };

  constexpr ImGuiWindowFlags kStackFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                           ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoFocusOnAppearing;
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(0, 0));
  if (in_modal) {
    // The toolkit gives the pointer, while a modal is open, only to what
    // the modal holds: the stack is a child of it, over all of it and
    // beyond its edges. The modal's own layout does not see it.
    ImGuiWindow* modal = ImGui::GetCurrentWindow();
    const ImVec2 cursor = ImGui::GetCursorScreenPos();
    const ImVec2 reach = modal->DC.CursorMaxPos;
    // Passing false replaces the modal's clipping instead of intersecting with it, so the stack
    // can be drawn beyond its edges.
    ImGui::PushClipRect(view->Pos, v(view->Pos.x + view->Size.x, view->Pos.y + view->Size.y), false);
    ImGui::SetCursorScreenPos(v(area.x0, area.y0));
    ImGui::BeginChild("##toasts", v(area.width(), area.height()), false, kStackFlags);
    rows();
    ImGui::EndChild();
    ImGui::PopClipRect();
    ImGui::SetCursorScreenPos(cursor);
    // Placing the child pushed the furthest point of the modal's layout outward; putting it back
    // keeps the stack out of the modal's content size and scroll range.
    modal->DC.CursorMaxPos = reach;
  } else {
    ImGui::SetNextWindowPos(v(area.x0, area.y0));
    ImGui::SetNextWindowSize(v(area.width(), area.height()));
    ImGui::Begin("##toasts", nullptr, kStackFlags);
    // Over the account menu too, whichever area was raised last.
    ImGui::BringWindowToDisplayFront(ImGui::GetCurrentWindow());
    const render::LayerFloor over_the_frame(render::DrawLayer::Foreground);
    rows();
    ImGui::End();
  }
  ImGui::PopStyleVar();
  return area;
}

// Clearing the active item ends the editing of a text field, after which ImGui no longer asks for
// text input.
void close_keyboard() { ImGui::ClearActiveID(); }

}  // namespace varnel::shell
