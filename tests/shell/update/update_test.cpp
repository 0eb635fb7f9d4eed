// The update state: the installation started by hand and on the shell's
// own, and the results of a check and of an installation.
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/event_loop.h"
#include "shell/quiet_loop.h"
#include "shell/shell.h"
#include "support/software_gl.h"
#include "support/temp_home.h"

namespace varnel::shell {
namespace {

using namespace std::chrono_literals;

using shell_test::QuietLoop;

// Leaves out the third member, which the cases below set to true for an update that waits for the
// user's confirmation.
const UpdateState kAvailable{UpdateState::Available{.version = "0.2.0", .package = "paquet"}};

TEST(InstallUpdate, StartsNothingUnlessAnUpdateIsAvailable) {
  // Installing is among these states so that a second request during an installation doesn't start
  // another job.
  for (const UpdateState& state :
       {UpdateState{UpdateState::Idle{}}, UpdateState{UpdateState::UpToDate{}},
        UpdateState{UpdateState::Installing{"0.2.0", "paquet"}}, UpdateState{UpdateState::Failed{"x"}}}) {
    Shell shell({}, Startup{});
    shell.update = state;
    shell.install_update();
    EXPECT_EQ(shell.update, state);
    // From Installing, a second start would leave the state looking the same, so the job queue is
    // checked too. A zero timeout polls without waiting.
    EXPECT_FALSE(shell.jobs_rx.recv_timeout(0ms)) << "a job was started";
  }
}

TEST(InstallUpdate, FromAvailableShowsInstallingThenTheFixedFailure) {
  QuietLoop loop;
  Shell shell({}, Startup{});
  shell.update = kAvailable;
  shell.status = "Lecture des hosts…";

  shell.install_update();
  // The state changes as soon as the installation is asked for, before the job's result is
  // applied, and carries over the version and package.
  EXPECT_EQ(shell.update, (UpdateState{UpdateState::Installing{"0.2.0", "paquet"}}));
  auto done = shell.jobs_rx.recv_timeout(10s);
  ASSERT_TRUE(done);
  // The test stands in for the loop: the state moves on only when the result taken from the queue
  // is handed to on_done_main.
  shell.on_done_main(loop, std::move(*done));

  EXPECT_EQ(shell.update, (UpdateState{UpdateState::Failed{
                              "installation : mises à jour automatiques non prises en charge sur ce système"}}));
  EXPECT_EQ(shell.status, "Lecture des hosts…") << "an update result leaves the status line";
}

TEST(InstallUpdate, AnInstallerAskingForConfirmationMakesItWaitForTheUser) {
  QuietLoop loop;
  Shell shell({}, Startup{});
  shell.update = UpdateState{UpdateState::Installing{"0.2.0", "paquet"}};

  // A job that ends with Installing still as its state means the installer has yet to be
  // confirmed. It becomes Available with the third member true, which keeps installs_on_its_own
  // from starting it again. The user is told through the notice, not the status line.
  shell.on_done_main(loop, Done{Done::Install{UpdateState{UpdateState::Installing{"0.2.0", "paquet"}}}});

  EXPECT_EQ(shell.update, (UpdateState{UpdateState::Available{"0.2.0", "paquet", true}}));
  EXPECT_EQ(shell.notice, "Version 0.2.0 prête : confirmez l'installation.");
}

// The result has three outcomes: an error text, success with an empty optional when nothing newer
// exists, or success with the version first and the package second.
struct CheckCase {
  const char* name;
  std::expected<std::optional<std::pair<std::string, std::string>>, std::string> result;
  UpdateState after;
};

class UpdateCheckTest : public ::testing::TestWithParam<CheckCase> {};

TEST_P(UpdateCheckTest, SetsTheStateAndLeavesTheStatusLine) {
  const CheckCase& c = GetParam();
  QuietLoop loop;
  Shell shell({}, Startup{});
  shell.status = "Connexion à pc…";

  shell.on_done_main(loop, Done{Done::UpdateCheck{c.result}});

  EXPECT_EQ(shell.update, c.after);
  EXPECT_EQ(shell.status, "Connexion à pc…");
  // No window is in sight here: nothing installs on its own.
  EXPECT_FALSE(shell.jobs_rx.recv_timeout(0ms));
}

// A bare std::nullopt here is a successful check that found nothing, not an error. gtest accepts
// only letters, digits and underscores in the generated names, and they must be unique within the
// suite.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateCheckTest,
    ::testing::Values(CheckCase{"failed", std::unexpected(std::string("serveur injoignable")),
                                UpdateState{UpdateState::Failed{"serveur injoignable"}}},
                      CheckCase{"up_to_date", std::nullopt, UpdateState{UpdateState::UpToDate{}}},
                      CheckCase{"available", std::pair<std::string, std::string>("0.2.0", "paquet"), kAvailable}),
    [](const auto& info) { return std::string(info.param.name); });

// The flags stand in the order installs_on_its_own takes them, followed by the expected answer.
// They are all bool, so the compiler won't notice two of them swapped in a row.
struct AutoCase {
  const char* name;
  UpdateState update;
  bool stream_live;
  bool visible;
  bool installs;
};

class AutoInstallTest : public ::testing::TestWithParam<AutoCase> {};

TEST_P(AutoInstallTest, OnlyWithoutStreamInSightAndUnconfirmed) {
  const AutoCase& c = GetParam();
  EXPECT_EQ(installs_on_its_own(c.update, c.stream_live, c.visible), c.installs);
}

// Each later row departs from the first in one condition only, so a failing row points to the
// condition that was not honoured.
INSTANTIATE_TEST_SUITE_P(
    Cases, AutoInstallTest,
    ::testing::Values(AutoCase{"available_in_sight", kAvailable, false, true, true},
                      AutoCase{"during_a_stream", kAvailable, true, true, false},
                      AutoCase{"window_hidden", kAvailable, false, false, false},
                      AutoCase{"confirmation_pending",
                               UpdateState{UpdateState::Available{"0.2.0", "paquet", true}}, false, true, false},
                      AutoCase{"nothing_available", UpdateState{UpdateState::UpToDate{}}, false, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// The application's window coming back to the foreground with no session
// to take up again: an available update installs then, unless it waits for
// the user's confirmation. In a real window (SDL's offscreen video).
struct ShownCase {
  const char* name;
  UpdateState update;
  UpdateState after;
};

class ShownAgain : public ::testing::TestWithParam<ShownCase> {
 protected:
  // Runs once before the first SetUp, so software rendering is chosen before any window of this
  // suite exists.
  static void SetUpTestSuite() { test_support::use_software_gl(); }

  void SetUp() override {
    ASSERT_TRUE(home_.made());
    auto loop = platform::create_event_loop();
    ASSERT_TRUE(loop) << loop.error().one_line();
    loop_ = std::move(*loop);
    shell_ = std::make_unique<Shell>(loop_->proxy(), Startup{});
    // The window is created during the loop's first turn. Until then there is no window_id to
    // address events to.
    ASSERT_TRUE(loop_->run_turn(*shell_));
    ASSERT_TRUE(shell_->window && shell_->window_id) << "no window after the first turn";
  }

  void TearDown() override {
    // The shell was built with the loop's proxy, so it goes before the loop. Both go before home_,
    // which lasts until the fixture itself is destroyed. TearDown also runs after a failed SetUp,
    // when resetting a null pointer does nothing.
    shell_.reset();
    loop_.reset();
  }

  test_support::TempHome home_{"varnel-update"};
  std::unique_ptr<platform::EventLoop> loop_;
  std::unique_ptr<Shell> shell_;
};

TEST_P(ShownAgain, InstallsAnAvailableUpdateUnlessItAwaitsConfirmation) {
  const ShownCase& c = GetParam();
  // The window is hidden before the update is set, so the later return to view is what starts the
  // installation.
  shell_->window_event(*loop_, {*shell_->window_id, platform::Occluded{true}});
  shell_->update = c.update;
  EXPECT_FALSE(shell_->jobs_rx.recv_timeout(0ms)) << "hidden, it installed";

  shell_->window_event(*loop_, {*shell_->window_id, platform::Occluded{false}});

  // Checked before the job's result is taken, and that result is never applied: doing so would
  // replace Installing with the job's outcome.
  EXPECT_EQ(shell_->update, c.after);
  // Only the case that installs waits for a job, up to 10 s. The others poll once, so they don't
  // slow the suite.
  auto done = shell_->jobs_rx.recv_timeout(std::holds_alternative<UpdateState::Installing>(c.after.value) ? 10s : 0s);
  EXPECT_EQ(bool(done), std::holds_alternative<UpdateState::Installing>(c.after.value)) << "the installation job";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownAgain,
    ::testing::Values(ShownCase{"available", kAvailable, UpdateState{UpdateState::Installing{"0.2.0", "paquet"}}},
                      ShownCase{"awaiting_confirmation", UpdateState{UpdateState::Available{"0.2.0", "paquet", true}},
                                UpdateState{UpdateState::Available{"0.2.0", "paquet", true}}},
                      ShownCase{"up_to_date", UpdateState{UpdateState::UpToDate{}},
                                UpdateState{UpdateState::UpToDate{}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::shell
