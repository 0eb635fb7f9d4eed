// The GUI toolkit keeps one current context per process; every window and
// the stream's overlay have their own, so each pass makes its own current
// and puts the previous one back, whoever was drawing before.
#pragma once

#include <imgui.h>

namespace varnel::platform {

// The overlay renderer of every back end draws each command from its own
// vertex offset, so one window's list may pass the 65,536 vertices that the
// toolkit's 16-bit indices reach. A context whose lists it draws says so:
// without it the toolkit stops the program at that count.
inline void draws_large_lists(ImGuiIO& io) { io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset; }

// Makes `context` the current GUI context for the life of the scope.
class GuiContextScope {
 public:
  explicit GuiContextScope(ImGuiContext* context) : previous_(ImGui::GetCurrentContext()) {
    ImGui::SetCurrentContext(context);
  }
  GuiContextScope(const GuiContextScope&) = delete;
  GuiContextScope& operator=(const GuiContextScope&) = delete;
  ~GuiContextScope() { ImGui::SetCurrentContext(previous_); }

 private:
  ImGuiContext* previous_;
};

}  // namespace varnel::platform
