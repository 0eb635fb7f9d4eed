// The settings view: the account, the device-wide stream preferences with
// their grid of drop-downs, and the application's version.
#include <imgui.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell_ui.h"
#include "shell/stream_grid.h"
#include "shell/texts.h"
#include "shell/views.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;

namespace {

constexpr float kListHeight = 360;
constexpr float kStackedUnder = 520;

ImVec2 v(float x, float y) { return ImVec2(x, y); }

// One labelled drop-down over `options`; the value changes in place.
template <class T>
void choice(std::string_view label, T& value, const std::vector<Option<T>>& options, float width) {
  ImGui::PushID(label.data(), label.data() + label.size());
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 4));
  ui::label(label, 12, pal::kMuted);
  const std::string selected = selected_label(options, value);
  ImGui::SetNextItemWidth(width);
  ImGui::SetNextWindowSizeConstraints(v(0, 0), v(FLT_MAX, kListHeight));
  const std::string id = "##" + std::string(label);
  if (ImGui::BeginCombo(id.c_str(), selected.c_str())) {
    for (size_t i = 0; i < options.size(); ++i) {
      ImGui::PushID(int(i));
      const bool current = options[i].value == value;
      if (ImGui::Selectable(options[i].label.c_str(), current) && !current) value = options[i].value;
      ImGui::PopID();
    }
    ImGui::EndCombo();
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  ImGui::PopID();
}

}  // namespace

void stream_grid(std::string_view salt, host_profile::Choices& choices, bool advanced) {
  const GridDevice device = grid_device();
  normalize_choices(choices);
  const GridOptions options = grid_options(choices, advanced, device);
  const float available = ImGui::GetContentRegionAvail().x;
  const int columns = grid_columns(available);
  const float width = columns == 2 ? (available - 14) * 0.5f : available;
  const std::string id = "reglages-flux" + std::string(salt);
  ImGui::PushID(id.c_str());
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(14, 12));
  auto cell = [&](bool row_ends_in_two) {
    if (columns == 2 && !row_ends_in_two) ImGui::SameLine();
  };
  choice(texts::kResolutionLabel, choices.resolution, options.resolution, width);
  if (advanced) {
    cell(false);
    choice(texts::kScaleLabel, choices.scale, options.scale, width);
    choice(texts::kFpsLabel, choices.fps, options.fps, width);
    cell(false);
    choice(texts::kCodecLabel, choices.codec, options.codec, width);
    choice(texts::kChromaLabel, choices.chroma, options.chroma, width);
    cell(false);
    choice(texts::kDepthLabel, choices.ten_bit, options.ten_bit, width);
    choice(texts::kRateLabel, choices.max_mbps, options.max_mbps, width);
    cell(false);
    choice(texts::kPriorityLabel, choices.priority, options.priority, width);
  }
  ImGui::PopStyleVar();
  ImGui::PopID();
}

void stream_prefs_panel(host_profile::Prefs& prefs) {
  ui::label(texts::kPrefsIntro, 12, pal::kMuted, false, ImGui::GetContentRegionAvail().x);
  ImGui::Dummy(v(0, 6));
  if (ImGui::Selectable(texts::kSimple, !prefs.advanced, 0, ui::text_size(15, texts::kSimple))) prefs.advanced = false;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", texts::kSimpleHover);
  ImGui::SameLine();
  if (ImGui::Selectable(texts::kAdvanced, prefs.advanced, 0, ui::text_size(15, texts::kAdvanced))) prefs.advanced = true;
  ImGui::Dummy(v(0, 6));
  stream_grid("appareil", prefs.choices, prefs.advanced);
  ImGui::Dummy(v(0, 6));
  bool paced = prefs.pacing_on();
  if (ImGui::Checkbox(texts::kPacing, &paced)) prefs.paced = paced;
}

SettingsAnswer settings_view(Shell& shell) {
  SettingsAnswer answer;
  const bool stacked = ImGui::GetContentRegionAvail().x < kStackedUnder;
  ui::panel(shell.account ? texts::kAccountPanel : texts::kServerPanel, [&] {
    if (!shell.account) {
      ui::label(texts::kNoServerExplained, 13, pal::kMuted, false, ImGui::GetContentRegionAvail().x);
    } else {
      const std::string device = shell.account->device_id.to_string().substr(0, 8);
      for (const auto& [label, value] : {std::pair<std::string_view, std::string_view>{texts::kUserRow, shell.account->username},
                                         {texts::kServerRow, shell.account->server},
                                         {texts::kDeviceRow, device}}) {
        ui::label(label, 13, pal::kMuted);
        ImGui::SameLine(120);
        ui::label(value, 13, label == texts::kDeviceRow ? pal::kMuted : pal::kText);
      }
    }
    ImGui::Dummy(v(0, 6));
    const std::string_view change = shell.account ? texts::kMenuSwitch : texts::kSetUpServer;
    if (ui::button(ui::ButtonStyle::Secondary, ui::kSwap, change, stacked).clicked) answer.change_server = true;
    if (shell.account) {
      if (!stacked) ImGui::SameLine();
      if (ui::button(ui::ButtonStyle::Secondary, ui::kSignOut, texts::kMenuSignOut, stacked).clicked) {
        answer.sign_out = true;
      }
    }
  });
  ui::panel(texts::kStreamPanel, [&] { stream_prefs_panel(shell.prefs); });
  ui::panel(texts::kApplicationPanel, [&] {
    ui::label(texts::kVersionRow, 13, pal::kMuted);
    ImGui::SameLine(120);
    ui::label(texts::kVersion, 13, pal::kText);
  });
  return answer;
}

}  // namespace varnel::shell
