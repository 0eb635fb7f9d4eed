// The GUI toolkit keeps one current context per process; every window and
// the stream's overlay have their own, so each pass makes its own current
// and puts the previous one back, whoever was drawing before.
#pragma once

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <optional>

namespace varnel::platform {

// The overlay renderer of every back end draws each command from its own
// vertex offset, so one window's list may pass the 65,536 vertices that the
// toolkit's 16-bit indices reach. A context whose lists it draws says so:
// without it the toolkit stops the program at that count.
inline void draws_large_lists(ImGuiIO& io) { io.BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset; }

// How long until the caret of the text field being edited in the current
// context shows or hides; none while no field is edited or carets do not
// blink. The toolkit shows the caret while its timer (advanced by each
// pass's time step, set back after each keystroke) is below zero, then for
// 0.8 s of every 1.2 s.
inline std::optional<std::chrono::nanoseconds> caret_blink_wait() {
  const ImGuiContext& g = *ImGui::GetCurrentContext();
  if (!g.IO.ConfigInputTextCursorBlink || g.ActiveId == 0 || g.InputTextState.ID != g.ActiveId) return std::nullopt;
  constexpr float kShown = 0.8f;
  constexpr float kPeriod = 1.2f;
  const float timer = g.InputTextState.CursorAnim;
  float left = kShown - timer;
  if (timer > 0) {
    const float into = std::fmod(timer, kPeriod);
    left = into <= kShown ? kShown - into : kPeriod - into;
  }
  // A little past the change, so that the pass there sees it made.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<float>(left)) +
         std::chrono::milliseconds(1);
}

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
