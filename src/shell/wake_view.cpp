/*
 * Draws the wake-on-LAN panel and the progress bar of a wake, and works out their texts, chips and
 * fill. For the bar, shown maps a stage to a fill and a text; wake_fraction and wake_label each
 * take one half of that, and wake_bar draws both and records them. For the panel, wake_panel turns
 * the host's announcement into rows through nics_text and the two chip functions. The drawing
 * functions need a current ImGui window.
 */
#include "shell/wake_view.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <string_view>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "shell/texts.h"
#include "shell/facts_grid.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;

namespace {

// What the bar shows of a stage: its fill at the given seconds and its text.
struct StageShown {
  float fraction = 0;
  // Borrowed, not copied: for a failed stage it points into the step's own text, so the step must
  // outlive it.
  std::string_view text;
};

StageShown shown(const wake::WakeStep& step, float seconds) {
  struct Visit {
    float t;
    StageShown operator()(const wake::Sent&) const {
      // Starts at 0.05 and closes in on 0.65: about 0.43 after 30 s and 0.57 after 60 s. A
      // negative time would fall below zero, which the clamp stops.
      return {std::clamp(0.05f + 0.6f * (1.0f - std::exp(-t / 30.0f)), 0.0f, 1.0f), texts::kWakeSent};
    }
    StageShown operator()(const wake::Connected&) const { return {0.85f, texts::kWakeConnected}; }
    StageShown operator()(const wake::Ready&) const { return {1.0f, texts::kWakeReady}; }
    StageShown operator()(const wake::Failed& failed) const { return {0.0f, failed.text}; }
  };
  return std::visit(Visit{seconds}, step);
}

bool in_popup() {
  const ImGuiWindow* window = ImGui::GetCurrentWindow();
  return window != nullptr && (window->Flags & ImGuiWindowFlags_Popup) != 0;
}

}  // namespace

std::string nics_text(const std::vector<std::string>& nics) {
  if (nics.empty()) return texts::kNoNic;
  return fmt::format("{}", fmt::join(nics, ", "));
}

ChipText magic_packet_chip(std::optional<bool> wol) {
  if (!wol) return {texts::kUnknown, ui::ChipKind::Neutral};
  return *wol ? ChipText{texts::kEnabled, ui::ChipKind::Ok} : ChipText{texts::kDisabled, ui::ChipKind::Dim};
}

// The kinds are the reverse of magic_packet_chip: here "disabled" is the Ok state. An unset value
// stays unknown and is not taken for disabled.
ChipText fast_startup_chip(std::optional<bool> fast_startup) {
  if (!fast_startup) return {texts::kUnknown, ui::ChipKind::Neutral};
  return *fast_startup ? ChipText{texts::kFastStartupOn, ui::ChipKind::Dim}
                       : ChipText{texts::kDisabled, ui::ChipKind::Ok};
}

float wake_fraction(const wake::WakeStep& step, float seconds) { return shown(step, seconds).fraction; }

std::string wake_label(const wake::WakeStep& step, float seconds) {
  // fmt writes the float's exact value, so halves go to the even second.
  return fmt::format(fmt::runtime(texts::kWakeBarLabel), shown(step, seconds).text, seconds);
}

void wake_panel(const std::optional<server::WakeStatus>& wake) {
  const float width = ImGui::GetContentRegionAvail().x;
  if (!wake) {
    ui::label(texts::kWakeUnannounced, 15, pal::kMuted, false, width);
    return;
  }
  const ChipText wol = magic_packet_chip(wake->wol);
  const ChipText fast = fast_startup_chip(wake->fast_startup);
  // The row lambdas capture locals by reference, so they must not be kept beyond this call.
  facts_grid({
      {texts::kNicsRow, [&] { ui::label(nics_text(wake->nics), 15, pal::kText); }},
      {texts::kMagicPacketRow, [&] { (void)ui::chip(wol.text, wol.kind); }},
      {texts::kFastStartupRow, [&] { (void)ui::chip(fast.text, fast.kind); }},
  });
  ui::label(texts::kWakeNote, 11.5f, pal::kMuted, false, width);
}

void wake_bar(const wake::WakeStep& step, float seconds, float width) {
  const float fraction = wake_fraction(step, seconds);
  const std::string text = wake_label(step, seconds);
  // Taken before the bar is submitted, because ProgressBar moves the cursor on.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::PushStyleColor(ImGuiCol_PlotHistogram, ImGui::ColorConvertU32ToFloat4(ui::im(pal::kAccent)));
  // An empty overlay: the toolkit would write a percentage; the label is
  // drawn at its own size over the bar.
  ImGui::ProgressBar(fraction, ImVec2(width, 0), "");
  ImGui::PopStyleColor();
  // Refers to the last submitted item, so it must be read before any other widget follows the bar.
  const ImVec2 max = ImGui::GetItemRectMax();
  const ui::Rect bar{pos.x, pos.y, max.x, max.y};
  const ImVec2 ts = ui::text_size(12, text);
  ui::text_at(ImGui::GetWindowDrawList(), ImVec2(bar.cx() - ts.x / 2, bar.cy() - ts.y / 2), 12, pal::kText, text);
  // The toolkit draws the bar itself: the recorder gets its place, label
  // and filled part.
  const render::DrawLayer layer = in_popup() ? render::DrawLayer::Popup : render::DrawLayer::Middle;
  render::record(render::DrawKind::Progress, text, bar, pal::kAccent, layer);
  // The filled part grows from the left edge: a 200-point bar starting at x = 10 with fraction
  // 0.85 is recorded up to x = 180.
  render::record(render::DrawKind::Fill, "avancement", {bar.x0, bar.y0, bar.x0 + bar.width() * fraction, bar.y1},
                 pal::kAccent, layer);
}

}  // namespace varnel::shell
