// Waking a host through the test account server: the stages the shell
// follows, the list that ends a wake, every way a wake fails, the one wake
// at a time, and the magic packets the server asks this device to send.
#include <array>
#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "peer/host_requests.h"
#include "session/net/socket.h"
#include "shell/wake.h"
#include "shell/wake/against_server.h"
#include "shell/wake/own_network.h"

namespace varnel::shell_test {
namespace {

using peer::HostReply;
using shell::Done;
namespace wake = shell::wake;

// The names are picked by the variant's index, so they must keep the order in which WakeStep lists
// its stages: index 2 gives "ready". A fifth stage without a name here makes at() throw rather
// than read past the array.
const char* name_of(const wake::WakeStep& stage) {
  constexpr std::array<const char*, 4> kNames{"sent", "connected", "ready", "failed"};
  return kNames.at(stage.index());
}

class ShellWake : public ShellAgainstServer {
 protected:
  // Applies results up to the wake's last report; the stages reported, by
  // name, and after each the stage the shell follows ("-" for none).
  struct Followed {
    std::vector<std::string> reported;
    std::vector<std::string> following;
  };
  // Stops right after the first stage that is no longer in progress, "ready" or "failed". The list
  // read that follows a ready host is left in the results, and the caller takes it with
  // apply_next(). If take() gives nothing, the stages seen so far are returned and the caller's
  // comparison fails.
  Followed follow_to_the_end() {
    Followed out;
    while (auto done = take()) {
      auto* report = std::get_if<Done::Wake>(&done->value);
      if (report == nullptr) {
        // ADD_FAILURE and a return, because the ASSERT macros cannot be used in a function that
        // returns a value.
        ADD_FAILURE() << "a result of another job came first";
        return out;
      }
      // The stage is read before the result is moved into the shell: `report` points inside *done
      // and must not be used after the move.
      const bool last = !wake::in_progress(report->stage);
      out.reported.push_back(name_of(report->stage));
      shell_->on_done_main(loop_, std::move(*done));
      out.following.push_back(shell_->waking ? name_of(shell_->waking->stage) : "-");
      if (last) break;
    }
    return out;
  }

  std::vector<nlohmann::json> wake_requests() const { return requests_->received("host.wake"); }
};

struct ReadyCase {
  const char* name;
  // Whether the host list read after "ready" shows the host online. True ends the wake; false
  // leaves the shell following "ready".
  bool online_after;
};

void PrintTo(const ReadyCase& c, std::ostream* os) { *os << c.name; }

class ShellWakeToReady : public ShellWake, public ::testing::WithParamInterface<ReadyCase> {};

TEST_P(ShellWakeToReady, FollowsSentConnectedReadyThenTheListEndsTheWakeOnceTheHostIsOnline) {
  const ReadyCase& c = GetParam();
  // The list is set before the wake starts, because the "ready" report makes the shell read it
  // again without the test asking.
  server_->set_hosts(nlohmann::json::array({host_json(c.online_after)}));
  requests_->answer("host.wake", {HostReply::progress(kHostId, "sent"), HostReply::progress(kHostId, "connected"),
                                  HostReply::progress(kHostId, "ready")});
  shell_->error = "erreur d'avant";
  const auto before = std::chrono::steady_clock::now();

  shell_->wake(host());

  EXPECT_FALSE(shell_->error);
  EXPECT_FALSE(shell_->status) << "a wake sets no status line";
  ASSERT_TRUE(shell_->waking);
  // No report has been applied yet: wake() itself puts the shell in Sent. The server's own "sent"
  // comes later and leaves it there, which is why "sent" is also the first stage followed below.
  EXPECT_TRUE(std::holds_alternative<wake::Sent>(shell_->waking->stage));
  EXPECT_EQ(shell_->waking->host, host().id);
  EXPECT_GE(shell_->waking->started, before);

  const Followed followed = follow_to_the_end();
  EXPECT_THAT(followed.reported, ::testing::ElementsAre("sent", "connected", "ready"));
  EXPECT_THAT(followed.following, ::testing::ElementsAre("sent", "connected", "ready"));
  const nlohmann::json asked{{"host_id", kHostId}};
  EXPECT_THAT(wake_requests(), ::testing::ElementsAre(asked));
  EXPECT_EQ(shell_->status, "Lecture des hosts…") << "a ready host's list is read again";

  apply_next();
  ASSERT_EQ(shell_->hosts.size(), 1u);
  EXPECT_EQ(shell_->hosts[0].online, c.online_after);
  // The wake outlives its last report. With online_after true the list clears it; with false it
  // stays, and that is not an error.
  EXPECT_EQ(shell_->waking.has_value(), !c.online_after);
  EXPECT_FALSE(shell_->error) << *shell_->error;
}

INSTANTIATE_TEST_SUITE_P(Cases, ShellWakeToReady,
                         ::testing::Values(ReadyCase{"listed_online", true}, ReadyCase{"still_offline", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct FailCase {
  const char* name;
  std::vector<HostReply> replies;
  // The error line, or its beginning when `prefix`.
  std::string error;
  bool prefix = false;
  // Stages expected from the job, in order. A wake that fails with no progress before it reports
  // just "failed", hence the default.
  std::vector<std::string> reported = {"failed"};
  // Cut to 200 ms by the one case where the server says nothing, which has to reach the deadline.
  std::chrono::milliseconds deadline = kPatience;
  bool hello_silence = false;
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class ShellWakeFails : public ShellWake, public ::testing::WithParamInterface<FailCase> {};

TEST_P(ShellWakeFails, EndsTheWakeWithItsTextOnTheErrorLineAndLeavesTheStatusLine) {
  const FailCase& c = GetParam();
  requests_->answer("host.wake", c.replies);
  if (c.hello_silence) {
    server_->signal().set_hello_reply(peer::HelloReply::kSilence);
    shell_->waits.connect = 300ms;
  }
  shell_->waits.wake_deadline = c.deadline;
  // This line belongs to some other job. It is set before the wake so that the last check can show
  // that neither the start nor the failure of a wake touches it.
  shell_->status = "Connexion à Portable…";

  shell_->wake(host());
  const Followed followed = follow_to_the_end();

  EXPECT_EQ(followed.reported, c.reported);
  EXPECT_FALSE(shell_->waking);
  ASSERT_TRUE(shell_->error);
  if (c.prefix) {
    EXPECT_THAT(*shell_->error, ::testing::StartsWith(c.error));
  } else {
    EXPECT_EQ(*shell_->error, c.error);
  }
  EXPECT_EQ(shell_->status, "Connexion à Portable…");
}

// Expected when the server's progress for this host has a state the job does not know, or no state
// at all: both end the wake as a failure with this text.
const char* const kNotAwake =
    "Le host ne s'est pas réveillé en deux minutes (réveil réseau désactivé dans le BIOS, carte Wi-Fi, ou machine "
    "débranchée ?)";

// In the case of ignored replies, five are sent and two count. The other host's "connected" and
// "ready" and the error for another request are passed over, then this host's "connected" and the
// error "fin" give the stages "connected", "failed". Had the other host's "ready" been taken, the
// wake would have ended there.
INSTANTIATE_TEST_SUITE_P(
    Cases, ShellWakeFails,
    ::testing::Values(
        FailCase{"an_error_with_its_message", {HostReply::error("host inconnu")}, "host inconnu"},
        FailCase{"an_error_without_message", {HostReply::error()}, "réveil refusé"},
        FailCase{"another_hosts_progress_and_another_requests_error_are_ignored",
                 {HostReply::progress(kOtherHostId, "connected"), HostReply::progress(kOtherHostId, "ready"),
                  HostReply::error("pas pour cette demande").to_other(), HostReply::progress(kHostId, "connected"),
                  HostReply::error("fin")},
                 "fin",
                 false,
                 {"connected", "failed"}},
        FailCase{"an_unknown_state", {HostReply::progress(kHostId, "asleep")}, kNotAwake},
        FailCase{"no_state", {HostReply::progress(kHostId, std::nullopt)}, kNotAwake},
        FailCase{"a_closed_channel", {HostReply::closing()}, "serveur injoignable : ", true},
        FailCase{"silence_until_the_deadline", {}, "Pas de nouvelles du host.", false, {"failed"}, 200ms},
        FailCase{"a_channel_that_never_connects",
                 {},
                 "signalisation : pas de réponse du serveur",
                 false,
                 {"failed"},
                 kPatience,
                 true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ShellWake, ASecondWakeWhileConnectedStartsNothingButOneAfterAFailureDoes) {
  // The failure that ends the first wake waits in the job's results until
  // the test takes it, however soon it comes: the shell follows "connected"
  // until then.
  requests_->answer("host.wake", {HostReply::progress(kHostId, "connected"), HostReply::error("plus de nouvelles")});
  shell_->wake(host());
  apply_next();
  ASSERT_TRUE(shell_->waking);
  ASSERT_TRUE(std::holds_alternative<wake::Connected>(shell_->waking->stage));
  const auto started = shell_->waking->started;

  // A wake that starts clears the error line, so a planted error that survives the call shows that
  // the second wake did nothing. The unchanged start time shows the same for the wake being
  // followed.
  shell_->error = "erreur restée";
  shell_->wake(host());
  ASSERT_TRUE(shell_->waking);
  EXPECT_TRUE(std::holds_alternative<wake::Connected>(shell_->waking->stage));
  EXPECT_EQ(shell_->waking->started, started);
  EXPECT_EQ(shell_->error, "erreur restée") << "the wake in progress was touched";

  EXPECT_THAT(follow_to_the_end().reported, ::testing::ElementsAre("failed"));
  EXPECT_EQ(shell_->error, "plus de nouvelles");
  // Counted once the first wake has ended. The server's record is not reset by a new answer(), so
  // the count after the next wake is 2, not 1.
  EXPECT_EQ(wake_requests().size(), 1u) << "a second request was sent";

  // A failed wake no longer holds the next one back.
  requests_->answer("host.wake", {HostReply::error()});
  shell_->wake(host());
  ASSERT_TRUE(shell_->waking);
  EXPECT_TRUE(std::holds_alternative<wake::Sent>(shell_->waking->stage));
  EXPECT_FALSE(shell_->error);
  EXPECT_THAT(follow_to_the_end().reported, ::testing::ElementsAre("failed"));
  EXPECT_EQ(shell_->error, "réveil refusé");
  EXPECT_EQ(wake_requests().size(), 2u);
}

TEST_F(ShellWake, AWakeReachesTheHostThoughTheServerDroppedEveryTokenBeforeIt) {
  // The session must hold a token before the server drops them; otherwise the wake would simply
  // get a fresh one and the test would not meet a refused token.
  ASSERT_TRUE(shell_->session->access_token());  // as the host list took it
  server_->expire_access_tokens();
  server_->set_hosts(nlohmann::json::array({host_json(true)}));
  requests_->answer("host.wake", {HostReply::progress(kHostId, "ready")});

  shell_->wake(host());

  // The dropped token must stay invisible: no failed stage, no error line, and one wake request at
  // the server, not two.
  EXPECT_THAT(follow_to_the_end().reported, ::testing::ElementsAre("ready"));
  EXPECT_FALSE(shell_->error) << *shell_->error;
  EXPECT_THAT(wake_requests(), ::testing::ElementsAre(nlohmann::json{{"host_id", kHostId}}));
  apply_next();  // the list read again once the host is ready
  EXPECT_FALSE(shell_->waking);
}

TEST_F(ShellWake, TheServersWakeSendGoesOutAsMagicPacketsFromThisDevice) {
  if (!kOwnNetwork.entered) GTEST_SKIP() << kOwnNetwork.why;
  // Port 0 lets the system pick a free one. It is read back below and handed to the server's
  // reply, so the packets come to this socket.
  auto listener = net::open(core::SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(listener) << listener.error().one_line();
  // Without a limit, a packet that is not sent would block the test for good instead of failing
  // it.
  ASSERT_TRUE(listener->set_recv_timeout(kPatience));
  const uint16_t port = listener->local_addr()->port();
  requests_->answer("host.wake", {HostReply::wake_send({"aa:bb:cc:01:02:03"}, {"127.0.0.1"}, port),
                                  HostReply::progress(kHostId, "ready")});

  shell_->wake(host());
  // The packets are read only after the wake has ended. The listener was open before the wake
  // began, so they wait in its receive buffer.
  EXPECT_THAT(follow_to_the_end().reported, ::testing::ElementsAre("ready"));

  // The same address as the text "aa:bb:cc:01:02:03" in the reply, as six bytes; the job has to
  // parse the one into the other.
  const wake::MagicPacket expected = wake::magic_packet({0xAA, 0xBB, 0xCC, 0x01, 0x02, 0x03});
  std::array<uint8_t, 512> buffer{};
  // One hardware address and one destination give three identical packets. The size is checked
  // before the bytes, since the comparison covers just the expected length and the 512-byte buffer
  // would hide a longer packet.
  for (int i = 0; i < 3; ++i) {
    auto got = listener->recv_from(buffer);
    ASSERT_TRUE(got && *got) << "packet " << i << " never came";
    ASSERT_EQ((*got)->size, expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), buffer.begin())) << "packet " << i;
  }
  apply_next();  // the list read again once the host is ready
}

}  // namespace
}  // namespace varnel::shell_test
