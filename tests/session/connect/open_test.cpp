/*
 * Opens client connections through a scripted signalling server and checks the lines printed, the
 * messages that server received and the target handed on for streaming. A test takes offering(),
 * altered or not, registers it under kHostId with add_host, then calls open(), which returns a
 * connection or an error. An opened connection is moved into the fixture's connection_, and
 * streaming starts after that. Messages queued by open may reach the server after it has returned,
 * so tests of a successful open wait with eventually() before they index into received().
 */
#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "session/connect/brokered_fixture.h"
#include "session/net_thread/patient_limits.h"
#include "store/host_profile.h"
#include "transport/handshake.h"

namespace varnel::connect::testing {
namespace {

using test_support::StderrCapture;
using test_support::StdoutCapture;

class OpenConnection : public Brokered {
 protected:
  // Opens the connection into `connection_` and gives what it printed.
  std::string open_printing() {
    // The capture must start before open() and be read before the check below. EXPECT is used
    // because gtest's ASSERT macros need a function returning void. After a failure connection_
    // stays empty, so callers assert on it before using it.
    StdoutCapture out;
    auto opened = open();
    const std::string printed = out.text();
    EXPECT_TRUE(opened) << opened.error().one_line();
    if (opened) connection_.emplace(std::move(*opened));
    return printed;
  }
};

TEST_F(OpenConnection, ReachesTheHostDirectlyAndStreamsUntilTheEnd) {
  broker_->add_host(kHostId, offering());
  const std::string printed = open_printing();
  ASSERT_TRUE(connection_);
  EXPECT_NE(printed.find("session acceptée par host de test (0123456789abcdef)\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("chemin : direct (" + host_->host().addr().to_string() + ")\n"), std::string::npos) << printed;

  // The signalling thread sends what open queued after it returns.
  ASSERT_TRUE(eventually([&] { return !broker_->received("session.path").empty(); }, kPatience));
  // With default options the bitrate key is sent as an explicit null, not left out. Comparing the
  // whole vector also proves that exactly one request was sent.
  EXPECT_EQ(broker_->received("session.request"),
            (std::vector<nlohmann::json>{{{"host_id", kHostId}, {"options", {{"max_bitrate_kbps", nullptr}}}}}));
  // An ASSERT, since the next line indexes element 0, which an empty list does not have.
  ASSERT_FALSE(broker_->received("ice.candidate").empty());
  EXPECT_EQ(broker_->received("ice.candidate")[0]["session_id"], kSessionId);
  // "ice.end" follows the relay's two answers, which may come after the
  // direct path was already taken.
  const auto ends = broker_->received("ice.end");
  // Zero or one message is right here, depending on whether the relay answered in time; a second
  // one would be a duplicate.
  EXPECT_LE(ends.size(), 1u);
  for (const auto& end : ends) EXPECT_EQ(end, (nlohmann::json{{"session_id", kSessionId}}));
  const auto path = broker_->received("session.path")[0];
  EXPECT_EQ(path["session_id"], kSessionId);
  EXPECT_EQ(path["path"], "p2p");
  EXPECT_EQ(path["remote"], host_->host().addr().to_string());
  EXPECT_FALSE(path["local"].get<std::string>().empty());

  ASSERT_TRUE(connection_->target);
  const client::Target& target = *connection_->target;
  EXPECT_EQ(target.conn_id, kConnId);
  EXPECT_EQ(target.ticket, ticket());
  EXPECT_EQ(target.host_id, kHostId);
  EXPECT_EQ(target.addr, host_->host().addr());
  // Both paths stay in the target although the direct one was chosen, so the relay's address is
  // still known once streaming begins.
  ASSERT_TRUE(target.paths);
  EXPECT_EQ(target.paths->direct, host_->host().addr());
  EXPECT_EQ(target.paths->relay, relay_->addr());
  EXPECT_FALSE(target.remember_key);

  start_stream();
  ASSERT_TRUE(frames_arrive(3)) << closed_.value_or("");
  auto hello = host_->host().session_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->conn_id, kConnId);
  EXPECT_EQ(hello->hello.ticket(), std::string("\x71\x72\x73\x74"));

  // The relay was bound from the session's own socket, as the client's side.
  ASSERT_TRUE(eventually([&] {
    // Other binds may be in the list; one that carries both the client's side, 0, and this
    // connection's id is enough.
    for (const auto& b : relay_->binds())
      if (b.side == 0 && b.conn_id == kConnId) return true;
    return false;
  }, kPatience));

  stop_stream();
  const auto before = std::chrono::steady_clock::now();
  connection_->end();
  // The call to end() must itself last at least 300 ms, which is why the clock is read just before
  // it, with the stream already stopped.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  connection_.reset();
  ASSERT_TRUE(eventually([&] { return !broker_->received("session.end").empty(); }, kPatience));
  // The full comparison allows a single goodbye: ending the connection and then destroying it must
  // not send two.
  EXPECT_EQ(broker_->received("session.end"),
            (std::vector<nlohmann::json>{{{"session_id", kSessionId}, {"reason", "user"}}}));
}

TEST_F(OpenConnection, AHostWhoseAnnouncedAddressIsDeadIsReachedThroughTheRelay) {
  auto script = offering();
  // A port nobody listens on: checks go unanswered.
  auto dead = host_->host().addr();
  // The next port up stands in for a dead one. Port 65535 is turned into 1, because 65535 + 1 is
  // 65536, which the cast to uint16_t would make 0.
  dead.set_port(static_cast<uint16_t>(dead.port() == 65535 ? 1 : dead.port() + 1));
  script.host_candidates = {host_candidate(dead)};
  broker_->add_host(kHostId, script);
  StdoutCapture out;
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().one_line();
  connection_.emplace(std::move(*opened));
  EXPECT_NE(out.text().find("chemin : relais (partagé) (" + relay_->addr().to_string() + ")\n"), std::string::npos)
      << out.text();
  ASSERT_TRUE(connection_->target && connection_->target->paths);
  // The host did announce an address, but as its checks went unanswered the target carries no
  // direct path, unlike in the test above where both are set.
  EXPECT_FALSE(connection_->target->paths->direct);
  ASSERT_TRUE(eventually([&] { return !broker_->received("session.path").empty(); }, kPatience));
  EXPECT_EQ(broker_->received("session.path")[0]["path"], "relay");
  start_stream();
  ASSERT_TRUE(frames_arrive(3)) << closed_.value_or("");
  EXPECT_GT(relay_->stats().forwarded, 0u);
  // The bandwidth measured through the relay is remembered as such.
  const std::string key = transport::handshake::encode_key(host_->host().public_key());
  // The profile is stored under the host's encoded public key, not its id. The measurement may be
  // written after the first frames arrive, hence the wait.
  ASSERT_TRUE(eventually([&] { return host_profile::load(key).probe.has_value(); }, kPatience));
  // The stored name is "relais", while the message to the server says "relay"; the two spellings
  // belong to different outputs and are not interchangeable.
  EXPECT_EQ(host_profile::load(key).probe->path, "relais");
}

TEST_F(OpenConnection, AHostNameThatWouldSteerTheTerminalIsPrintedEscaped) {
  auto script = offering();
  // The literal is split after \x9b and \xae because a hex escape swallows every hex digit that
  // follows: "\x9b31m" would be read as one escape, 9b31. The bytes c2 9b are UTF-8 for U+009B and
  // e2 80 ae for U+202E, so the name mixes one-byte controls with multi-byte ones.
  script.offer["peer"]["name"] = "\x1b[2J\x1b]0;pris\x07h\xc2\x9b" "31m\xe2\x80\xae" "exe.txt";
  broker_->add_host(kHostId, script);
  const std::string printed = open_printing();
  ASSERT_TRUE(connection_);
  EXPECT_NE(printed.find("session acceptée par \\u{1b}[2J\\u{1b}]0;pris\\u{7}h\\u{9b}31m\\u{202e}exe.txt (0123456789abcdef)\n"),
            std::string::npos)
      << printed;
  // The escaped form being present does not rule out a raw copy elsewhere, so the whole output is
  // searched for the escape byte.
  EXPECT_EQ(printed.find('\x1b'), std::string::npos) << printed;
}

TEST_F(OpenConnection, AskedBitrateIsTheOptionTimesAThousand) {
  auto script = offering();
  // An error answer ends open() straight after the request, which is the one message this test
  // looks at.
  script.answer = peer::BrokerScript::Answer::kError;
  broker_->add_host(kHostId, script);
  shell::StreamOpts opts;
  opts.max_mbps = 40;
  auto opened = open(opts);
  ASSERT_FALSE(opened);
  // The option is in megabits and the message in kilobits: 40 becomes 40 × 1000 = 40000.
  EXPECT_EQ(broker_->received("session.request")[0]["options"]["max_bitrate_kbps"], 40000);
}

// One server behaviour and the exact error line it must produce. The script is a plain function
// pointer, so the lambdas in the table cannot capture anything.
struct AnswerCase {
  const char* what;
  void (*script)(peer::BrokerScript&);
  const char* error;  // empty: the connection opens
};
// gtest finds this overload by argument-dependent lookup and shows the case's description in place
// of the struct's raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.what; }

class OpenAnswers : public Brokered, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(OpenAnswers, EndAsTheServerSays) {
  auto script = offering();
  // The case edits its own copy of the script, and must do so before add_host hands that copy to
  // the broker.
  GetParam().script(script);
  broker_->add_host(kHostId, script);
  auto t = timings();
  // Only an offer that never comes runs into the limit, kept short for
  // those cases; the others keep the system's own, which no busy machine
  // reaches before the server's answer.
  if (std::string_view(GetParam().error) == "pas de réponse du host") t.offer_limit = 1500ms;
  auto opened = open({}, t);
  if (std::string(GetParam().error).empty()) {
    ASSERT_TRUE(opened) << opened.error().one_line();
    connection_.emplace(std::move(*opened));
  } else {
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().one_line(), GetParam().error);
    // Nothing more than the request went to the server.
    EXPECT_EQ(broker_->types(), (std::vector<std::string>{"session.request"}));
  }
}

// In the conn_id cases the value is bare hexadecimal: a leading plus is accepted, but "0x10" fails
// at the x, after a valid 0. Seventeen digits of 4 bits make 68 bits, more than the 64 allowed.
// Texts missing from the server's answer show up as "?" in the error.
INSTANTIATE_TEST_SUITE_P(
    Scripts, OpenAnswers,
    ::testing::Values(
        AnswerCase{"error with message",
                   [](peer::BrokerScript& s) {
                     s.answer = peer::BrokerScript::Answer::kError;
                     s.message = "host occupé";
                   },
                   "demande refusée : host occupé"},
        AnswerCase{"error without message",
                   [](peer::BrokerScript& s) { s.answer = peer::BrokerScript::Answer::kError; },
                   "demande refusée : ?"},
        AnswerCase{"error of another request, then silence",
                   [](peer::BrokerScript& s) { s.answer = peer::BrokerScript::Answer::kErrorOtherRe; },
                   "pas de réponse du host"},
        AnswerCase{"session.end with reason",
                   [](peer::BrokerScript& s) {
                     s.answer = peer::BrokerScript::Answer::kSessionEnd;
                     s.reason = "hors ligne";
                   },
                   "session refusée (hors ligne)"},
        AnswerCase{"session.end without reason",
                   [](peer::BrokerScript& s) { s.answer = peer::BrokerScript::Answer::kSessionEnd; },
                   "session refusée (?)"},
        AnswerCase{"no offer", [](peer::BrokerScript& s) { s.answer = peer::BrokerScript::Answer::kSilence; },
                   "pas de réponse du host"},
        AnswerCase{"conn_id ff", [](peer::BrokerScript& s) { s.offer["conn_id"] = "ff"; }, ""},
        AnswerCase{"conn_id +ff", [](peer::BrokerScript& s) { s.offer["conn_id"] = "+ff"; }, ""},
        AnswerCase{"conn_id 0x10", [](peer::BrokerScript& s) { s.offer["conn_id"] = "0x10"; },
                   "session.offer invalide : conn_id invalide : chiffre hexadécimal invalide : x"},
        AnswerCase{"conn_id empty", [](peer::BrokerScript& s) { s.offer["conn_id"] = ""; },
                   "session.offer invalide : conn_id invalide : nombre hexadécimal vide"},
        AnswerCase{"conn_id of 17 digits", [](peer::BrokerScript& s) { s.offer["conn_id"] = "10123456789abcdef"; },
                   "session.offer invalide : conn_id invalide : nombre hexadécimal au-delà de 64 bits"},
        AnswerCase{"dh_pk of 31 bytes",
                   [](peer::BrokerScript& s) { s.offer["peer"]["dh_pk"] = core::base64_encode(core::Bytes(31, 1)); },
                   "session.offer invalide : peer.dh_pk : 32 octets attendus"}));

TEST_F(OpenConnection, WaitingLinesAndAnInterruptedChannelKeepTheWait) {
  auto script = offering();
  // Two waiting notices and no offer keep open() blocked, which gives the test time to cut the
  // channel under it.
  script.pending = 2;
  script.answer = peer::BrokerScript::Answer::kSilence;
  broker_->add_host(kHostId, script);
  StdoutCapture out;
  StderrCapture err;
  // Written by the job's thread and read here only after join(). It is declared before the job, so
  // it outlives the thread if an assertion leaves the test early.
  std::optional<core::Result<Connection>> opened;
  // Joined on every way out, a failed assertion included.
  std::jthread job([&] { opened.emplace(open()); });
  // The channel is cut only once these lines are out; dropping it earlier could hit the client
  // before its request was sent.
  ASSERT_TRUE(eventually([&] { return out.text().find("en attente du host…\ndemande envoyée") != std::string::npos; },
                         kPatience))
      << out.text();
  server_->signal().drop();
  // The answer goes out once the new connection's hello is answered.
  ASSERT_TRUE(eventually([&] { return server_->signal().hellos().size() == 2; }, kPatience));
  ASSERT_TRUE(eventually([&] { return err.text().find("signalisation interrompue : ") != std::string::npos; },
                         kPatience));
  auto answered = offering();
  // The host is registered again under the same id, this time with a script that makes an offer,
  // and answer() then releases it to the client still waiting on its first request.
  broker_->add_host(kHostId, answered);
  broker_->answer(kHostId);
  job.join();
  // One dereference reaches the Result inside the optional; the second, two lines down, reaches
  // the Connection inside the Result.
  ASSERT_TRUE(*opened) << opened->error().one_line();
  connection_.emplace(std::move(**opened));
}

TEST_F(OpenConnection, APublicAddressSeenByTheRelayIsAnnouncedAsServerReflexive) {
  relay_->set_mapped(core::SocketAddr::v4(198, 18, 0, 1, 40000));
  // No direct path: establishment waits for the relay's answers.
  auto script = offering();
  auto dead = host_->host().addr();
  dead.set_port(static_cast<uint16_t>(dead.port() == 65535 ? 1 : dead.port() + 1));
  script.host_candidates = {host_candidate(dead)};
  broker_->add_host(kHostId, script);
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().one_line();
  connection_.emplace(std::move(*opened));
  ASSERT_TRUE(eventually([&] { return !broker_->received("ice.end").empty(); }, kPatience));
  std::vector<nlohmann::json> reflexive;
  for (const auto& c : broker_->received("ice.candidate"))
    if (c["candidate"]["type"] == "srflx") reflexive.push_back(c["candidate"]);
  // Exactly one is expected: the mapped address must be announced, and not repeated. The check
  // also guards the indexing below.
  ASSERT_EQ(reflexive.size(), 1u);
  EXPECT_EQ(reflexive[0]["addr"], "198.18.0.1:40000");
  EXPECT_EQ(reflexive[0]["priority"], 1694361855u);
}

// A server that announces a full list of junk before the host's own
// address: that address still finds a place, first in the list, and the
// path is direct. Without a relay nothing else could carry the session.
TEST_F(OpenConnection, JunkAnnouncedFirstDoesNotCrowdOutTheHostsAddress) {
  auto script = offering();
  script.offer.erase("relay");
  std::vector<nlohmann::json> candidates;
  for (size_t i = 0; i < transport::ice::kMaxCandidates; ++i) {
    const auto junk = core::SocketAddr::v4(127, 3, uint8_t(i / 200), uint8_t(1 + i % 200), 9);
    candidates.push_back({{"type", "srflx"}, {"proto", "udp"}, {"addr", junk.to_string()},
                          {"priority", rendezvous::priority(transport::ice::CandidateKind::Srflx, junk)}});
  }
  // The real address is entry kMaxCandidates + 1, so a client that kept the first ones and dropped
  // the rest would never try it.
  candidates.push_back(host_candidate(host_->host().addr()));
  script.host_candidates = std::move(candidates);
  broker_->add_host(kHostId, script);
  const std::string printed = open_printing();
  ASSERT_TRUE(connection_);
  EXPECT_NE(printed.find("chemin : direct (" + host_->host().addr().to_string() + ")\n"), std::string::npos) << printed;
}

TEST_F(OpenConnection, ARelayThatCannotBeResolvedLeavesADirectPathOnly) {
  auto script = offering();
  // The name has an empty label between its two dots, so it cannot be resolved whatever the
  // machine's DNS setup.
  script.offer["relay"]["addr"] = "a..b:3478";
  broker_->add_host(kHostId, script);
  StderrCapture err;
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().one_line();
  connection_.emplace(std::move(*opened));
  // The failure is a warning on stderr and not an error from open(): the direct path still carries
  // the session.
  EXPECT_NE(err.text().find("relais inutilisable : résolution de a..b:3478"), std::string::npos) << err.text();
  ASSERT_TRUE(connection_->target && connection_->target->paths);
  EXPECT_FALSE(connection_->target->paths->relay);
  EXPECT_TRUE(connection_->target->paths->direct);
}

TEST_F(OpenConnection, ARelayWithoutTokenIsNoRelayPathAndNoTicketIsAnEmptyTicket) {
  auto script = offering();
  // The relay's address stays in the offer; the missing token alone is enough to leave the relay
  // out of the target.
  script.offer["relay"].erase("token");
  script.offer.erase("ticket");
  broker_->add_host(kHostId, script);
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().one_line();
  connection_.emplace(std::move(*opened));
  ASSERT_TRUE(connection_->target && connection_->target->paths);
  EXPECT_FALSE(connection_->target->paths->relay);
  EXPECT_TRUE(connection_->target->ticket.empty());
}

// A host slower than the client's 250 ms resend whose first answer came
// spoilt: the client gives that exchange up and begins another under the
// offer's connection id, while the host's sound answers to the request it
// resent are still on their way. Twice the resend period and more, so the
// request is resent before the spoilt answer lands however busy the machine.
class LateHost : public Brokered {
 protected:
  // Starts from the base fixture's configuration and changes the handshake script alone. The 600
  // ms delay leaves 350 ms of slack after the first resend at 250 ms.
  peer::FullHostConfig host_config() override {
    peer::FullHostConfig config = Brokered::host_config();
    config.host.script = peer::HandshakeScript::late_first_spoilt(600ms);
    return config;
  }
};

TEST_F(LateHost, DropsTheAnswersToTheExchangeGivenUpAndCompletesTheNext) {
  broker_->add_host(kHostId, offering());
  auto opened = open();
  ASSERT_TRUE(opened) << opened.error().one_line();
  connection_.emplace(std::move(*opened));
  start_stream(client::session_test::patient_limits());
  ASSERT_TRUE(frames_arrive(3)) << closed_.value_or("");
  // The spoilt exchange and the one that completed, none in between.
  EXPECT_EQ(host_->host().stats().sessions, 2u);
  // How many late answers arrive depends on how often the request was resent, so this is a lower
  // bound, whereas the session count above is exact.
  EXPECT_GE(net_->counters.stray_answers.load(), 1u);
}

}  // namespace
}  // namespace varnel::connect::testing
