// One GUI pass whose only window draws more vertices than the toolkit's
// 16-bit indices reach (65,536): a context that does not let its lists
// pass that count stops the program in it. The last shape, a square over
// (10, 10) to (20, 20) in `last`, lies past that count.
#pragma once

#include <imgui.h>

namespace varnel::test_support {

inline constexpr int kSixteenBitVertices = 1 << 16;

// Runs the pass in the current context, over a display of `width` by
// `height` points; its draw data stays until the context's next pass.
inline const ImDrawData& draw_past_sixteen_bit_indices(float width, float height, ImU32 last) {
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(width, height);
  io.DeltaTime = 1.0f / 60;
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width, height));
  ImGui::Begin("##grande-liste", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
  ImDrawList* list = ImGui::GetWindowDrawList();
  // Four vertices each, drawn without colour where nothing else is.
  for (int i = 0; i < kSixteenBitVertices / 4 + 1000; ++i) {
    list->AddRectFilled(ImVec2(width - 2, height - 2), ImVec2(width - 1, height - 1), IM_COL32(0, 0, 0, 1));
  }
  list->AddRectFilled(ImVec2(10, 10), ImVec2(20, 20), last);
  ImGui::End();
  ImGui::Render();
  return *ImGui::GetDrawData();
}

}  // namespace varnel::test_support
