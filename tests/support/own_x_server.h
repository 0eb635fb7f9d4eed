// An X server of the test's own (Xvfb, without a window manager) for the
// life of the value, with SDL told to draw there instead of off screen:
// what only a real window system shows (focus, a switch to full screen that
// nobody carries out) runs headless too. Make it before the event loop
// (OnOwnXServer does, for a fixture).
//
// Where there is none the test is skipped, except under CI ("CI=true"):
// there a test that cannot run fails, rather than vanish from a loaded
// machine's results, and Xvfb is given longer to come up.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/scoped_env.h"

namespace varnel::test_support {

// Whether the tests run under CI, where every test must run.
inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

// How long Xvfb has to tell its display.
inline std::chrono::seconds x_server_wait() { return under_ci() ? std::chrono::seconds(120) : std::chrono::seconds(20); }

class OwnXServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/Xvfb";

  // None when the program is not installed or did not come up within
  // `wait`; `screen` is "{width}x{height}x{depth}".
  static std::unique_ptr<OwnXServer> start(const std::string& screen, const char* program = kProgram,
                                           std::chrono::seconds wait = x_server_wait()) {
    if (::access(program, X_OK) != 0) return nullptr;
    auto server = std::unique_ptr<OwnXServer>(new OwnXServer());
    std::string dir = "/tmp/varnel-xvfb-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return nullptr;
    server->dir_ = dir;
    // Xvfb picks a free display and writes its number on the descriptor.
    server->child_.emplace(program,
                           std::vector<std::string>{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
                           std::vector<std::string>{}, server->dir_ / "xvfb.out", server->dir_ / "xvfb.err");
    if (!server->child_->started() || !server->child_->wait_for_output("\n", wait)) return nullptr;
    std::string number = server->child_->out();
    number.erase(number.find('\n'));
    server->display_.emplace("DISPLAY", ":" + number);
    server->driver_.emplace("SDL_VIDEODRIVER", "x11");
    return server;
  }

  ~OwnXServer() {
    driver_.reset();
    display_.reset();
    // Asked to end, Xvfb takes its lock and socket files away with it.
    if (child_) {
      child_->signal(SIGTERM);
      (void)child_->wait(std::chrono::seconds(10));
    }
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }
  OwnXServer(const OwnXServer&) = delete;
  OwnXServer& operator=(const OwnXServer&) = delete;

 private:
  OwnXServer() = default;

  std::filesystem::path dir_;
  std::optional<Child> child_;
  std::optional<ScopedEnv> display_;
  std::optional<ScopedEnv> driver_;
};

// What a test that wanted an X server of its own becomes without one:
// skipped, or failed under CI.
inline void no_own_x_server(const char* program) {
  if (under_ci()) {
    FAIL() << "no X server of our own (" << program << ") within " << x_server_wait().count()
           << " s; under CI the test must run";
  }
  GTEST_SKIP() << "no X server of our own (" << program << ")";
}

// An X server of the test's own; none, with the running test skipped (or
// failed under CI), where `program` is missing or does not come up.
inline std::unique_ptr<OwnXServer> own_x_server_or_skip(const std::string& screen,
                                                        const char* program = OwnXServer::kProgram) {
  auto server = OwnXServer::start(screen, program);
  if (!server) no_own_x_server(program);
  return server;
}

// A test fixture run on an X server of its own, 1600 × 1000; skipped where
// there is none (failed under CI).
template <typename Fixture>
class OnOwnXServer : public Fixture {
 protected:
  void SetUp() override {
    server_ = own_x_server_or_skip("1600x1000x24");
    if (!server_) return;
    Fixture::SetUp();
  }
  void TearDown() override {
    Fixture::TearDown();
    server_.reset();
  }

 private:
  std::unique_ptr<OwnXServer> server_;
};

}  // namespace varnel::test_support
