// An overlay driven as the stream drives it, without a window: pointer
// states put into its GUI context pass by pass, a clock the test moves, and
// a draw recorder that tells where each control landed.
#pragma once

#include <imgui.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "overlay/overlay.h"
#include "core/time_source.h"
#include "platform/gui_context.h"
#include "render/draw_recorder.h"

namespace varnel::overlay::test {

using namespace std::chrono_literals;

class OverlayRig {
 public:
  explicit OverlayRig(Prefs prefs = {}, float width = 1024, float height = 768) {
    auto [tx, rx] = core::channel<macros::FileList>();
    lists_.emplace(std::move(tx));
    auto built = Overlay::create(prefs, 1.0f, std::move(rx));
    EXPECT_TRUE(built) << built.error().one_line();
    overlay_.emplace(std::move(*built));
    figures.width_pt = width;
    figures.height_pt = height;
  }

  Overlay& overlay() { return *overlay_; }
  render::DrawRecorder& recorder() { return recorder_; }

  // One pass with the pointer at (x, y) (none: away) and the left button as
  // given; the recorder holds only this pass.
  RunOutput pass(std::optional<std::pair<float, float>> at = std::nullopt, bool down = false,
                 std::chrono::milliseconds step = 16ms) {
    clock.advance(step);
    {
      platform::GuiContextScope scope(overlay_->context());
      ImGuiIO& io = ImGui::GetIO();
      io.MousePos = at ? ImVec2(at->first, at->second) : ImVec2(-FLT_MAX, -FLT_MAX);
      io.MouseDown[0] = down;
      io.KeysDown[41] = escape;
    }
    recorder_.clear();
    auto out = overlay_->run(figures, clock.now(), clock.wall_now());
    for (auto& a : out.actions) actions.push_back(std::move(a));
    return out;
  }

  // Passes until the handle bar is out (the pointer in its zone).
  void bring_bar_out() {
    const std::pair<float, float> zone{10, figures.height_pt / 2 + 100};
    overlay_->pointer_present = true;
    overlay_->pointer_pos = zone;
    for (int i = 0; i < 30 && overlay_->handle_shown < 1; ++i) pass(zone);
  }

  // A click at the centre of the control recorded with `text`, as the
  // stream gives it: the press arms the bar as it is at that moment.
  bool click(render::DrawKind kind, const std::string& text) {
    // Two passes: a window that just appeared is measured in its first.
    pass(last_pointer_);
    pass(last_pointer_);
    const auto found = recorder_.find(kind, text);
    if (!found) return false;
    const std::pair<float, float> at{found->rect.cx(), found->rect.cy()};
    last_pointer_ = at;
    overlay_->pointer_present = true;
    overlay_->pointer_pos = at;
    pass(at);
    overlay_->bar_armed = overlay_->handle_shown > 0.9f;
    pass(at, true);
    pass(at, false);
    pass(at);
    return true;
  }
  bool click_button(const std::string& text) { return click(render::DrawKind::Button, text); }

  // A list as the synchronisation sends it.
  void send_macros(macros::MacroList list) { (void)lists_->send(macros::file_list(std::move(list), macros::next_seq())); }

  Figures figures;
  core::ManualTime clock;
  Actions actions;
  bool escape = false;

 private:
  render::DrawRecorder recorder_;
  std::optional<core::Sender<macros::FileList>> lists_;
  std::optional<Overlay> overlay_;
  std::optional<std::pair<float, float>> last_pointer_;
};

}  // namespace varnel::overlay::test
