// The host cards and their chips.
#include "shell/host_cards.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>

#include <fmt/format.h>

#include "shell/host_rules.h"
#include "shell/texts.h"
#include "shell/wake_view.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;

namespace {

constexpr float kOffline = 0.6f;

ImVec2 v(float x, float y) { return ImVec2(x, y); }

std::string second_line(const server::HostSummary& host) {
  return fmt::format(texts::kOwnerLine, host.owner, host.online ? texts::kOnlineWord : texts::kOfflineWord);
}

// The card's main control at `width`: the state table's button, or the
// wake's bar.
void main_control(const server::HostSummary& host, bool busy, const std::optional<CardWake>& wake, float width,
                  CardAction& action) {
  switch (card_state(host, wake.has_value())) {
    case CardState::Online:
      if (ui::button(ui::ButtonStyle::Primary, ui::kBolt, texts::kQuickConnect, true, !busy, width).clicked) {
        action = CardAction::Connect;
      }
      break;
    case CardState::Waking:
      wake_bar(wake->step, wake->seconds, width);
      break;
    case CardState::Wakeable:
      if (ui::button(ui::ButtonStyle::Primary, ui::kBolt, texts::kWakeHost, true, !busy, width).clicked) {
        action = CardAction::Wake;
      }
      break;
    case CardState::Offline:
      (void)ui::button(ui::ButtonStyle::Primary, ui::kBolt, texts::kOfflineButton, true, false, width);
      break;
  }
}

// The ring mark centred in a cell of that size laid out as an item.
void ring_cell(float cell_w, float cell_h, float ring_w, float ring_h, bool lit, float pulse) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(v(cell_w, cell_h));
  ui::varnel(ImGui::GetWindowDrawList(), pal::kAccent, lit, v(at.x + cell_w / 2, at.y + cell_h / 2), ring_w, ring_h,
             pulse);
}

void name_block(const server::HostSummary& host, float spacing) {
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, spacing));
  ui::label(host.name, 16, pal::kText, true);
  ui::label(second_line(host), 12, pal::kMuted);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void summary_line(const host_profile::HostProfile* profile) {
  if (profile == nullptr) return;
  const std::string text = host_profile::summary(*profile);
  if (!text.empty()) ui::label(text, 11.5f, pal::kMuted);
}

// Narrows the window's content region to `right` for the time it lives.
class ContentRight {
 public:
  explicit ContentRight(float right)
      : window_(ImGui::GetCurrentWindow()), work_(window_->WorkRect.Max.x), content_(window_->ContentRegionRect.Max.x) {
    window_->WorkRect.Max.x = right;
    window_->ContentRegionRect.Max.x = right;
  }
  ~ContentRight() {
    window_->WorkRect.Max.x = work_;
    window_->ContentRegionRect.Max.x = content_;
  }
  ContentRight(const ContentRight&) = delete;
  ContentRight& operator=(const ContentRight&) = delete;

 private:
  ImGuiWindow* window_;
  float work_;
  float content_;
};

}  // namespace

void run_chip(std::string_view run_as) {
  if (auto chip = run_chip_text(run_as)) (void)ui::chip(chip->text, chip->kind);
}

void hw_chips(const host_profile::HostProfile* profile, float right) {
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(5, 5));
  const float left = ImGui::GetCursorScreenPos().x;
  bool first = true;
  for (const ChipText& chip : hw_chip_texts(profile)) {
    const std::string shown = chip.kind == ui::ChipKind::Ok ? fmt::format("✓ {}", chip.text) : chip.text;
    const float width = ui::text_size(12, shown).x + 18;
    if (!first) {
      ImGui::SameLine(0, 5);
      // Wraps when the chip would pass the row's right edge.
      if (ImGui::GetCursorScreenPos().x + width > right && ImGui::GetCursorScreenPos().x > left) ImGui::NewLine();
    }
    (void)ui::chip(chip.text, chip.kind);
    first = false;
  }
  ImGui::PopStyleVar();
}

void host_card(ui::Rect cell, const server::HostSummary& host, const host_profile::HostProfile* profile, float pulse,
               bool busy, const std::optional<CardWake>& wake, CardAction& action) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::PushID(host.id.to_string().c_str());
  // The body reacts to the pointer but is not a button.
  const bool hovered =
      ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem) &&
      ImGui::IsMouseHoveringRect(v(cell.x0, cell.y0), v(cell.x1, cell.y1));
  ui::fill(list, cell, host.online ? pal::kCard : ui::times(pal::kCard, kOffline), 14, "carte-host");
  ui::stroke(list, cell, hovered && host.online ? ui::times(pal::kAccent, 0.45f) : pal::kBorder, 14);

  const ui::Rect inside{cell.x0 + 16, cell.y0 + 16, cell.x1 - 16, cell.y1 - 16};
  {
    ContentRight narrowed(inside.x1);
    ImGui::PushClipRect(v(inside.x0 - 2, inside.y0 - 2), v(inside.x1 + 2, inside.y1 + 2), true);
    if (!host.online) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * kOffline);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 8));
    ImGui::SetCursorScreenPos(v(inside.x0, inside.y0));
    ImGui::BeginGroup();
    ring_cell(28, 42, 22, 36, host.online, pulse);
    ImGui::SameLine();
    name_block(host, 2);
    hw_chips(profile, inside.x1);
    summary_line(profile);
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    if (!host.online) ImGui::PopStyleVar();
    ImGui::PopClipRect();
  }

  // The bottom bar at its fixed place, over whatever content reaches it,
  // at full opacity.
  ImGui::SetCursorScreenPos(v(inside.x0, inside.y1 - 42));
  main_control(host, busy, wake, inside.width() - 50, action);
  ImGui::SameLine(0, 8);
  if (ui::icon_button(ui::kCorners, texts::kDetailsHover, 42).clicked) action = CardAction::Details;
  ImGui::PopID();
}

void host_card_compact(const server::HostSummary& host, const host_profile::HostProfile* profile, float pulse,
                       bool busy, const std::optional<CardWake>& wake, CardAction& action) {
  constexpr float kMargin = 12;
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::PushID(host.id.to_string().c_str());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer = ImGui::GetContentRegionAvail().x;
  // The frame's fill goes under the content, whose height it waits for.
  ImDrawListSplitter layers;
  layers.Split(list, 2);
  layers.SetCurrentChannel(list, 1);
  float bottom = 0;
  {
    const float right = start.x + outer - kMargin;
    ContentRight narrowed(right);
    if (!host.online) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * kOffline);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, 8));
    ImGui::SetCursorScreenPos(v(start.x + kMargin, start.y + kMargin));
    ImGui::BeginGroup();
    const ImVec2 row = ImGui::GetCursorScreenPos();
    ring_cell(24, 36, 18, 30, host.online, pulse);
    ImGui::SameLine();
    name_block(host, 1);
    const float row_bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(v(right - 36, row.y));
    if (ui::icon_button(ui::kCorners, texts::kDetailsHover, 36).clicked) action = CardAction::Details;
    ImGui::SetCursorScreenPos(v(row.x, std::max(row_bottom, row.y + 36) + ImGui::GetStyle().ItemSpacing.y));
    hw_chips(profile, right);
    summary_line(profile);
    main_control(host, busy, wake, right - row.x, action);
    ImGui::EndGroup();
    bottom = ImGui::GetItemRectMax().y + kMargin;
    ImGui::PopStyleVar();
    if (!host.online) ImGui::PopStyleVar();
  }
  layers.SetCurrentChannel(list, 0);
  const ui::Rect r{start.x, start.y, start.x + outer, bottom};
  ui::fill(list, r, host.online ? pal::kCard : ui::times(pal::kCard, kOffline), 14, "carte-host");
  ui::stroke(list, r, pal::kBorder, 14);
  layers.Merge(list);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(v(outer, bottom - start.y));
  ImGui::PopID();
}

}  // namespace varnel::shell
