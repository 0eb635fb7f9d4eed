// A stream against the test host over loopback in a real window on SDL's
// offscreen video: the loop, a temporary HOME, the host, the stream built
// from a direct target and the handler that hands it the loop's events the
// way the application's dispatch does.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "stream/stream.h"
#include "session/target.h"
#include "session/net_thread/session_fixture.h"
#include "peer/full_host.h"
#include "platform/event_loop.h"
#include "support/software_gl.h"
#include "support/temp_home.h"
#include "transport/handshake.h"

namespace varnel::client::stream_test {

// Hands the loop's events to the stream the way the application's dispatch does.
class Dispatch : public platform::AppHandler {
 public:
  explicit Dispatch(Stream& stream) : stream_(stream) {}
  void event(platform::EventLoop& loop, const platform::Event& event) override {
    if (std::holds_alternative<platform::Resumed>(event)) stream_.resumed(loop);
    if (std::holds_alternative<platform::Wake>(event)) stream_.wake(loop);
    if (const auto* w = std::get_if<platform::WindowEvent>(&event)) stream_.window_event(loop, *w);
  }
  void about_to_wait(platform::EventLoop& loop) override { stream_.about_to_wait(loop); }

 private:
  Stream& stream_;
};

class StreamFixture : public ::testing::Test {
 protected:
  explicit StreamFixture(std::string home_tag) : home_tag_(std::move(home_tag)) {}

  static void SetUpTestSuite() { test_support::use_software_gl(); }

  void SetUp() override {
    home_.emplace(home_tag_);
    ASSERT_TRUE(home_->made());
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    loop_ = std::move(*loop);
  }

  void TearDown() override {
    release_stream();
    if (host_) host_->stop();
    loop_.reset();
    home_.reset();
  }

  // Released streams stop their network thread; it is gone before the next
  // test's host is up (or before the process ends).
  void release_stream() {
    dispatch_.reset();
    std::weak_ptr<Net> net = stream_ ? stream_->net() : nullptr;
    stream_.reset();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!net.expired() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(net.expired()) << "the network thread outlived its stream";
  }

  void start_host(peer::FullHostConfig config = {}) {
    config.cursor = false;
    auto host = peer::FullHost::start(std::move(config));
    ASSERT_TRUE(host) << host.error().one_line();
    host_ = std::move(*host);
  }

  // The stream of the host "bureau", embedded as under the shell and given
  // the first turn, which resumes it; `before_resume` sees it before that,
  // and without `hand_over` it opens a window of its own instead of taking
  // the shell's 640x360 one.
  void start_stream(shell::StreamOpts opts = session_test::quick_opts(), StreamSetup setup = {},
                    const std::function<void(Stream&)>& before_resume = {}, bool hand_over = true) {
    auto target = direct_target(host_->host().addr().to_string(),
                                transport::handshake::encode_key(host_->host().public_key()), opts);
    ASSERT_TRUE(target) << target.error().one_line();
    target->name = "bureau";
    auto stream = Stream::create(std::move(*target), loop_->proxy(), std::move(setup));
    ASSERT_TRUE(stream) << stream.error().one_line();
    stream_ = std::move(*stream);
    stream_->set_embedded(true);
    if (hand_over) {
      platform::WindowAttributes shell_window;
      shell_window.title = "Varnel";
      shell_window.size = {640, 360};
      auto window = loop_->create_window(shell_window);
      ASSERT_TRUE(window) << window.error().one_line();
      stream_->hand_over(std::move(*window));
    }
    if (before_resume) before_resume(*stream_);
    dispatch_ = std::make_unique<Dispatch>(*stream_);
    ASSERT_TRUE(loop_->run_turn(*dispatch_));  // the first turn resumes
    ASSERT_NE(stream_->presenter(), nullptr) << "the window was not attached";
  }

  // Runs loop turns until `done`, the time-out or the loop's exit.
  bool turn_until(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::milliseconds(20'000)) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (done()) return true;
      if (!loop_->run_turn(*dispatch_)) break;
    }
    return done();
  }

  uint32_t presented() const { return stream_->frames().figures().presented; }

  std::string home_tag_;
  std::optional<test_support::TempHome> home_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<peer::FullHost> host_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<Dispatch> dispatch_;
};

}  // namespace varnel::client::stream_test
