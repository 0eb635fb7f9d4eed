// The bot's two faces in the overlay: the menu's Bot page (the host's
// models, the gestures, the recipes, the running bot) and the console in the
// bottom-left corner (state, pause, log, instruction field). Neither talks to
// the bot: they read the figures and ask through actions.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "macros/player.h"
#include "overlay/bot_texts.h"
#include "overlay/overlay.h"
#include "overlay/paint.h"

namespace varnel::overlay {
namespace {

using paint::v;
using render::DrawLayer;
using render::Rgba;

constexpr DrawLayer kLayer = DrawLayer::Foreground;
constexpr const char* kConsoleWindow = "##bot";
constexpr const char* kField = "##consigne";
constexpr const char* kKeyRowWindow = "##rangee-touches";
constexpr const char* kKeyBarWindow = "##barre-touches";
constexpr size_t kFieldBytes = 512;
constexpr float kMaxLog = 150;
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
  for (const auto& entry : log) {
    const bool echo = entry.starts_with("> ");
    std::string_view rest = entry;
    for (size_t end = rest.find('\n'); end != std::string_view::npos; end = rest.find('\n')) {
      rows.push_back({rest.substr(0, end), echo});
      rest.remove_prefix(end + 1);
    }
    rows.push_back({rest, echo});
  }
  return rows;
}

const char* state_text(const BotFigures& bot) {
  if (bot.state == BotState::Finished) return texts::kBotFinished;
  return bot.paused ? texts::kBotPaused : texts::kBotRunning;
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
  paint::label(texts::kBotIntro, DrawLayer::Middle);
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
      const std::string label = name + "##modele" + std::to_string(i);
      const ImVec2 size = ImGui::CalcTextSize(name.c_str());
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
    if (ImGui::BeginTable("##recettes", 2)) {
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

void Overlay::bot_console(const Figures& figures, Actions& actions) {
  if (figures.bot.state == BotState::None) {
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

  const float width = std::clamp(figures.width_pt - 24, 240.0f, 420.0f);
  const float lift = device_keyboard && keyboard_frame_known ? key_bar_height : 0;
  float bottom = figures.height_pt - 12 - lift;
  // The key row under the picture or the key bar, drawn earlier in this
  // frame, stays clear.
  for (const char* name : {kKeyRowWindow, kKeyBarWindow}) {
    const ImGuiWindow* keys = ImGui::FindWindowByName(name);
    if (keys && keys->Active && keys->Pos.y > figures.height_pt / 2) bottom = std::min(bottom, keys->Pos.y - 12);
  }
  ImGui::SetNextWindowPos(v(12, bottom), ImGuiCond_Always, v(0, 1));
  ImGui::SetNextWindowSizeConstraints(v(width, 0), v(width, FLT_MAX));
  // The toolkit blends straight colours: the premultiplied fill is converted.
  ImGui::PushStyleColor(ImGuiCol_WindowBg, paint::im4(kConsoleFill));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, v(10, 8));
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

  if (!bot_log_folded) {
    const auto rows = log_rows(figures.bot.log);
    const float row_height = ImGui::GetTextLineHeightWithSpacing();
    ImGui::BeginChild("##journal", v(0, std::min(kMaxLog, float(rows.size()) * row_height + 2)), false);
    // Only the rows in view are laid out and drawn.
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

  std::array<char, kFieldBytes> buffer{};
  std::memcpy(buffer.data(), bot_instruction.data(), std::min(bot_instruction.size(), kFieldBytes - 1));
  // Asked again until the field holds it: the toolkit gives it at a later frame.
  if (bot_refocus) ImGui::SetKeyboardFocusHere();
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 70);
  const bool entered = ImGui::InputTextWithHint(kField, texts::kBotHint, buffer.data(), buffer.size(),
                                                ImGuiInputTextFlags_EnterReturnsTrue);
  bot_instruction = buffer.data();
  render::record(render::DrawKind::Text, texts::kBotHint, paint::item_rect(), {}, kLayer, ImGui::IsItemActive());
  const bool focused = ImGui::IsItemActive();
  if (focused) bot_refocus = false;
  ImGui::SameLine();
  const bool send = paint::button(texts::kBotSend, v(0, 0), kLayer) || entered;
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
  render::record(render::DrawKind::Window, kConsoleWindow, window, kConsoleFill, kLayer);
  // A field about to be given the focus again counts as holding it.
  bot_field_focused = focused || bot_refocus;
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
