// What the shell tests do to a shell's window as a person would: a painted
// pass after each change, clicks on what was drawn, keys pressed and
// released. The draw recorder sees every pass.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "platform/event_loop.h"
#include "platform/window.h"
#include "render/draw_recorder.h"
#include "shell/shell.h"
#include "support/software_gl.h"

namespace varnel::shell_test {

// The event loop a window test opens its windows on, drawn with Mesa's
// software OpenGL.
inline void open_loop(std::unique_ptr<platform::EventLoop>& loop) {
  test_support::use_software_gl();
  auto made = platform::create_event_loop();
  ASSERT_TRUE(made) << made.error().one_line();
  loop = std::move(*made);
}

class WindowDriver {
 public:
  virtual ~WindowDriver() = default;

 protected:
  // The shell driven, once it has its window, and the loop its events go to.
  virtual const shell::Shell& driven() const = 0;
  virtual platform::EventLoop& driven_loop() = 0;
  shell::Shell& driven() { return const_cast<shell::Shell&>(std::as_const(*this).driven()); }

  void paint() {
    recorder_.clear();
    driven().paint();
  }
  // A pass after input, and the one the toolkit needs to settle.
  void settle() {
    paint();
    paint();
  }
  double scale() const { return driven().window->scale_factor(); }
  void send(platform::WindowEventKind event) {
    driven().window_event(driven_loop(), {*driven().window_id, std::move(event)});
  }
  void click_at(float x, float y) {
    send(platform::CursorMoved{x * scale(), y * scale()});
    paint();
    send(platform::MouseInput{platform::MouseButton::Left, true});
    paint();
    send(platform::MouseInput{platform::MouseButton::Left, false});
    // The window may have gone to a stream with the click.
    if (driven().window) settle();
  }
  // A press and its release in one batch before a pass, as a touchpad's tap
  // or a busy machine gives them, with the pointer resting on the point
  // since the last pass; then the passes the shell asks for.
  void quick_click_at(float x, float y) {
    send(platform::CursorMoved{x * scale(), y * scale()});
    settle();
    send(platform::MouseInput{platform::MouseButton::Left, true});
    send(platform::MouseInput{platform::MouseButton::Left, false});
    passes_asked_for();
  }
  // One pass, then each one the shell asks for within a frame's time, as
  // its loop runs them; a few at most, for a shell that animates.
  void passes_asked_for() {
    constexpr int kMostPasses = 8;
    paint();
    for (int i = 0; i < kMostPasses && driven().window && asks_for_a_pass(); ++i) paint();
  }
  bool asks_for_a_pass() const {
    constexpr auto kFrame = std::chrono::milliseconds(16);
    const shell::Shell& shell = driven();
    return shell.repaint || (shell.repaint_at && *shell.repaint_at <= shell.clock->now() + kFrame);
  }
  void click(render::DrawKind kind, std::string_view text) {
    const auto item = recorder_.find(kind, text);
    ASSERT_TRUE(item) << "nothing drawn reads \"" << text << "\"";
    click_at(item->rect.cx(), item->rect.cy());
  }
  void press(std::string_view text) { click(render::DrawKind::Button, text); }
  void key(uint16_t usage) {
    send(platform::KeyboardInput{usage, true, false, ""});
    paint();
    send(platform::KeyboardInput{usage, false, false, ""});
    settle();
  }

  render::DrawRecorder recorder_;
};

}  // namespace varnel::shell_test
