// The settings view: the account, the device-wide stream preferences with
// their grid of drop-downs, and the application's version.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "overlay/widgets.h"
#include "platform/screen.h"
#include "shell/facts_grid.h"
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
// Between the grid's cells, and between the rows of the settings' tables.
const ImVec2 kGridGap{14, 12};

ImVec2 v(float x, float y) { return ImVec2(x, y); }

// A table laid out as a grid, for the life of the value: `gap` between its
// cells and nothing around them. The toolkit pads each row by half the gap
// above and below; the grid starts half a gap higher and gives the last
// half back at its end.
class Grid {
 public:
  Grid(const char* id, int columns, ImVec2 gap, ImGuiTableFlags sizing)
      : window_(ImGui::GetCurrentWindow()), gap_(gap), max_before_(window_->DC.CursorMaxPos.y) {
    ImGui::PushStyleVar(ImGuiStyleVar_CellPadding, v(gap.x / 2, gap.y / 2));
    window_->DC.CursorPos.y -= gap.y / 2;
    open_ = ImGui::BeginTable(id, columns, sizing);
    if (!open_) {
      ImGui::PopStyleVar();
      window_->DC.CursorPos.y += gap.y / 2;
    }
  }
  ~Grid() {
    if (!open_) return;
    ImGui::EndTable();
    ImGui::PopStyleVar();
    window_->DC.CursorPos.y -= gap_.y / 2;
    window_->DC.CursorMaxPos.y = std::max(max_before_, window_->DC.CursorMaxPos.y - gap_.y / 2);
  }
  Grid(const Grid&) = delete;
  Grid& operator=(const Grid&) = delete;
  explicit operator bool() const { return open_; }

 private:
  ImGuiWindow* window_;
  ImVec2 gap_;
  float max_before_;
  bool open_ = false;
};

struct Row {
  std::string_view label;
  std::string_view value;
  bool mono = false;
};

// Labels and their values in the grid of the host details' facts: its
// columns are measured before it is drawn, so the first frame is right.
void rows(std::initializer_list<Row> list) {
  std::vector<FactRow> facts;
  for (const Row& row : list) {
    facts.push_back({std::string(row.label), [row] {
                       if (row.mono) {
                         ui::mono_label(row.value, 13, pal::kMuted);
                       } else {
                         ui::label_cut(row.value, 13, pal::kText, ImGui::GetContentRegionAvail().x);
                       }
                     }});
  }
  facts_grid(facts);
}

// One of the stream panel's two modes, selected when `on`.
bool mode(const char* name, bool on) {
  // Its box is its words: the toolkit would pad it by half the spacing.
  const bool clicked = ImGui::Selectable(name, on, ImGuiSelectableFlags_NoPadWithHalfSpacing, ui::text_size(15, name));
  render::record(render::DrawKind::Selectable, name,
                 {ImGui::GetItemRectMin().x, ImGui::GetItemRectMin().y, ImGui::GetItemRectMax().x,
                  ImGui::GetItemRectMax().y},
                 pal::kText, render::DrawLayer::Middle, on);
  return clicked;
}

}  // namespace

// One labelled drop-down over `options`; the value changes in place.
template <class T>
void choice(std::string_view label, T& value, const std::vector<Option<T>>& options, float width) {
  ImGui::PushID(label.data(), label.data() + label.size());
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 4));
  ui::label(label, 12, pal::kMuted);
  const std::string selected = selected_label(options, value);
  ImGui::SetNextWindowSizeConstraints(v(0, 0), v(FLT_MAX, kListHeight));
  const std::string id = "##" + std::string(label);
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ui::input_padding(ImGui::GetStyle().FramePadding));
  const bool open = overlay::widgets::begin_combo(id.c_str(), selected, width);
  ImGui::PopStyleVar();
  if (open) {
    for (size_t i = 0; i < options.size(); ++i) {
      ImGui::PushID(int(i));
      const bool current = options[i].value == value;
      if (overlay::widgets::entry(options[i].label, current) && !current) value = options[i].value;
      ImGui::PopID();
    }
    overlay::widgets::end_combo();
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
  ImGui::PopID();
}

void stream_grid(std::string_view salt, host_profile::Choices& choices, bool advanced) {
  const GridDevice device = grid_device();
  normalize_choices(choices);
  const GridOptions options = grid_options(choices, advanced, device);
  const float available = ImGui::GetContentRegionAvail().x;
  const int columns = grid_columns(available);
  const float width = columns == 2 ? (available - kGridGap.x) * 0.5f : available;
  // The pair ("reglages-flux", salt) names the grid: two grids on one
  // screen keep their drop-downs apart.
  ImGui::PushID("reglages-flux");
  const std::string id(salt);
  if (const Grid grid(id.c_str(), columns, kGridGap, ImGuiTableFlags_SizingStretchSame); grid) {
    // A row ends by itself after its last column.
    auto cell = [&](std::string_view label, auto& value, const auto& list) {
      ImGui::TableNextColumn();
      choice(label, value, list, width);
    };
    cell(texts::kResolutionLabel, choices.resolution, options.resolution);
    if (advanced) {
      cell(texts::kScaleLabel, choices.scale, options.scale);
      cell(texts::kFpsLabel, choices.fps, options.fps);
      cell(texts::kCodecLabel, choices.codec, options.codec);
      cell(texts::kChromaLabel, choices.chroma, options.chroma);
      cell(texts::kDepthLabel, choices.ten_bit, options.ten_bit);
      cell(texts::kRateLabel, choices.max_mbps, options.max_mbps);
      cell(texts::kPriorityLabel, choices.priority, options.priority);
    }
  }
  ImGui::PopID();
}

void stream_prefs_panel(host_profile::Prefs& prefs) {
  ui::label(texts::kPrefsIntro, 12, pal::kMuted, false, ImGui::GetContentRegionAvail().x);
  ui::gap(6);
  if (mode(texts::kSimple, !prefs.advanced)) prefs.advanced = false;
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", texts::kSimpleHover);
  ImGui::SameLine();
  if (mode(texts::kAdvanced, prefs.advanced)) prefs.advanced = true;
  ui::gap(6);
  stream_grid("appareil", prefs.choices, prefs.advanced);
  ui::gap(6);
  bool paced = prefs.pacing_on();
  // The rate the screen really runs at; none where it cannot be read.
  const std::optional<platform::ScreenReading> screen = platform::read_main_screen();
  const std::string pacing =
      screen ? fmt::format(fmt::runtime(texts::kPacingAt), screen->max_fps) : std::string(texts::kPacing);
  if (overlay::widgets::checkbox(pacing.c_str(), &paced)) prefs.paced = paced;
}

SettingsAnswer settings_view(Shell& shell) {
  SettingsAnswer answer;
  ui::panel(shell.account ? texts::kAccountPanel : texts::kServerPanel, [&] {
    const float width = ImGui::GetContentRegionAvail().x;
    if (!shell.account) {
      ui::label(texts::kNoServerExplained, 13, pal::kMuted, false, width);
    } else {
      // The device id's first group: enough to tell this device's entry
      // apart on the server.
      const std::string device = shell.account->device_id.to_string().substr(0, 8);
      rows({{texts::kUserRow, shell.account->username},
                      {texts::kServerRow, shell.account->server},
                      {texts::kDeviceRow, device, true}});
    }
    ui::gap(6);
    const bool stacked = width < kStackedUnder;
    const std::string_view change = shell.account ? texts::kMenuSwitch : texts::kSetUpServer;
    if (ui::button(ui::ButtonStyle::Secondary, ui::kSwap, change, stacked, true, width).clicked) {
      answer.change_server = true;
    }
    if (shell.account) {
      if (!stacked) ImGui::SameLine();
      if (ui::button(ui::ButtonStyle::Secondary, ui::kSignOut, texts::kMenuSignOut, stacked, true, width).clicked) {
        answer.sign_out = true;
      }
    }
  });
  ui::panel(texts::kStreamPanel, [&] { stream_prefs_panel(shell.prefs); });
  ui::panel(texts::kApplicationPanel, [&] { rows({{texts::kVersionRow, texts::kVersion}}); });
  return answer;
}

}  // namespace varnel::shell
