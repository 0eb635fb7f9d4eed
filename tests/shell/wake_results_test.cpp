// How the shell applies what the wake and power-off jobs report, and what
// ends a wake it follows: a failure from any host, a stage of its own host
// only, and a host list showing a ready host online.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/quiet_loop.h"
#include "shell/shell.h"
#include "support/temp_home.h"

namespace varnel::shell {
namespace {

using shell_test::QuietLoop;

// Ids that differ in their last byte alone: id_of(1) is fifteen zero bytes then 01. A distinct
// number is enough for a distinct host.
core::Uuid id_of(uint8_t last) {
  core::Uuid::Octets octets{};
  octets[15] = last;
  return core::Uuid(octets);
}

const core::Uuid kFollowed = id_of(1);
const core::Uuid kOther = id_of(2);

class ShellWakeResults : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(home_.made()); }

  // Puts the shell in the middle of a wake directly, with no job and no server behind it. The
  // results are then handed to on_done_main() by hand, so these tests depend on no timing.
  void follow(wake::WakeStep stage) {
    shell_.waking = Waking{.stage = std::move(stage), .started = std::chrono::steady_clock::now(), .host = kFollowed};
  }

  // The stage followed, by name; "-" for none.
  std::string following() const {
    if (!shell_.waking) return "-";
    // The visitor runs for the stage actually held, and each type matches at most one branch.
    // Whatever is not Sent, Connected or Ready falls through to "failed", so a new stage needs its
    // own line here.
    return std::visit(
        [](const auto& stage) -> std::string {
          using T = std::decay_t<decltype(stage)>;
          if constexpr (std::is_same_v<T, wake::Sent>) return "sent";
          if constexpr (std::is_same_v<T, wake::Connected>) return "connected";
          if constexpr (std::is_same_v<T, wake::Ready>) return "ready";
          return "failed";
        },
        shell_.waking->stage);
  }

  // Declared before the shell on purpose: members are built in this order and destroyed in
  // reverse, so the temporary home exists for the shell's whole life.
  test_support::TempHome home_{"varnel-shell-wake"};
  QuietLoop loop_;
  Shell shell_{{}, Startup{}};
};

struct ReportCase {
  const char* name;
  // Stage followed when the report comes; nullopt leaves the shell with no wake.
  std::optional<wake::WakeStep> before;
  core::Uuid host;
  wake::WakeStep report;
  std::string after;
  std::optional<std::string> error;
};

void PrintTo(const ReportCase& c, std::ostream* os) { *os << c.name; }

class ShellWakeReport : public ShellWakeResults, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(ShellWakeReport, MovesTheFollowedWakeAndLeavesTheStatusLine) {
  const ReportCase& c = GetParam();
  if (c.before) follow(*c.before);
  shell_.status = "Connexion à Portable…";
  // Cleared so that the last check proves the report itself asked for a repaint, even in the cases
  // where the stage does not move.
  shell_.repaint = false;

  shell_.on_done_main(loop_, Done{Done::Wake{.host = c.host, .stage = c.report}});

  EXPECT_EQ(following(), c.after);
  EXPECT_EQ(shell_.error.value_or("-"), c.error.value_or("-"));
  EXPECT_EQ(shell_.status, "Connexion à Portable…") << "a wake report cleared the status line";
  EXPECT_TRUE(shell_.repaint);
}

// The host matters for progress but not for a failure. While kFollowed is at Sent, Ready from
// kOther leaves "sent", yet Failed from kOther ends the wake and puts its text on the error line.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellWakeReport,
    ::testing::Values(
        ReportCase{"its_host_connected", wake::Sent{}, kFollowed, wake::Connected{}, "connected", std::nullopt},
        ReportCase{"its_host_ready", wake::Connected{}, kFollowed, wake::Ready{}, "ready", std::nullopt},
        ReportCase{"another_host_moves_nothing", wake::Sent{}, kOther, wake::Ready{}, "sent", std::nullopt},
        ReportCase{"nothing_followed", std::nullopt, kFollowed, wake::Connected{}, "-", std::nullopt},
        ReportCase{"a_failure_ends_it", wake::Connected{}, kFollowed, wake::Failed{"Pas de nouvelles du host."}, "-",
                   "Pas de nouvelles du host."},
        ReportCase{"a_failure_of_another_host_ends_it_too", wake::Sent{}, kOther, wake::Failed{"réveil refusé"}, "-",
                   "réveil refusé"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ListCase {
  const char* name;
  wake::WakeStep before;
  // Host id and whether it is online, in the order of the list.
  std::vector<std::pair<core::Uuid, bool>> listed;
  std::string after;
};

void PrintTo(const ListCase& c, std::ostream* os) { *os << c.name; }

class ShellWakeList : public ShellWakeResults, public ::testing::WithParamInterface<ListCase> {};

TEST_P(ShellWakeList, EndsAReadyWakeOnlyOnceItsHostIsListedOnline) {
  const ListCase& c = GetParam();
  follow(c.before);
  std::vector<server::HostSummary> list;
  for (const auto& [id, online] : c.listed) list.push_back({.id = id, .name = "h", .owner = "", .online = online});

  // The list result carries the server and user it was read for. Both are copied from the account
  // set here, so the result matches the account in use.
  shell_.account = server::Account{.server = "https://varnel.exemple.fr", .username = "alice"};
  shell_.on_done_main(loop_, Done{Done::Hosts{list, shell_.account->server, shell_.account->username}});

  EXPECT_EQ(following(), c.after);
}

// The first case lists another host, offline, ahead of the followed one, so looking at the first
// entry alone would fail it. The second puts an online stranger beside the followed host still
// offline, and the wake stays. The last shows that being online does not end a wake still at
// Connected.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellWakeList,
    ::testing::Values(ListCase{"ready_and_online", wake::Ready{}, {{kOther, false}, {kFollowed, true}}, "-"},
                      ListCase{"ready_but_offline", wake::Ready{}, {{kFollowed, false}, {kOther, true}}, "ready"},
                      ListCase{"ready_but_not_listed", wake::Ready{}, {{kOther, true}}, "ready"},
                      ListCase{"online_while_still_connected", wake::Connected{}, {{kFollowed, true}}, "connected"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellWakeResults, APowerOffResultDisarmsTheConfirmationEitherWay) {
  shell_.power_armed = true;
  // The result holds either the host's name, from which the notice is made, or an error text,
  // shown as it is.
  shell_.on_done_main(loop_, Done{Done::PowerOff{std::string("Bureau")}});
  EXPECT_FALSE(shell_.power_armed);
  EXPECT_EQ(shell_.notice, "Arrêt de Bureau demandé.");

  // Armed again because the success above disarmed it; without this the failure half would pass
  // whatever the shell did.
  shell_.power_armed = true;
  shell_.on_done_main(loop_, Done{Done::PowerOff{std::unexpected(std::string("arrêt refusé"))}});
  EXPECT_FALSE(shell_.power_armed);
  EXPECT_EQ(shell_.error, "arrêt refusé");
}

}  // namespace
}  // namespace varnel::shell
