#include "render/draw_recorder.h"

namespace varnel::render {
namespace {

thread_local DrawRecorder* g_active = nullptr;

}  // namespace

DrawRecorder::DrawRecorder() : previous_(g_active) { g_active = this; }

DrawRecorder::~DrawRecorder() { g_active = previous_; }

std::optional<Drawn> DrawRecorder::find(DrawKind kind, std::string_view text) const {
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
