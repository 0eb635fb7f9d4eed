// One GUI context of a given screen size for the host-details tests: each
// pass draws its content in one window over the whole screen and records
// what it drew.
#pragma once

#include <functional>
#include <memory>

#include <imgui.h>

#include "render/draw_recorder.h"
#include "shell/gui.h"

namespace varnel::shell {

class GuiPass {
 public:
  explicit GuiPass(float width = 1200, float height = 900)
      : ctx_(new_ctx()), scope_(*ctx_), width_(width), height_(height) {
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(width, height);
    io.DeltaTime = 1.0f / 60;
  }

  void pass(const std::function<void()>& content) {
    recorder.clear();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(width_, height_));
    ImGui::Begin("essai", nullptr, ImGuiWindowFlags_NoDecoration);
    content();
    ImGui::End();
    ImGui::Render();
  }

  // Pointer down then up on a point, with the passes the toolkit needs.
  void click(float x, float y, const std::function<void()>& content) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = ImVec2(x, y);
    pass(content);
    io.MouseDown[0] = true;
    pass(content);
    io.MouseDown[0] = false;
    pass(content);
  }

  render::DrawRecorder recorder;

 private:
  std::shared_ptr<GuiContext> ctx_;
  GuiScope scope_;
  float width_;
  float height_;
};

}  // namespace varnel::shell
