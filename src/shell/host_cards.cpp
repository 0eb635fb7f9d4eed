// The host cards and their chips.
#include "shell/host_cards.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/host_rules.h"
#include "shell/texts.h"
#include "shell/wake_view.h"

namespace varnel::shell {

namespace ui = shell_ui;
namespace pal = shell_ui::palette;

namespace {

constexpr float kOffline = 0.6f;
constexpr float kChipGap = 5;
// The compact card's inner margin and the space between its parts.
constexpr float kCompactMargin = 12;
constexpr float kCompactSpacing = 8;
constexpr float kCompactHeader = 36;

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

// The name over the second line, each on one line up to `right` (screen
// x): a name from outside may hold line breaks, which would otherwise run
// over the chips and the card's button.
void name_block(const server::HostSummary& host, float spacing, float right) {
  const float width = std::max(right - ImGui::GetCursorScreenPos().x, 1.0f);
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, spacing));
  ui::label_cut(host.name, 16, pal::kText, width, true);
  ui::label_cut(second_line(host), 12, pal::kMuted, width);
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

std::string summary_of(const host_profile::HostProfile* profile) {
  return profile == nullptr ? std::string() : host_profile::summary(*profile);
}

void summary_line(const host_profile::HostProfile* profile) {
  const std::string text = summary_of(profile);
  if (!text.empty()) ui::label(text, 11.5f, pal::kMuted);
}

// Where each hardware chip goes over `width` points: each chip after the
// first stays on its row when it ends before the right edge or is the
// row's first. x from the left edge; rows counted from 0.
struct PlacedChip {
  ChipText chip;
  float x = 0;
  int row = 0;
};

std::vector<PlacedChip> chip_layout(const host_profile::HostProfile* profile, float width) {
  std::vector<PlacedChip> out;
  float x = 0;
  int row = 0;
  for (ChipText& chip : hw_chip_texts(profile)) {
    const float w = ui::chip_size(chip.text, chip.kind).x;
    if (!out.empty() && x + w > width && x > 0) {
      ++row;
      x = 0;
    }
    out.push_back({std::move(chip), x, row});
    x += w + kChipGap;
  }
  return out;
}

float chip_row_height() { return ui::chip_size("", ui::ChipKind::Neutral).y; }

// The height the chips take over `width` points.
float chips_height(const host_profile::HostProfile* profile, float width) {
  const std::vector<PlacedChip> chips = chip_layout(profile, width);
  const int rows = chips.empty() ? 0 : chips.back().row + 1;
  return float(rows) * chip_row_height() + float(std::max(rows - 1, 0)) * kChipGap;
}

// The compact card's parts over `width` points of content, top to bottom.
struct CompactParts {
  float chips = 0;
  std::string summary;  // none when empty
  float summary_height = 0;
  float control = 0;

  float height() const {
    return 2 * kCompactMargin + kCompactHeader + kCompactSpacing + chips + kCompactSpacing +
           (summary.empty() ? 0 : summary_height + kCompactSpacing) + control;
  }
};

CompactParts compact_parts(const server::HostSummary& host, const host_profile::HostProfile* profile,
                           const std::optional<CardWake>& wake, float width) {
  CompactParts parts;
  parts.chips = chips_height(profile, width);
  parts.summary = summary_of(profile);
  if (!parts.summary.empty()) parts.summary_height = ui::text_size(11.5f, parts.summary).y;
  // The wake's bar is a framed item; the buttons are 42 points high.
  parts.control = card_state(host, wake.has_value()) == CardState::Waking ? ImGui::GetFrameHeight() : 42;
  return parts;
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
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(kChipGap, kChipGap));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  for (const PlacedChip& placed : chip_layout(profile, right - at.x)) {
    ImGui::SetCursorScreenPos(v(at.x + placed.x, at.y + float(placed.row) * (chip_row_height() + kChipGap)));
    (void)ui::chip(placed.chip.text, placed.chip.kind);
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
    name_block(host, 2, inside.x1);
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

float compact_card_height(const server::HostSummary& host, const host_profile::HostProfile* profile,
                          const std::optional<CardWake>& wake, float width) {
  return compact_parts(host, profile, wake, std::max(width - 2 * kCompactMargin, 1.0f)).height();
}

void host_card_compact(const server::HostSummary& host, const host_profile::HostProfile* profile, float pulse,
                       bool busy, const std::optional<CardWake>& wake, CardAction& action) {
  ImDrawList* list = ImGui::GetWindowDrawList();
  ImGui::PushID(host.id.to_string().c_str());
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float outer = ImGui::GetContentRegionAvail().x;
  // Each part at its place, as the list reckons the card's height before
  // it lays the card out.
  const CompactParts parts = compact_parts(host, profile, wake, std::max(outer - 2 * kCompactMargin, 1.0f));
  const float height = parts.height();
  // The frame's fill goes under the content.
  ImDrawListSplitter layers;
  layers.Split(list, 2);
  layers.SetCurrentChannel(list, 1);
  {
    const float right = start.x + outer - kCompactMargin;
    ContentRight narrowed(right);
    if (!host.online) ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * kOffline);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, v(ImGui::GetStyle().ItemSpacing.x, kCompactSpacing));
    const ImVec2 row(start.x + kCompactMargin, start.y + kCompactMargin);
    ImGui::SetCursorScreenPos(row);
    ImGui::BeginGroup();
    ring_cell(24, kCompactHeader, 18, 30, host.online, pulse);
    ImGui::SameLine();
    name_block(host, 1, right - kCompactHeader - ImGui::GetStyle().ItemSpacing.x);
    ImGui::SetCursorScreenPos(v(right - kCompactHeader, row.y));
    if (ui::icon_button(ui::kCorners, texts::kDetailsHover, kCompactHeader).clicked) action = CardAction::Details;
    float y = row.y + kCompactHeader + kCompactSpacing;
    ImGui::SetCursorScreenPos(v(row.x, y));
    hw_chips(profile, right);
    y += parts.chips + kCompactSpacing;
    if (!parts.summary.empty()) {
      ImGui::SetCursorScreenPos(v(row.x, y));
      ui::label(parts.summary, 11.5f, pal::kMuted);
      y += parts.summary_height + kCompactSpacing;
    }
    ImGui::SetCursorScreenPos(v(row.x, y));
    main_control(host, busy, wake, right - row.x, action);
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    if (!host.online) ImGui::PopStyleVar();
  }
  layers.SetCurrentChannel(list, 0);
  const ui::Rect r{start.x, start.y, start.x + outer, start.y + height};
  ui::fill(list, r, host.online ? pal::kCard : ui::times(pal::kCard, kOffline), 14, "carte-host");
  ui::stroke(list, r, pal::kBorder, 14);
  layers.Merge(list);
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy(v(outer, height));
  ImGui::PopID();
}

}  // namespace varnel::shell
