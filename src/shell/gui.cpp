/*
 * Creates ImGui contexts for the shell and gives them its look. new_ctx makes a fresh context
 * current through a GuiScope, loads the fonts, builds their atlas and applies the theme. Each
 * context keeps its owner's address in UserData, so ask_repaint can reach the owner from widget
 * code that holds no reference to it. Code that switches the current context puts the previous one
 * back, even when that was none.
 */
#include "shell/gui.h"

#include <imgui.h>

#include "overlay/fonts.h"
#include "platform/gui_context.h"

namespace varnel::shell {

const Theme& theme() {
  static const Theme value;
  return value;
}

namespace {

// ImGui blends with straight alpha, so premultiplied channels are divided by alpha: selection_fill
// {14, 64, 89, 89} becomes about (0.16, 0.72, 1.0, 0.35).
ImVec4 im(Rgba colour) {
  const StraightColour c = straight(colour);
  return ImVec4(c.r, c.g, c.b, c.a);
}

void apply_theme(ImGuiStyle& style, const Theme& t) {
  // Has to come first: it writes the whole colour table and would undo the theme's entries below.
  ImGui::StyleColorsDark(&style);
  ImVec4* colours = style.Colors;
  colours[ImGuiCol_Text] = im(t.text);
  colours[ImGuiCol_FrameBg] = im(t.field_fill);
  colours[ImGuiCol_FrameBgHovered] = im(t.widget_fill);
  colours[ImGuiCol_FrameBgActive] = im(t.widget_fill);
  colours[ImGuiCol_Button] = im(t.widget_fill);
  colours[ImGuiCol_ButtonHovered] = im(t.widget_fill);
  colours[ImGuiCol_ButtonActive] = im(t.widget_fill);
  colours[ImGuiCol_Border] = im(t.widget_stroke);
  colours[ImGuiCol_TextSelectedBg] = im(t.selection_fill);
  colours[ImGuiCol_NavHighlight] = im(t.selection_stroke);
  colours[ImGuiCol_WindowBg] = im(t.window_fill);
  colours[ImGuiCol_PopupBg] = im(t.window_fill);
  colours[ImGuiCol_ChildBg] = im(t.panel_fill);
  colours[ImGuiCol_MenuBarBg] = im(t.panel_fill);
  colours[ImGuiCol_TableRowBgAlt] = im(t.faint_background);
  style.FrameBorderSize = t.stroke_width;
  style.WindowBorderSize = t.stroke_width;
  style.PopupBorderSize = t.stroke_width;
  style.FrameRounding = t.widget_rounding;
  style.GrabRounding = t.widget_rounding;
  style.TabRounding = t.widget_rounding;
  style.WindowRounding = t.window_rounding;
  style.ChildRounding = t.window_rounding;
  style.PopupRounding = t.menu_rounding;
  style.ItemSpacing = ImVec2(t.item_spacing_x, t.item_spacing_y);
  style.FramePadding = ImVec2(t.button_padding_x, t.button_padding_y);
  // A disabled widget only stops taking input: its own colours say it.
  style.DisabledAlpha = 1.0f;
}

}  // namespace

GuiContext::GuiContext() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  context_ = ImGui::CreateContext();
  // The widgets reach the context's repaint request through the toolkit.
  ImGui::SetCurrentContext(context_);
  // The address stays valid because a GuiContext can be neither copied nor moved.
  ImGui::GetIO().UserData = this;
  ImGui::SetCurrentContext(previous);
}

GuiContext::~GuiContext() {
  ImGuiContext* previous = ImGui::GetCurrentContext();
  ImGui::DestroyContext(context_);
  // Destroying the current context leaves none current; any other stays.
  if (previous != context_) ImGui::SetCurrentContext(previous);
}

GuiContext* running_gui() {
  // GetIO needs a current context, so this test must precede it. A context whose UserData was
  // never set also yields null.
  if (ImGui::GetCurrentContext() == nullptr) return nullptr;
  return static_cast<GuiContext*>(ImGui::GetIO().UserData);
}

void ask_repaint(std::chrono::nanoseconds delay) {
  // The shortest delay wins: requests for 500 ms, 16 ms and 1 s leave 16 ms.
  if (GuiContext* gui = running_gui()) gui->request_repaint_after(delay);
}

GuiScope::GuiScope(const GuiContext& context) : previous_(ImGui::GetCurrentContext()) {
  ImGui::SetCurrentContext(context.get());
}

// Nested scopes unwind in reverse order, so the previous context must outlive this scope.
GuiScope::~GuiScope() { ImGui::SetCurrentContext(previous_); }

std::shared_ptr<GuiContext> new_ctx(float pixels_per_point) {
  auto context = std::make_shared<GuiContext>();
  GuiScope scope(*context);
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  platform::draws_large_lists(io);
  overlay::fonts(pixels_per_point);
  // Built now, so that the first pass has the atlas the presenter is given.
  unsigned char* pixels = nullptr;
  int width = 0;
  int height = 0;
  // Called for its side effect of building the atlas, so the fonts must already be added; the
  // pixels stay owned by the atlas.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
  io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(kFontTexture)));
  apply_theme(ImGui::GetStyle(), theme());
  return context;
}

}  // namespace varnel::shell
