// A shell signed in to the test account server, whose answers to wake and
// power-off requests each test scripts, with the signalling jobs' waits
// shortened where a test waits them out.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "peer/host_requests.h"
#include "server/account_fixture.h"
#include "server/signal.h"
#include "shell/quiet_loop.h"
#include "shell/shell.h"
#include "shell/texts.h"
#include "support/eventually.h"

namespace varnel::shell_test {

using namespace std::chrono_literals;

// Only bounds a test that is stuck.
inline constexpr std::chrono::milliseconds kPatience = 20s;
inline constexpr const char* kHostId = "0190f3c2-7d4e-7a1b-9c3d-0123456789ab";
inline constexpr const char* kOtherHostId = "0190f3c2-7d4e-7a1b-9c3d-ba9876543210";

class ShellAgainstServer : public server::testing::AgainstServer {
 protected:
  void SetUp() override {
    AgainstServer::SetUp();
    if (HasFatalFailure()) return;
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().one_line();
    requests_.emplace(server_->signal());
    shell_.emplace(platform::EventLoopProxy{}, shell::Startup{});
    shell_->account = *account;
    shell_->session = open_session();
    ASSERT_TRUE(shell_->session);
    shell_->waits = shell::SignalWaits{
        .connect = kPatience, .wake_deadline = kPatience, .slice = 20ms, .answer = kPatience, .magic_pause = 1ms};
  }

  // Every job ends before the program's leak check at exit: a host list
  // still on its way is taken, and the channels' threads have closed.
  void TearDown() override {
    for (int left = 2; left > 0 && shell_ && shell_->status == shell::texts::kReadingHosts; --left) apply_next();
    EXPECT_TRUE(test_support::eventually([] { return server::Signal::threads_running() == 0; }, kPatience));
  }

  // Takes the next job result, failing the test when none comes.
  std::optional<shell::Done> take() {
    auto done = shell_->jobs_rx.recv_timeout(30s);
    if (!done) {
      ADD_FAILURE() << "no job result came";
      return std::nullopt;
    }
    return std::move(*done);
  }

  // Applies the next job result, as the loop's wake would.
  void apply_next() {
    if (auto done = take()) shell_->on_done_main(loop_, std::move(*done));
  }

  static server::HostSummary host(bool online = false) {
    return server::HostSummary{.id = *core::Uuid::parse(kHostId), .name = "Bureau", .owner = "alice", .online = online};
  }

  static nlohmann::json host_json(bool online) {
    return {{"id", kHostId}, {"name", "Bureau"}, {"owner", "alice"},
            {"online", online}, {"wake", nullptr}, {"can_power", true}};
  }

  QuietLoop loop_;
  std::optional<peer::HostRequests> requests_;
  std::optional<shell::Shell> shell_;
};

}  // namespace varnel::shell_test
