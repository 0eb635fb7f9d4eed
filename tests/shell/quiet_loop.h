// An event loop for shell tests that need no window: it hands nothing out and
// only records what the shell sets.
#pragma once

#include <memory>

#include "core/error.h"
#include "platform/event_loop.h"
#include "platform/window.h"

namespace varnel::shell_test {

class QuietLoop final : public platform::EventLoop {
 public:
  platform::EventLoopProxy proxy() const override { return {}; }
  core::Result<std::unique_ptr<platform::Window>> create_window(const platform::WindowAttributes&) override {
    return core::fail("pas de fenêtre dans ce test");
  }
  void set_control_flow(platform::ControlFlow flow) override { flow_ = flow; }
  platform::ControlFlow control_flow() const override { return flow_; }
  void exit() override { exiting_ = true; }
  bool exiting() const override { return exiting_; }
  void run(platform::AppHandler&) override {}
  bool run_turn(platform::AppHandler&) override { return !exiting_; }

 private:
  platform::ControlFlow flow_ = platform::ControlFlow::wait();
  bool exiting_ = false;
};

}  // namespace varnel::shell_test
