// An X server of the test's own (Xvfb, without a window manager) for the
// life of the value, with SDL told to draw there instead of off screen:
// what only a real window system shows (focus, a switch to full screen that
// nobody carries out) runs headless too. Make it before the event loop
// (OnOwnXServer does, for a fixture).
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"
#include "support/scoped_env.h"

namespace varnel::test_support {

class OwnXServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/Xvfb";

  // None when Xvfb is not installed or did not come up; `screen` is
  // "{width}x{height}x{depth}".
  static std::unique_ptr<OwnXServer> start(const std::string& screen) {
    if (::access(kProgram, X_OK) != 0) return nullptr;
    auto server = std::unique_ptr<OwnXServer>(new OwnXServer());
    std::string dir = "/tmp/varnel-xvfb-XXXXXX";
    if (::mkdtemp(dir.data()) == nullptr) return nullptr;
    server->dir_ = dir;
    // Xvfb picks a free display and writes its number on the descriptor.
    server->child_.emplace(kProgram,
                           std::vector<std::string>{"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp"},
                           std::vector<std::string>{}, server->dir_ / "xvfb.out", server->dir_ / "xvfb.err");
    if (!server->child_->started() || !server->child_->wait_for_output("\n", std::chrono::seconds(20))) return nullptr;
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

// A test fixture run on an X server of its own, 1600 × 1000; skipped where
// there is none.
template <typename Fixture>
class OnOwnXServer : public Fixture {
 protected:
  void SetUp() override {
    server_ = OwnXServer::start("1600x1000x24");
    if (!server_) GTEST_SKIP() << "no X server of our own (" << OwnXServer::kProgram << ")";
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
