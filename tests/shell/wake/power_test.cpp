// Powering a host off through the test account server: the status line
// while the request is on its way, the answer that counts, and the
// confirmation disarmed whatever the outcome.
#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peer/host_requests.h"
#include "shell/wake/against_server.h"

namespace varnel::shell_test {
namespace {

using peer::HostReply;

// The cases fill this struct by position, so a new field belongs at the end, with a default; put
// anywhere else it would shift the values of the rows below.
struct PowerCase {
  const char* name;
  std::vector<HostReply> replies;
  // The notice on success; else the error line, or its beginning when `prefix`.
  std::optional<std::string> notice;
  std::string error;
  bool prefix = false;
  // Only the "silence" case shortens this, to 200 ms, because it has to wait the limit out. The
  // case that never connects passes kPatience just to reach the field after it.
  std::chrono::milliseconds answer = kPatience;
  bool hello_silence = false;
};

void PrintTo(const PowerCase& c, std::ostream* os) { *os << c.name; }

class ShellPowerOff : public ShellAgainstServer, public ::testing::WithParamInterface<PowerCase> {};

TEST_P(ShellPowerOff, ShowsTheOutcomeAndDisarmsTheConfirmation) {
  const PowerCase& c = GetParam();
  // The replies are scripted before the request goes out, so the server already has them when it
  // arrives.
  requests_->answer("host.power", c.replies);
  if (c.hello_silence) {
    server_->signal().set_hello_reply(peer::HelloReply::kSilence);
    shell_->waits.connect = 300ms;
  }
  shell_->waits.answer = c.answer;
  // An armed confirmation and an old error are planted first, so that finding them gone proves the
  // shell cleared them.
  shell_->power_armed = true;
  shell_->power_host = host().id;
  shell_->error = "erreur d'avant";

  shell_->power_off(host());
  // These two checks see what power_off() sets by itself; the outcome reaches the shell only
  // through apply_next().
  EXPECT_EQ(shell_->status, "Arrêt de Bureau…");
  EXPECT_FALSE(shell_->error) << "the old error stands beside the new job";
  apply_next();

  EXPECT_FALSE(shell_->power_armed);
  EXPECT_FALSE(shell_->status);
  // "-" stands for no notice on both sides, so a case that expects an error also fails if a notice
  // appears.
  EXPECT_EQ(shell_->notice.value_or("-"), c.notice.value_or("-"));
  if (c.notice) {
    EXPECT_FALSE(shell_->error) << *shell_->error;
  } else if (c.prefix) {
    ASSERT_TRUE(shell_->error);
    EXPECT_THAT(*shell_->error, ::testing::StartsWith(c.error));
  } else {
    EXPECT_EQ(shell_->error, c.error);
  }
  if (!c.hello_silence) {
    // Silence, a refusal and a closed channel still count as one request sent. Only the case whose
    // hello gets no reply skips this check.
    const nlohmann::json asked{{"action", "shutdown"}, {"host_id", kHostId}};
    EXPECT_THAT(requests_->received("host.power"), ::testing::ElementsAre(asked));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShellPowerOff,
    ::testing::Values(
        PowerCase{"accepted", {HostReply::power_ok()}, "Arrêt de Bureau demandé."},
        PowerCase{"an_answer_to_another_request_is_ignored",
                  {HostReply::error("pas pour cette demande").to_other(), HostReply::power_ok()},
                  "Arrêt de Bureau demandé."},
        PowerCase{"refused_with_a_message", {HostReply::error("host hors ligne")}, std::nullopt, "host hors ligne"},
        PowerCase{"refused_without_message", {HostReply::error()}, std::nullopt, "arrêt refusé"},
        PowerCase{"silence", {}, std::nullopt, "pas de réponse du serveur", false, 200ms},
        PowerCase{"a_closed_channel", {HostReply::closing()}, std::nullopt, "serveur injoignable : ", true},
        PowerCase{"a_channel_that_never_connects",
                  {},
                  std::nullopt,
                  "signalisation : pas de réponse du serveur",
                  false,
                  kPatience,
                  true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace varnel::shell_test
