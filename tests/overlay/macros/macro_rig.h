// The overlay rig with what the macro tests share: a data directory of the
// test's own, clicks on the n-th control of a text, typing, and the events
// of the input actions.
#pragma once

#include <imgui.h>

#include <string>
#include <vector>

#include "macros/model.h"
#include "overlay/frame/overlay_rig.h"
#include "support/temp_home.h"

namespace varnel::overlay::test {

class MacroRig : public OverlayRig {
 public:
  MacroRig() : OverlayRig(Prefs{}, 1024, 768) {}
  // The saves are written before the test's folder goes.
  ~MacroRig() { macros::flush_saves(); }
  MacroRig(const MacroRig&) = delete;
  MacroRig& operator=(const MacroRig&) = delete;

  // A click at the centre of the n-th control of that kind and text in
  // drawing order (-1: the last).
  bool click_nth(render::DrawKind kind, const std::string& text, int n = -1) {
    pass(at_);
    pass(at_);
    std::vector<render::Drawn> found;
    for (const auto& d : recorder().drawn())
      if (d.kind == kind && d.text == text) found.push_back(d);
    if (found.empty()) return false;
    const auto& d = n < 0 ? found.back() : found.at(size_t(n));
    at_ = {d.rect.cx(), d.rect.cy()};
    overlay().pointer_present = true;
    overlay().pointer_pos = *at_;
    pass(at_);
    pass(at_, true);
    pass(at_, false);
    pass(at_);
    return true;
  }
  bool click_selectable(const std::string& text, int n = -1) {
    return click_nth(render::DrawKind::Selectable, text, n);
  }
  bool click_button_text(const std::string& text, int n = -1) { return click_nth(render::DrawKind::Button, text, n); }

  // The wheel turned with the pointer at (x, y), one pass.
  void wheel(float x, float y, float turns) {
    at_ = {x, y};
    overlay().pointer_pos = *at_;
    pass(at_);
    {
      platform::GuiContextScope scope(overlay().context());
      ImGui::GetIO().MouseWheel = turns;
    }
    pass(at_);
  }

  // Characters typed into the focused field, one pass.
  void type(const std::u32string& text) {
    {
      platform::GuiContextScope scope(overlay().context());
      for (char32_t c : text) ImGui::GetIO().AddInputCharacter(unsigned(c));
    }
    pass(at_);
  }

  // Every event of the input actions so far, in order, and how many input
  // actions carried them.
  std::vector<input::InputEvent> input_events() const {
    std::vector<input::InputEvent> out;
    for (const auto& a : actions)
      if (const auto* in = a.get_if<Action::Input>()) out.insert(out.end(), in->events.begin(), in->events.end());
    return out;
  }
  size_t input_actions() const {
    return size_t(std::ranges::count_if(actions, [](const Action& a) { return a.is<Action::Input>(); }));
  }

  void open_page() {
    overlay().menu_open = true;
    overlay().page = kMacrosPage;
    overlay().narrow_list = false;
    pass();
    pass();
  }

 private:
  test_support::TempHome home_{"varnel-overlay-macros"};
  std::optional<std::pair<float, float>> at_;
};

}  // namespace varnel::overlay::test
