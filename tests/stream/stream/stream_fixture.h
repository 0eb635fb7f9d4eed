// A stream against the test host over loopback in a real window on SDL's
// offscreen video: the loop, a temporary HOME, the host, the stream built
// from a direct target and the handler that hands it the loop's events the
// way the application's dispatch does.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "stream/stream.h"
#include "session/target.h"
#include "macros/model.h"
#include "session/net_thread/session_fixture.h"
#include "peer/full_host.h"
#include "peer/reliable_host.h"
#include "platform/event_loop.h"
#include "platform/linux/gl_device.h"
#include "stream/gamepad/fake_controllers.h"
#include "stream/stream/recording_cursor.h"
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
    inbox_.reset();
    if (host_) host_->stop();
    loop_.reset();
    // No macro save of this test reaches the next one's folder.
    overlay::macros::flush_saves();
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

  // What a test changes in `start_with`, which starts the host and the
  // stream as most tests want them: the host's input recorded in `inbox_`,
  // every event let through, the first picture shown, the window focused.
  struct Start {
    peer::FullHostConfig host = {};
    shell::StreamOpts opts = session_test::quick_opts();
    // A bot's recipe, written to the temporary HOME for the stream to run.
    std::optional<std::string> bot = std::nullopt;
    bool pads = false;  // the stream's controllers are those of `pads_`
    std::shared_ptr<CursorCalls> cursor = nullptr;  // the window's cursor records into it
    std::function<void()> before = {};  // once the host is up, before the stream
    std::function<void(StreamSetup&)> set_up = {};  // sees the stream's set-up last
    std::function<void(Stream&)> before_resume = {};
    bool hand_over = true;
    bool inbox = true;
    // Every event must reach the host: a busy machine that keeps the
    // network thread asleep for half a second must not make it give one up.
    bool patient = true;
    bool until_picture = true;  // until the host configured the stream and a picture was shown
    bool overlay = false;  // the stream has its overlay
    bool keep_frames = false;  // the window's frames are read back
    bool focused = true;
  };

  void start_with(Start start) {
    start_host(std::move(start.host));
    ASSERT_FALSE(HasFatalFailure());
    if (start.before) start.before();
    ASSERT_FALSE(HasFatalFailure());
    if (start.inbox) inbox_ = peer::ReliableHost::attach(host_->host());
    if (start.bot) {
      const auto recipe = home_->path() / "recette.lua";
      std::ofstream(recipe) << *start.bot;
      start.opts.bot = recipe;
    }
    StreamSetup setup;
    if (start.pads)
      setup.controllers = [rig = pads_]() -> core::Result<std::unique_ptr<platform::ControllerSource>> {
        return rig.source();
      };
    if (start.cursor)
      setup.cursor = [calls = start.cursor]() -> std::unique_ptr<platform::Cursor> {
        return std::make_unique<RecordingCursor>(calls);
      };
    if (start.patient) setup.limits = session_test::patient_limits();
    if (start.set_up) start.set_up(setup);
    start_stream(start.opts, std::move(setup), start.before_resume, start.hand_over);
    ASSERT_FALSE(HasFatalFailure());
    if (start.until_picture) {
      ASSERT_TRUE(turn_until([&] { return stream_->frames().config() && presented() >= 1; }))
          << "no picture; ended " << stream_->ended();
    }
    if (start.overlay) {
      ASSERT_NE(stream_->overlay(), nullptr);
    }
    if (start.keep_frames) {
      auto* gl = dynamic_cast<platform::gl::GlDevice*>(&stream_->presenter()->device());
      ASSERT_NE(gl, nullptr);
      gl->keep_frames(true);
    }
    if (start.focused) send(platform::Focused{true});
  }

  void send(platform::WindowEventKind event) {
    stream_->window_event(*loop_, {stream_->window()->id(), std::move(event)});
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

  // Turns until every input state the window gave has had its pass, so
  // that what the input does is done, however few turns a busy machine
  // runs; then a few more, for anything that should not happen to show.
  void settle() {
    EXPECT_TRUE(turn_until([&] { return !stream_->gui_input() || !stream_->gui_input()->pending(); }))
        << "input still waits for a pass";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150);
    (void)turn_until([&] { return std::chrono::steady_clock::now() >= until; });
  }

  uint32_t presented() const { return stream_->frames().figures().presented; }

  std::string home_tag_;
  std::optional<test_support::TempHome> home_;
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<peer::FullHost> host_;
  std::unique_ptr<Stream> stream_;
  std::unique_ptr<Dispatch> dispatch_;
  std::unique_ptr<peer::ReliableHost> inbox_;
  gamepad::testing::Rig pads_;
};

}  // namespace varnel::client::stream_test
