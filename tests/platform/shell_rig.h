// A real event loop for the window-shell tests (SDL's offscreen video with
// Mesa's software OpenGL unless the environment chose otherwise), a handler
// that writes down every event in words, and a watchdog so that a loop that
// fails to wake makes a test fail instead of hang.
#pragma once

#include <SDL.h>
#include <dlfcn.h>
#include <gmock/gmock.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "platform/event_loop.h"
#include "platform/linux/sdl_event_loop.h"
#include "support/software_gl.h"

namespace varnel::platform::testing {

inline std::string describe(const WindowEventKind& kind) {
  struct Namer {
    std::string operator()(const Resized& e) const { return fmt::format("Resized {}x{}", e.size.width, e.size.height); }
    std::string operator()(const CloseRequested&) const { return "CloseRequested"; }
    std::string operator()(const Focused& e) const { return fmt::format("Focused({})", e.focused); }
    std::string operator()(const ModifiersChanged& e) const {
      std::string keys;
      for (auto [held, name] : {std::pair{e.state.shift, "shift"}, {e.state.ctrl, "ctrl"}, {e.state.alt, "alt"},
                                {e.state.super, "super"}}) {
        if (held) keys += keys.empty() ? name : std::string("+") + name;
      }
      return "ModifiersChanged(" + keys + ")";
    }
    std::string operator()(const Occluded& e) const { return fmt::format("Occluded({})", e.hidden); }
    std::string operator()(const RedrawRequested&) const { return "RedrawRequested"; }
    std::string operator()(const ScaleFactorChanged& e) const { return fmt::format("ScaleFactorChanged({})", e.scale); }
    std::string operator()(const KeyboardInput& e) const {
      const std::string usage = e.usage ? fmt::format("{:#04x}", *e.usage) : "-";
      return fmt::format("Key({} {}{}{})", usage, e.pressed ? "down" : "up", e.repeat ? " repeat" : "",
                         e.text.empty() ? "" : " \"" + e.text + "\"");
    }
    std::string operator()(const CursorMoved& e) const { return fmt::format("CursorMoved({}, {})", e.x, e.y); }
    std::string operator()(const CursorLeft&) const { return "CursorLeft"; }
    std::string operator()(const MouseWheel& e) const {
      return fmt::format("MouseWheel({} {}, {})", e.unit == MouseWheel::Unit::Line ? "lines" : "pixels", e.x, e.y);
    }
    std::string operator()(const MouseInput& e) const {
      static constexpr const char* kNames[] = {"left", "right", "middle", "back", "forward", "other"};
      return fmt::format("Mouse({} {})", kNames[size_t(e.button)], e.pressed ? "down" : "up");
    }
    std::string operator()(const Touch& e) const {
      static constexpr const char* kPhases[] = {"started", "moved", "ended", "cancelled"};
      return fmt::format("Touch({} {} at {}, {})", e.id, kPhases[size_t(e.phase)], e.x, e.y);
    }
  };
  return std::visit(Namer{}, kind);
}

// One event in words: "Wake", "window 2: Resized 64x48", "raw 0x400".
inline std::string describe(const Event& event) {
  struct Namer {
    std::string operator()(const Resumed&) const { return "Resumed"; }
    std::string operator()(const Suspended&) const { return "Suspended"; }
    std::string operator()(const Wake&) const { return "Wake"; }
    std::string operator()(const Quit&) const { return "Quit"; }
    std::string operator()(const WindowEvent& e) const {
      return fmt::format("window {}: {}", e.window, describe(e.event));
    }
    std::string operator()(const RawEvent& e) const { return fmt::format("raw {:#x}", sdl::sdl_event(e).type); }
  };
  return std::visit(Namer{}, event);
}

inline std::string window_said(WindowId id, const WindowEventKind& kind) {
  return describe(Event{WindowEvent{id, kind}});
}

inline std::string raw_said(uint32_t sdl_type) { return fmt::format("raw {:#x}", sdl_type); }

// Writes down what the loop hands it; tests add their own reactions.
class Recorder : public AppHandler {
 public:
  void event(EventLoop& loop, const Event& event) override {
    events.push_back(event);
    said.push_back(describe(event));
    if (on_event) on_event(loop, event);
  }
  void about_to_wait(EventLoop& loop) override {
    ++turns_ended;
    if (on_about_to_wait) on_about_to_wait(loop);
  }

  // What was said since the last call, and forgotten.
  std::vector<std::string> take() {
    std::vector<std::string> out = std::move(said);
    said.clear();
    events.clear();
    return out;
  }

  std::vector<Event> events;
  std::vector<std::string> said;
  int turns_ended = 0;
  std::function<void(EventLoop&, const Event&)> on_event;
  std::function<void(EventLoop&)> on_about_to_wait;
};

// Pushes one event of its own after a while unless dismissed first, so that
// a sleeping loop that nothing else wakes still returns.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds after = std::chrono::seconds(10)) {
    thread_ = std::thread([this, after] {
      std::unique_lock lock(mutex_);
      if (wake_.wait_for(lock, after, [this] { return dismissed_; })) return;
      SDL_Event bark{};
      bark.type = type();
      SDL_PushEvent(&bark);
    });
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      dismissed_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // What the bark looks like to the recorder.
  static std::string said() { return raw_said(type()); }

 private:
  static uint32_t type() {
    static const uint32_t registered = SDL_RegisterEvents(1);
    return registered;
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool dismissed_ = false;
  std::thread thread_;
};

class ShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    test_support::use_software_gl();
  }

  void SetUp() override {
    auto made = create_event_loop();
    ASSERT_TRUE(made.has_value()) << made.error().one_line();
    loop = std::move(*made);
  }

  void TearDown() override { loop.reset(); }

  // Runs the first turn (Resumed) and forgets what it said.
  void start() {
    ASSERT_TRUE(loop->run_turn(app));
    app.take();
  }

  // Runs one turn that sleeps until an event comes; what it said.
  std::vector<std::string> turn_waiting() {
    Watchdog watchdog;
    loop->set_control_flow(ControlFlow::wait());
    loop->run_turn(app);
    return app.take();
  }

  // Runs one turn that does not sleep: it takes what is queued already;
  // what it said.
  std::vector<std::string> turn_polling() {
    loop->set_control_flow(ControlFlow::poll());
    loop->run_turn(app);
    return app.take();
  }

  std::unique_ptr<Window> window(const WindowAttributes& attributes) {
    auto made = loop->create_window(attributes);
    EXPECT_TRUE(made.has_value()) << made.error().one_line();
    return made ? std::move(*made) : nullptr;
  }

  static WindowAttributes sized(double width, double height, bool visible = true) {
    WindowAttributes attributes;
    attributes.title = "essai";
    attributes.size = {width, height};
    attributes.visible = visible;
    return attributes;
  }

  std::unique_ptr<EventLoop> loop;
  Recorder app;
};

}  // namespace varnel::platform::testing
