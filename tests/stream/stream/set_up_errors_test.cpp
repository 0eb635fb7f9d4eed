// A stream that cannot start: a ladder that does not parse stops the
// set-up before it starts a thread or touches a profile; a "net" thread the
// system refuses, or a window no GPU presenter can be made for, ends the
// stream at its first resume with the reason, under the shell.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "stream/stream.h"
#include "stream/stream/stream_fixture.h"
#include "session/target.h"
#include "store/host_profile.h"
#include "support/output_capture.h"
#include "support/threads.h"
#include "transport/handshake.h"

namespace varnel::client {
namespace {

// The names of the process's threads now.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty list instead of an
  // exception.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name;
    // A thread may exit between the listing and this read; the open then fails and its name is
    // recorded as an empty string.
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

// A real window that no GPU device can be opened on, and that tells when
// it is released.
class WindowWithoutGpu final : public platform::Window {
 public:
  // Takes over the real window. The flag is held by reference and written in the destructor, so it
  // has to outlive this object.
  WindowWithoutGpu(std::unique_ptr<platform::Window> window, bool& released)
      : window_(std::move(window)), released_(released) {}
  ~WindowWithoutGpu() override { released_ = true; }
  // The one answer that is not forwarded: an empty handle leaves the GPU set-up nothing to open a
  // device on, while the rest behaves like the real window.
  platform::gpu::WindowHandle gpu_handle() const override { return {}; }
  platform::WindowId id() const override { return window_->id(); }
  platform::PixelSize pixel_size() const override { return window_->pixel_size(); }
  platform::PointSize point_size() const override { return window_->point_size(); }
  double scale_factor() const override { return window_->scale_factor(); }
  void request_size(platform::PointSize size) override { window_->request_size(size); }
  void set_title(std::string_view title) override { window_->set_title(title); }
  std::string title() const override { return window_->title(); }
  void set_visible(bool visible) override { window_->set_visible(visible); }
  bool visible() const override { return window_->visible(); }
  bool has_focus() const override { return window_->has_focus(); }
  void focus() override { window_->focus(); }
  core::Status set_fullscreen(bool on) override { return window_->set_fullscreen(on); }
  bool fullscreen() const override { return window_->fullscreen(); }
  void set_text_input(bool on) override { window_->set_text_input(on); }
  bool text_input() const override { return window_->text_input(); }
  core::Status make_current() override { return window_->make_current(); }
  void swap() override { window_->swap(); }

 private:
  std::unique_ptr<platform::Window> window_;
  bool& released_;
};

// Each test gets a running host, builds a target that points at it, and then drives a stream up to
// the point where it fails.
class StreamSetUpErrors : public stream_test::StreamFixture {
 protected:
  StreamSetUpErrors() : StreamFixture("varnel-stream-errors") {}

  void SetUp() override {
    StreamFixture::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so it has to be checked
    // here before the host is started.
    if (HasFatalFailure()) return;
    start_host();
  }

  // The same text serves as the target's key and as the key of the host's profile, which lets a
  // test look at the profile the stream would touch.
  std::string key() const { return transport::handshake::encode_key(host_->host().public_key()); }

  // A failed target is passed on unchanged, and the name is set only on success.
  core::Result<Target> target(shell::StreamOpts opts = session_test::quick_opts()) {
    auto made = direct_target(host_->host().addr().to_string(), key(), opts);
    if (made) made->name = "bureau";
    return made;
  }

  // The stream made from a sound target, embedded as under the shell, not
  // yet resumed.
  void create(std::unique_ptr<platform::Window> hand_over = nullptr) {
    // The fatal checks here leave only create(), so callers test HasFatalFailure() before they use
    // stream_.
    auto made = target();
    ASSERT_TRUE(made) << made.error().one_line();
    auto stream = Stream::create(std::move(*made), loop_->proxy());
    ASSERT_TRUE(stream) << stream.error().one_line();
    stream_ = std::move(*stream);
    stream_->set_embedded(true);
    // The window is handed over before the first resume, since that is where the presenter is
    // attempted.
    if (hand_over) stream_->hand_over(std::move(hand_over));
    // Built from *stream_, so it comes after stream_ has been filled.
    dispatch_ = std::make_unique<stream_test::Dispatch>(*stream_);
  }
};

TEST_F(StreamSetUpErrors, ALadderThatDoesNotParseFailsBeforeAnyThreadOrProfile) {
  (void)host_profile::update(key(), [](host_profile::HostProfile& p) {
    // Marker values: if the set-up updated the profile, the name or the time would no longer match
    // at the end of the test.
    p.name = "ancien nom";
    p.last_used = 42;
  });
  auto opts = session_test::quick_opts();
  // The first rung is well formed and the second is not, so the error has to name the second.
  opts.ladder = "40:2160,beaucoup";
  auto made = target(opts);
  // The target is accepted with the bad ladder; the refusal comes from Stream::create.
  ASSERT_TRUE(made) << made.error().one_line();
  // Taken just before the call, because the fixture's own threads may already be running and must
  // not count against the stream.
  const std::vector<std::string> before = thread_names();

  auto stream = Stream::create(std::move(*made), loop_->proxy());

  ASSERT_FALSE(stream) << "the set-up went on";
  // The chain runs from the outside in: first the option at fault, then the rung that did not
  // parse.
  EXPECT_EQ(stream.error().chain(),
            (std::vector<std::string>{"--ladder invalide", "palier « beaucoup » : Mbit/s:hauteur attendu"}));
  for (const std::string& name : thread_names()) {
    // Names present before the call are skipped, so only names that are new since then are
    // checked.
    if (std::ranges::find(before, name) != before.end()) continue;
    EXPECT_NE(name, "caps444");
    EXPECT_NE(name, "audio-playback");
    EXPECT_NE(name, "decode");
  }
  const auto profile = host_profile::load(key());
  EXPECT_EQ(profile.name, "ancien nom") << "the profile was updated";
  EXPECT_EQ(profile.last_used, 42u) << "the profile was updated";
}

TEST_F(StreamSetUpErrors, ANetworkThreadTheSystemRefusesEndsTheStreamWithItsReason) {
  create();
  ASSERT_FALSE(HasFatalFailure());
  {
    // The block limits the refusal to the first resume; the second one below runs without it.
    test_support::ThreadsRefused refused;
    // Makes sure the refusal took hold, as otherwise the resume would prove nothing.
    ASSERT_TRUE(refused.refused());
    stream_->resumed(*loop_);
  }
  EXPECT_TRUE(stream_->ended());
  ASSERT_TRUE(stream_->end_reason());
  // Only the prefix is compared, because the text after it depends on the error the system gives.
  EXPECT_TRUE(stream_->end_reason()->one_line().starts_with("fil réseau impossible : "))
      << stream_->end_reason()->one_line();
  EXPECT_EQ(stream_->window(), nullptr) << "a window was attached all the same";
  // The starter is spent: a later resume does not start the thread either.
  stream_->resumed(*loop_);
  // Looks through the whole process without an earlier snapshot, so no thread at all may carry
  // this name.
  const auto names = thread_names();
  EXPECT_EQ(std::ranges::find(names, std::string("net")), names.end());
}

TEST_F(StreamSetUpErrors, AWindowWithoutAPresenterEndsTheStreamAndIsReleased) {
  platform::WindowAttributes shell_window;
  shell_window.title = "Varnel";
  shell_window.size = {640, 360};
  // The wrapper needs a real window underneath, because every call except the GPU handle goes
  // through to it.
  auto window = loop_->create_window(shell_window);
  ASSERT_TRUE(window) << window.error().one_line();
  bool released = false;
  create(std::make_unique<WindowWithoutGpu>(std::move(*window), released));
  ASSERT_FALSE(HasFatalFailure());

  // Starts before the turn, since the reason is printed while the turn runs.
  test_support::StderrCapture err;
  ASSERT_TRUE(loop_->run_turn(*dispatch_));  // the first turn resumes

  EXPECT_TRUE(stream_->ended());
  ASSERT_TRUE(stream_->end_reason());
  const std::string reason = stream_->end_reason()->one_line();
  EXPECT_TRUE(reason.starts_with("rendu GPU : ")) << reason;
  // The printed line must carry the same reason the stream reports, with the error prefix in front
  // and a line end after it.
  EXPECT_NE(err.text().find("erreur : " + reason + "\n"), std::string::npos) << err.text();
  EXPECT_EQ(stream_->presenter(), nullptr);
  EXPECT_EQ(stream_->window(), nullptr);
  EXPECT_FALSE(stream_->attached());
  // The stream is a member of the fixture and still alive here, so the flag shows that it let the
  // window go on failing, not on its own destruction.
  EXPECT_TRUE(released) << "the stream kept the window";
}

}  // namespace
}  // namespace varnel::client
