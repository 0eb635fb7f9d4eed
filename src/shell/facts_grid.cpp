/*
 * Lays out label and value pairs in two passes: the first measures the labels to place the value
 * column, the second draws each row and moves the cursor to its lowest point.
 */
#include "shell/facts_grid.h"

#include <imgui.h>

#include <algorithm>

#include "shell/shell_ui.h"

namespace varnel::shell {

namespace ui = shell_ui;

void facts_grid(const std::vector<FactRow>& rows) {
  constexpr float kLabelSize = 15;
  float label_w = 0;
  for (const FactRow& row : rows) label_w = std::max(label_w, ui::text_size(kLabelSize, row.label).x);
  const float x0 = ImGui::GetCursorScreenPos().x;
  ImGui::BeginGroup();
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) ui::gap(8);
    const float y0 = ImGui::GetCursorScreenPos().y;
    ImGui::PushID(int(i));
    ImGui::BeginGroup();
    ui::label(rows[i].label, kLabelSize, ui::palette::kMuted);
    ImGui::EndGroup();
    float bottom = ImGui::GetItemRectMax().y;
    ImGui::SetCursorScreenPos(ImVec2(x0 + label_w + 16, y0));
    ImGui::BeginGroup();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(6, 4));
    // A row without a value function still shows its label.
    if (rows[i].value) rows[i].value();
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    // The taller side decides: with y0 at 100, a label ending at 118 and a value at 150 give 150,
    // while two ending at 118 give 124.
    bottom = std::max({bottom, ImGui::GetItemRectMax().y, y0 + 24});
    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(x0, bottom));
    // ImGui counts a moved cursor in the group's size only once an item is placed there.
    ImGui::Dummy(ImVec2(0, 0));
  }
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

}  // namespace varnel::shell
