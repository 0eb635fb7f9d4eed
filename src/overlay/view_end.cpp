#include "overlay/view_end.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace varnel::overlay {
namespace {

// Where the last item stood from the view's top, the view not scrolled;
// below 0: not measured, or scrolled.
constexpr float kUnknown = -1.0f;

}  // namespace

float view_height(const char* id, float room) {
  const float top = ImGui::GetStateStorage()->GetFloat(ImGui::GetID(id), kUnknown);
  if (top > room - kSliver && top < room) return std::max(top, 1.0f);
  return room;
}

bool note_view_end(float top) {
  ImGuiWindow* view = ImGui::GetCurrentWindow();
  if (view->ParentWindow == nullptr) return false;
  const float at = view->Scroll.y == 0 ? top - view->Pos.y : kUnknown;
  ImGuiStorage& storage = view->ParentWindow->StateStorage;
  if (storage.GetFloat(view->ChildId, kUnknown) == at) return false;
  storage.SetFloat(view->ChildId, at);
  return true;
}

}  // namespace varnel::overlay
