/*
 * Collects drawn elements in the recorder current on the thread and stamps them with the scopes
 * open at that moment. Each scope remembers the recorder it found when built and undoes its change
 * on that same one, so scopes must close in reverse order and before their recorder is destroyed.
 * Recorders nest likewise: a new one takes over and its destructor brings the previous one back.
 */
#include "render/draw_recorder.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>

namespace varnel::render {
namespace {

thread_local DrawRecorder* g_active = nullptr;

// The toolkit lays a window out unseen in the pass it first appears in (a
// list measures itself there, somewhere else than where it then shows):
// what it holds that pass is drawn nowhere.
bool in_unseen_window() {
  const ImGuiContext* gui = ImGui::GetCurrentContext();
  // Without a toolkit context nothing counts as unseen, so elements are still recorded.
  if (gui == nullptr) return false;
  const ImGuiWindow* window = gui->CurrentWindow;
  return window != nullptr && window->Hidden && !window->IsFallbackWindow;
}

}  // namespace

DrawRecorder::DrawRecorder() : previous_(g_active) { g_active = this; }

DrawRecorder::~DrawRecorder() { g_active = previous_; }

void DrawRecorder::add(Drawn element) {
  if (in_unseen_window()) return;
  // Only raises: under a Popup floor a Middle element becomes Popup, while a Tooltip stays
  // Tooltip.
  if (!floors_.empty()) element.layer = std::max(element.layer, floors_.back());
  // An element that brings its own scroll area keeps its own reach as well.
  if (!element.scroll_area && !scroll_areas_.empty()) {
    element.scroll_area = scroll_areas_.back().first;
    element.scroll_reach = scroll_areas_.back().second;
  }
  if (element.element.empty() && !elements_.empty()) element.element = elements_.back();
  // A count rather than a flag, so closing an inner Message leaves the outer one in force.
  if (messages_ > 0 && element.kind == DrawKind::Text) element.message = true;
  drawn_.push_back(std::move(element));
}

LayerFloor::LayerFloor(DrawLayer layer) : recorder_(g_active) {
  if (recorder_ == nullptr) return;
  // A floor never lowers the one it opens in.
  const DrawLayer under = recorder_->floors_.empty() ? DrawLayer::Background : recorder_->floors_.back();
  // Storing the maximum lets `add` read just the top of the stack.
  recorder_->floors_.push_back(std::max(layer, under));
}

LayerFloor::~LayerFloor() {
  if (recorder_ != nullptr) recorder_->floors_.pop_back();
}

ScrollArea::ScrollArea(RectPt visible, ScrollReach reach) : recorder_(g_active) {
  if (recorder_ != nullptr) recorder_->scroll_areas_.emplace_back(visible, reach);
}

ScrollArea::~ScrollArea() {
  if (recorder_ != nullptr) recorder_->scroll_areas_.pop_back();
}

Element::Element(std::string_view name) : recorder_(g_active) {
  if (recorder_ != nullptr) recorder_->elements_.emplace_back(name);
}

Element::~Element() {
  if (recorder_ != nullptr) recorder_->elements_.pop_back();
}

Message::Message() : recorder_(g_active) {
  if (recorder_ != nullptr) ++recorder_->messages_;
}

Message::~Message() {
  if (recorder_ != nullptr) --recorder_->messages_;
}

std::optional<Drawn> DrawRecorder::find(DrawKind kind, std::string_view text) const {
  // Searches backwards so that the latest of several equal elements wins.
  for (auto it = drawn_.rbegin(); it != drawn_.rend(); ++it)
    if (it->kind == kind && it->text == text) return *it;
  return std::nullopt;
}

std::vector<Drawn> DrawRecorder::all(DrawKind kind) const {
  std::vector<Drawn> out;
  for (const auto& d : drawn_)
    if (d.kind == kind) out.push_back(d);
  return out;
}

DrawRecorder* active_recorder() { return g_active; }

}  // namespace varnel::render
