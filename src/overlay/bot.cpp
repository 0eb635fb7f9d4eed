// The bot's two faces in the overlay: the menu's Bot page (the host's
// models, the gestures, the recipes, the running bot) and the console in the
// bottom-left corner (state, pause, log, instruction field). Neither talks to
// the bot: they read the figures and ask through actions.
#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "core/text.h"
#include "macros/player.h"
#include "overlay/bot_texts.h"
#include "overlay/overlay.h"
#include "overlay/paint.h"
#include "overlay/text_lines.h"

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawLayer;
using render::Rgba;

constexpr DrawLayer kLayer = DrawLayer::Foreground;
constexpr const char* kConsoleWindow = "##bot";
constexpr const char* kField = "##consigne";
constexpr float kMaxLog = 150;
constexpr float kEdge = 12;
constexpr float kNarrowest = 240;
constexpr size_t kLongestEntry = 4096;
// Premultiplied.
const Rgba kConsoleFill{8, 12, 17, 215};
const Rgba kEchoBlue{61, 139, 255, 255};
const Rgba kOrange{230, 160, 60, 255};

void weak(std::string_view text) {
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  paint::label(text, DrawLayer::Middle);
  ImGui::PopStyleColor();
}

void coloured(std::string_view text, Rgba colour, DrawLayer layer) {
  ImGui::PushStyleColor(ImGuiCol_Text, paint::im4(colour));
  paint::label(text, layer);
  ImGui::PopStyleColor();
}

// One row of the console's log: a line of a log entry (an error may span
// several), blue when the entry echoes an instruction.
struct LogRow {
  std::string_view text;
  bool echo = false;
};

std::vector<LogRow> log_rows(std::span<const std::string> log) {
  std::vector<LogRow> rows;
  rows.reserve(log.size());
  for (const auto& whole : log) {
    const bool echo = whole.starts_with("> ");
    // An entry quotes the recipe or the model: what a row is cut from is
    // bounded as a label is, the rows of all entries being wrapped anew
    // each pass.
    const std::string_view entry = core::utf8_prefix(whole, kLongestEntry);
    std::string_view rest = entry;
    for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      rows.push_back({rest.substr(0, end), echo});
      rest.remove_prefix(end + 1);
    }
    rows.push_back({rest, echo});
  }
  return rows;
}

// The rows as the console shows them, each cut where a line `width` points
// wide ends: at a blank, or inside a word wider than the whole line (never
// inside a character). The rows point into `broken`, the texts cut.
std::vector<LogRow> wrapped(const std::vector<LogRow>& rows, float width, std::vector<std::string>& broken) {
  ImFont* font = ImGui::GetFont();
  const float size = ImGui::GetFontSize();
  const float scale = size / font->FontSize;
  broken.clear();
  // Never grown past this: the rows keep pointing into its texts.
  broken.reserve(rows.size());
  std::vector<LogRow> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    broken.push_back(broken_at_blanks(*font, size, row.text, width));
    std::string_view lines = broken.back();
    while (true) {
      const size_t end = std::min(lines.find('\n'), lines.size());
      std::string_view rest = lines.substr(0, end);
      do {
        const char* begin = rest.data();
        const char* stop = begin + rest.size();
        const char* cut = font->CalcWordWrapPositionA(scale, begin, stop, width);
        if (cut <= begin) cut = std::min(begin + 1, stop);
        while (cut < stop && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80) ++cut;
        out.push_back({rest.substr(0, size_t(cut - begin)), row.echo});
        rest.remove_prefix(size_t(cut - begin));
        while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      } while (!rest.empty());
      if (end == lines.size()) break;
      lines.remove_prefix(end + 1);
    }
  }
  return out;
}

const char* state_text(const BotFigures& bot) {
  if (bot.state == BotState::Finished) return texts::kBotFinished;
  return bot.paused ? texts::kBotPaused : texts::kBotRunning;
}

constexpr float kPaddingX = 10;

// The width the console's title row takes whole: the name, the state, the
// pause button (at its longer label) and the fold button, with the frame.
float title_row_width(const BotFigures& bot) {
  const ImGuiStyle& style = ImGui::GetStyle();
  auto framed = [&](const char* label) { return ImGui::CalcTextSize(label).x + 2 * style.FramePadding.x; };
  const std::string title = fmt::format(fmt::runtime(texts::kBotTitle), bot.name);
  return ImGui::CalcTextSize(title.c_str()).x + ImGui::CalcTextSize(state_text(bot)).x +
         std::max(framed(texts::kBotPause), framed(texts::kBotResume)) +
         std::max(framed(texts::kBotFold), framed(texts::kBotUnfold)) + 3 * style.ItemSpacing.x + 2 * kPaddingX;
}

}  // namespace

std::vector<std::string> Overlay::gesture_names() const {
  std::vector<std::string> names;
  for (const auto& macro : macro_list())
    if (macros::pad_track(macro.steps)) names.push_back(macro.name);
  return names;
}

void Overlay::bot_page(const Figures& figures, Actions& actions) {
  const auto gestures = gesture_names();
  ImGui::PushTextWrapPos(0);
  paint::label(fmt::format(fmt::runtime(texts::kBotIntro), console_whereabouts(figures)), DrawLayer::Middle);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(v(0, 6));

  paint::label(texts::kBotModel, DrawLayer::Middle);
  ImGui::SameLine();
  if (!figures.bot_models) {
    weak(texts::kBotModelsAsked);
  } else if (figures.bot_models->names_size() == 0) {
    coloured(texts::kBotNoModel, paint::unmul(kOrange.r, kOrange.g, kOrange.b, kOrange.a), DrawLayer::Middle);
  } else {
    const auto& list = *figures.bot_models;
    for (int i = 0; i < list.names_size(); ++i) {
      if (i > 0) ImGui::SameLine();
      const std::string& name = list.names(i);
      const bool selected = name == list.selected();
      const std::string label = paint::laid_out(name) + "##modele" + std::to_string(i);
      const ImVec2 size = ImGui::CalcTextSize(label.c_str(), nullptr, true);
      if (paint::selectable(label.c_str(), selected, size, DrawLayer::Middle) && !selected)
        actions.push_back(Action::BotModel{name});
    }
  }

  ImGui::Dummy(v(0, 6));
  paint::label(texts::kBotGestures, DrawLayer::Middle);
  ImGui::SameLine();
  if (gestures.empty()) {
    weak(texts::kBotNone);
  } else {
    std::string joined;
    for (const auto& name : gestures) joined += (joined.empty() ? "" : ", ") + name;
    paint::label(joined, DrawLayer::Middle);
  }
  ImGui::PushTextWrapPos(0);
  weak(texts::kBotGestureHelp);
  ImGui::PopTextWrapPos();
  ImGui::Dummy(v(0, 6));

  if (figures.bot.state == BotState::None) {
    if (figures.recipes.empty()) {
      weak(texts::kBotNoRecipe);
      return;
    }
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(12, 6));
    if (ImGui::BeginTable("##recettes", 2, ImGuiTableFlags_SizingFixedFit)) {
      ImGui::TableSetupColumn("##recette", ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableSetupColumn("##lancer", ImGuiTableColumnFlags_WidthFixed);
      for (size_t i = 0; i < figures.recipes.size(); ++i) {
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        paint::label(figures.recipes[i], DrawLayer::Middle);
        ImGui::TableNextColumn();
        const std::string label = std::string(texts::kBotLaunch) + "##" + std::to_string(i);
        if (paint::button(label.c_str(), v(0, 0), DrawLayer::Middle))
          actions.push_back(Action::BotStart{figures.recipes[i]});
      }
      ImGui::EndTable();
    }
    ImGui::PopStyleVar();
    return;
  }
  paint::label(figures.bot.name, DrawLayer::Middle);
  ImGui::SameLine();
  paint::label(figures.bot.state == BotState::Finished ? texts::kBotFinished : texts::kBotRunning, DrawLayer::Middle);
  ImGui::SameLine();
  if (paint::button(texts::kBotStop, v(0, 0), DrawLayer::Middle)) actions.push_back(Action::BotStop{});
}

std::optional<Overlay::ConsolePlace> Overlay::bot_console_place(const Figures& figures, bool beside_menu) const {
  const float widest = std::clamp(figures.width_pt - 24, kNarrowest, 420.0f);
  const float lift = device_keyboard && keyboard_frame_known ? key_bar_height : 0;
  // Above the key row or the key bar drawn earlier in this frame (the
  // room's edge keeps 2 points from them).
  const float bottom = std::min(figures.height_pt - kEdge - lift, room_.y1 + 2 - kEdge);
  // The last pass's height; a first pass measures it.
  const ImGuiWindow* last = ImGui::FindWindowByName(kConsoleWindow);
  const float height = last ? last->Size.y : 0;
  auto meets = [](const Rect& a, const Rect& b) { return a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1; };
  // As low as the docked pad's controls let it stand between `from` and
  // `to`: at `from`, or right of one of them (the shoulder buttons stand
  // high at the edge, the sticks lower inside), narrower if that lets it
  // lower, but wide enough for its title row when it can.
  const float title = pad_shapes_.empty() ? 0 : title_row_width(figures.bot);
  auto lowest = [&](float x0, float x1) {
    float b = bottom;
    for (const Rect& r : pad_shapes_)
      if (r.x0 < x1 + kEdge && r.x1 > x0 - kEdge) b = std::min(b, r.y0 - kEdge);
    return b;
  };
  auto settle = [&](float from, float to) -> std::optional<Rect> {
    std::vector<float> lefts = {from};
    for (const Rect& r : pad_shapes_)
      if (r.x1 + kEdge > from) lefts.push_back(r.x1 + kEdge);
    std::optional<Rect> place;
    std::tuple<bool, float, float> best{false, -FLT_MAX, 0};
    for (float x0 : lefts) {
      std::vector<float> widths = {std::min(widest, to - x0)};
      for (const Rect& r : pad_shapes_)
        if (r.x0 - kEdge - x0 < widths.front()) widths.push_back(r.x0 - kEdge - x0);
      for (float w : widths) {
        if (w < kNarrowest) continue;
        const float b = lowest(x0, x0 + w);
        const std::tuple<bool, float, float> here{w >= title, b, w};
        if (here > best) {
          best = here;
          place = Rect{x0, b - height, x0 + w, b};
        }
      }
    }
    return place;
  };
  float from = kEdge;
  float to = std::max(width_ - kEdge, kEdge + widest);
  auto place = settle(from, to);
  if (!place) return std::nullopt;
  // Beside the handle bar where they share rows, not under it.
  if (const Rect bar = handle_bar_out(); prefs.side == Side::Left && meets(*place, bar)) {
    from = bar.x1 + kEdge;
    to = std::max(to, from + widest);
    place = settle(from, to);
    if (!place) return std::nullopt;
  }
  const float left_edge = from;
  auto placed = [&](const std::optional<Rect>& r) -> std::optional<ConsolePlace> {
    if (!r) return std::nullopt;
    return ConsolePlace{*r, r->x0 == left_edge};
  };
  if (!menu_open || !beside_menu) return placed(place);
  const Rect menu = menu_geometry().window.grown(2);
  if (!meets(*place, menu)) return placed(place);
  // Beside the open menu, narrower if it must, or not at all.
  if (prefs.side == Side::Left) {
    from = std::max(from, menu.x1 + kEdge);
    to = width_ - kEdge;
  } else {
    from = std::max(place->x0, kEdge);
    to = menu.x0 - kEdge;
  }
  return placed(settle(from, to));
}

std::string Overlay::console_whereabouts(const Figures& figures) const {
  const std::optional<ConsolePlace> place = console_place_ ? console_place_ : bot_console_place(figures, false);
  if (!place) return texts::kBotConsoleBottomLeft;
  // A third of the screen each way; the console that starts at the
  // screen's left edge is on the left, however wide.
  const Rect& r = place->rect;
  auto third = [](float at, float whole) { return at < whole / 3 ? 0 : at > 2 * whole / 3 ? 2 : 1; };
  const int across = place->at_left ? 0 : third(r.cx(), width_);
  const int down = third(r.cy(), height_);
  return texts::kBotConsolePlaces[size_t(down)][size_t(across)];
}

void Overlay::bot_console(const Figures& figures, Actions& actions) {
  // Without a bot, or while the open menu covers its place: no console,
  // and its field gives up the focus and the keyboard it raised.
  const auto found = figures.bot.state == BotState::None ? std::nullopt : bot_console_place(figures);
  console_place_ = found;
  const std::optional<Rect> place = found ? std::optional(found->rect) : std::nullopt;
  console_rect_.reset();
  if (!place) {
    bot_bounds.reset();
    bot_field_focused = false;
    bot_refocus = false;
    if (bot_keyboard) {
      bot_keyboard = false;
      device_keyboard = keyboard_auto_opened = keyboard_seen = false;
      actions.push_back(Action::DeviceKeyboard{false});
      redraw = true;
    }
    return;
  }
  const float width = place->width();
  // Under the macro bar: the log gives up the height the console lacks
  // (the place came from the last pass's height, log included).
  const float slack = place->y0 - (room_.y0 + kEdge);
  console_log_room_ = std::clamp(console_log_shown_ + slack, 0.0f, kMaxLog);
  ImGui::SetNextWindowPos(v(place->x0, place->y1), ImGuiCond_Always, v(0, 1));
  ImGui::SetNextWindowSizeConstraints(v(width, 0), v(width, FLT_MAX));
  // The toolkit blends straight colours: the premultiplied fill is converted.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, paint::im4(kConsoleFill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(kPaddingX, 8));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  constexpr ImGuiWindowFlags kFlags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                      ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize |
                                      ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoNav;
  ImGui::Begin(kConsoleWindow, nullptr, kFlags);
  const ImGuiID field_id = ImGui::GetID(kField);
  if (bot_release_focus) {
    bot_release_focus = false;
    if (ImGui::GetActiveID() == field_id) ImGui::ClearActiveID();
    bot_refocus = false;
  }

  const bool running = figures.bot.state == BotState::Running;
  paint::label(fmt::format(fmt::runtime(texts::kBotTitle), figures.bot.name), kLayer);
  ImGui::SameLine();
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyleColorVec4(ImGuiCol_TextDisabled));
  paint::label(state_text(figures.bot), kLayer);
  ImGui::PopStyleColor();

  // Right-aligned, from the right: the fold button, then the pause button.
  const float right = ImGui::GetWindowContentRegionMax().x;
  const char* fold = bot_log_folded ? texts::kBotUnfold : texts::kBotFold;
  const float fold_w = ImGui::CalcTextSize(fold).x + ImGui::GetStyle().FramePadding.x * 2;
  bool pause = false;
  if (running) {
    const char* label = figures.bot.paused ? texts::kBotResume : texts::kBotPause;
    const float w = ImGui::CalcTextSize(label).x + ImGui::GetStyle().FramePadding.x * 2;
    ImGui::SameLine(right - fold_w - ImGui::GetStyle().ItemSpacing.x - w);
    pause = paint::button(label, v(0, 0), kLayer);
    if (ImGui::IsItemHovered()) paint::tooltip(texts::kBotPauseHover);
  }
  ImGui::SameLine(right - fold_w);
  if (paint::button(fold, v(0, 0), kLayer)) bot_log_folded = !bot_log_folded;
  if (ImGui::IsItemHovered()) paint::tooltip(bot_log_folded ? texts::kBotUnfoldHover : texts::kBotFoldHover);

  console_log_shown_ = 0;
  if (!bot_log_folded) {
    // Each row is cut where the console's width would wrap it, so that
    // every row is one line high and only the rows in view are laid out.
    const float width = std::max(ImGui::GetContentRegionAvail().x - ImGui::GetStyle().ScrollbarSize, 1.0f);
    std::vector<std::string> broken;
    const auto rows = wrapped(log_rows(figures.bot.log), width, broken);
    const float row_height = ImGui::GetTextLineHeightWithSpacing();
    const float log_height = std::min(console_log_room_, float(rows.size()) * row_height + 2);
    console_log_shown_ = log_height;
    ImGui::BeginChild("##journal", v(0, std::max(log_height, 1.0f)), false);
    const ImVec2 at = ImGui::GetWindowPos();
    const ImVec2 size = ImGui::GetWindowSize();
    render::ScrollArea scrolled({at.x, at.y, at.x + size.x, at.y + size.y}, ImGui::GetCurrentWindow()->ScrollbarY
                                                                                  ? render::ScrollReach::Bar
                                                                                  : render::ScrollReach::WheelOnly);
    ImGuiListClipper clipper;
    clipper.Begin(int(rows.size()), row_height);
    while (clipper.Step()) {
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
        if (rows[size_t(i)].echo) {
          coloured(rows[size_t(i)].text, paint::unmul(kEchoBlue.r, kEchoBlue.g, kEchoBlue.b, kEchoBlue.a), kLayer);
        } else {
          paint::label(rows[size_t(i)].text, kLayer);
        }
      }
    }
    clipper.End();
    // Kept on the newest line.
    ImGui::SetScrollY(ImGui::GetScrollMaxY());
    ImGui::EndChild();
  }

  // Asked again until the field holds it: the toolkit gives it at a later frame.
  if (bot_refocus) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 70);
  // The text grows as typed: no cap to cut a character in two.
  const bool entered =
      ImGui::InputTextWithHint(kField, texts::kBotHint, &bot_instruction, ImGuiInputTextFlags_EnterReturnsTrue);
  render::record(render::DrawKind::Field, texts::kBotHint, paint::item_rect(), {}, kLayer, ImGui::IsItemActive());
  const bool focused = ImGui::IsItemActive();
  if (focused) bot_refocus = false;
  ImGui::SameLine();
  const bool send_clicked = paint::button(texts::kBotSend, v(0, 0), kLayer);
  // A press on "Envoyer" takes the toolkit's focus from the field until
  // its release sends and gives it back: meanwhile the field still counts
  // as holding it, so that nothing moves under the pointer.
  const bool sending = ImGui::IsItemActive() && bot_keyboard;
  const bool send = send_clicked || entered;
  std::optional<std::string> instruction;
  if (send) {
    std::string text = std::exchange(bot_instruction, {});
    const auto blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank) instruction = std::move(text);
    bot_refocus = true;
  }
  const ImVec2 pos = ImGui::GetWindowPos();
  const ImVec2 size = ImGui::GetWindowSize();
  ImGui::End();
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor();

  const Rect window{pos.x, pos.y, pos.x + size.x, pos.y + size.y};
  paint::area(kConsoleWindow, window, kConsoleFill, kLayer);
  console_rect_ = window;
  // A field about to be given the focus again counts as holding it.
  bot_field_focused = focused || bot_refocus || sending;
  if (bot_field_focused != bot_keyboard) {
    bot_keyboard = bot_field_focused;
    device_keyboard = bot_field_focused;
    keyboard_auto_opened = keyboard_seen = false;
    actions.push_back(Action::DeviceKeyboard{bot_field_focused});
    redraw = true;
  }
  if (instruction) actions.push_back(Action::BotInstruction{std::move(*instruction)});
  if (pause) actions.push_back(Action::BotPause{});
  occupied.push_back(window.grown(2));
  bot_bounds = window.grown(16);
}

}  // namespace varnel::overlay
