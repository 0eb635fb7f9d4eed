// A brokered session's path duties: the rules alone, then the network
// thread on a clock the test moves, with a direct host and a relay that are
// plain sockets of the test.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/random.h"
#include "peer/noise_responder.h"
#include "peer/udp_socket.h"
#include "session/net_loop.h"
#include "session/net/socket.h"
#include "session/path_switch.h"
#include "session/rules/path_health.h"
#include "session/stream_net.h"
#include "support/output_capture.h"
#include "support/temp_home.h"
#include "transport/clock.h"
#include "transport/crypto.h"
#include "transport/ice.h"

namespace varnel::client {
namespace {

using core::SocketAddr;
using namespace std::chrono_literals;
using net_rules::PathAction;
using net_rules::PathFacts;
using net_rules::PathState;

// Clock values in these tests are in microseconds, so one step past a limit is written as + 1.
constexpr uint64_t kSecond = 1'000'000;

// ---- The rules alone.

struct RuleCase {
  const char* what;
  PathState state;
  // The four values in the table stand for: relay forced, direct path known, relay known, and when
  // the direct path was last heard.
  PathFacts facts;
  uint64_t now;
  PathAction action;
};
// GoogleTest finds this by argument lookup and prints the case's words on a failure instead of its
// raw bytes.
void PrintTo(const RuleCase& c, std::ostream* os) { *os << c.what; }

class PathRules : public ::testing::TestWithParam<RuleCase> {};

TEST_P(PathRules, DecideTheTurn) { EXPECT_EQ(net_rules::path_action(GetParam().state, GetParam().facts, GetParam().now), GetParam().action); }

// With `checked` left at 0, the wait of 2 s since the last check is long over at the times used
// below, so the 10 s counted from `switched` alone hold the first check back.
PathState on_relay(uint64_t switched, uint64_t checked = 0) {
  PathState s;
  s.on_relay = true;
  s.switched_at_us = switched;
  s.last_check_us = checked;
  return s;
}

// The limits are strict, so they are tested in pairs one microsecond apart. Last heard at 10 s,
// the direct path is kept at exactly 11 s and given up at 11 s + 1. A forced relay does not wait
// for silence: it applies even when the direct path was heard at that very moment, but only if a
// relay is known and not yet in use.
INSTANTIATE_TEST_SUITE_P(
    Cases, PathRules,
    ::testing::Values(
        RuleCase{"direct, 1.0 s quiet", {}, {false, true, true, 10 * kSecond}, 11 * kSecond, PathAction::kNone},
        RuleCase{"direct, just over 1 s quiet", {}, {false, true, true, 10 * kSecond}, 11 * kSecond + 1,
                 PathAction::kFallBack},
        RuleCase{"direct, quiet, no relay", {}, {false, true, false, 0}, 50 * kSecond, PathAction::kNone},
        RuleCase{"forced while direct", {}, {true, true, true, 10 * kSecond}, 10 * kSecond, PathAction::kForceRelay},
        RuleCase{"forced while on the relay", on_relay(0), {true, true, true, 0}, 50 * kSecond, PathAction::kNone},
        RuleCase{"forced without relay", {}, {true, true, false, 0}, 50 * kSecond, PathAction::kNone},
        RuleCase{"relay, 10 s after the switch", on_relay(kSecond), {false, true, true, 0}, 11 * kSecond,
                 PathAction::kNone},
        RuleCase{"relay, just over 10 s", on_relay(kSecond), {false, true, true, 0}, 11 * kSecond + 1,
                 PathAction::kCheckDirect},
        RuleCase{"relay, 2 s after a check", on_relay(kSecond, 20 * kSecond), {false, true, true, 0}, 22 * kSecond,
                 PathAction::kNone},
        RuleCase{"relay, over 2 s after a check", on_relay(kSecond, 20 * kSecond), {false, true, true, 0},
                 22 * kSecond + 1, PathAction::kCheckDirect},
        RuleCase{"relay, no direct path", on_relay(kSecond), {false, false, true, 0}, 50 * kSecond,
                 PathAction::kNone}));

// Only the id sent last is pending. Sending a new check while the previous one is still unanswered
// sets the count back to zero, so the answer to a does not help c.
TEST(PathChecks, TwoAnswersInARowSwitchBackAndAnUnansweredOneResets) {
  PathState s = on_relay(0);
  const transport::ice::TransactionId a{1}, b{2}, c{3}, d{4};
  net_rules::check_sent(s, a, 11 * kSecond);
  EXPECT_FALSE(net_rules::check_answered(s, a));  // one answer alone
  EXPECT_FALSE(net_rules::check_answered(s, a));  // the same answer again counts once
  net_rules::check_sent(s, b, 13 * kSecond);      // goes unanswered
  net_rules::check_sent(s, c, 15 * kSecond);      // the count starts again
  EXPECT_FALSE(net_rules::check_answered(s, c));
  // The late answer does not spoil the count either: c keeps its one answer, and d makes it two.
  EXPECT_FALSE(net_rules::check_answered(s, b));  // too late: not the pending one
  net_rules::check_sent(s, d, 17 * kSecond);
  EXPECT_TRUE(net_rules::check_answered(s, d));
}

// ---- The network thread on a driven clock.

class PathsSession : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose, so the two sockets share an IP address and differ only by
    // port. The tests tell the paths apart by that port.
    auto host = peer::UdpSocket::bind(SocketAddr::v4(127, 0, 0, 1, 0));
    auto relay = peer::UdpSocket::bind(SocketAddr::v4(127, 0, 0, 1, 0));
    auto keys = transport::handshake::StaticKeypair::generate();
    ASSERT_TRUE(host && relay && keys);
    host_.emplace(std::move(*host));
    relay_.emplace(std::move(*relay));
    responder_ = std::make_unique<peer::NoiseResponder>(*keys);
    keys_ = *keys;
    // The session and the helpers that parse or build checks must use this same key, or the checks
    // would not be recognised.
    check_key_.fill(0x42);
  }

  void TearDown() override {
    // The network thread goes before the session is ended, as it works on the session's net.
    // session_ is still empty when start() stopped at an early assertion.
    thread_.reset();
    if (session_) {
      session_->net->end_slot()->set(std::string("fin"));
      session_->playback.stop();
    }
  }

  // The session on the direct path (or with no paths at all), established.
  void start(bool brokered = true) {
    auto bound = net::socket(SocketAddr::v4(127, 0, 0, 1, 0));
    // Fatal assertions can only be used in functions returning void, so start() and the turn
    // helpers leave their results in members.
    ASSERT_TRUE(bound);
    NetInit init{.socket = std::move(*bound),
                 .host_addr = host_->local_addr(),
                 .host_name = "bureau",
                 .address_text = host_->local_addr().to_string(),
                 .host_key = keys_.public_key,
                 .end = new_end_slot()};
    // Leaves out the bandwidth test at the start, so the first datagram the host reads below is
    // the hello.
    init.opts.no_probe = true;
    // Without this block the session has no connection id, no paths and no check key, and notes_
    // stays empty, so note() is only for brokered sessions.
    if (brokered) {
      auto [tx, rx] = core::channel<PathNote>();
      notes_.emplace(std::move(rx));
      init.conn_id = kConnId;
      // force_ is a shared pointer, so a test can flip the flag while the session runs.
      init.paths = Paths{.notes = std::move(tx),
                         .direct = host_->local_addr(),
                         .relay = relay_->local_addr(),
                         .force_relay = force_,
                         .stats = std::make_shared<Guarded<std::optional<nlohmann::json>>>(),
                         .conn_id = kConnId,
                         .check_key = check_key_};
    }
    auto session = build_net(std::move(init));
    ASSERT_TRUE(session) << session.error().one_line();
    session_.emplace(std::move(*session));
    auto [tx, rx] = core::channel<NetEvent>();
    events_.emplace(std::move(rx));
    thread_ = NetThread::start(session_->net, tx, LoopProxy{});
    ASSERT_TRUE(thread_);
    // The driven clock starts from the real one. After this it moves only by the times the tests
    // pass in, while the recv calls on the sockets still wait in real time.
    now_ = transport::clock::now_us();
    // An empty datagram means a turn in which nothing arrived. This first one makes the session
    // send its hello.
    ASSERT_TRUE(thread_->turn_at(now_, {}, host_->local_addr()));
    auto hello = host_->recv(5s);
    ASSERT_TRUE(hello && *hello) << "no hello";
    auto answer = responder_->respond((*hello)->bytes, peer::Verdict::accept(), now_);
    ASSERT_TRUE(answer && answer->session);
    // Kept because heard_at() seals with it; the session opens only what its own handshake partner
    // sealed.
    host_session_.emplace(std::move(*answer->session));
    // The answer is handed to the turn directly, not sent through a socket, so its arrival time is
    // exactly now_.
    ASSERT_TRUE(thread_->turn_at(now_, answer->datagram, host_->local_addr()));
    ASSERT_TRUE(thread_->established());
    // The handshake answer is the last thing heard on the direct path, so the silence limits in
    // the tests count from here.
    established_at_ = now_;
  }

  // An idle turn at `at`.
  void idle_at(uint64_t at) {
    now_ = at;
    ASSERT_TRUE(thread_->turn_at(now_, {}, host_->local_addr()));
  }
  // A sealed datagram from the host arriving from `from` at `at`.
  void heard_at(uint64_t at, const SocketAddr& from) {
    now_ = at;
    // Any datagram that opens correctly counts as hearing the host. As it goes straight into the
    // turn, `from` can name the relay without the relay's socket sending anything.
    ASSERT_TRUE(host_session_->sealer.seal_into(core::Bytes{6}, sealed_));
    ASSERT_TRUE(thread_->turn_at(now_, sealed_, from));
  }
  void datagram_at(uint64_t at, core::ByteView bytes, const SocketAddr& from) {
    // For bytes that are not sealed by the session, such as checks and their responses.
    now_ = at;
    ASSERT_TRUE(thread_->turn_at(now_, bytes, from));
  }

  // The checks that reached the direct host since the last look.
  std::vector<transport::ice::ParsedCheck> checks_at_host() {
    std::vector<transport::ice::ParsedCheck> out;
    for (;;) {
      // Reads until the socket stays empty for 1 ms, and drops what does not parse as a check
      // under the key. The helper for responses reads the same socket, so each call of one also
      // throws away what the other would have found.
      auto got = host_->recv(1ms);
      if (!got || !*got) return out;
      if (auto check = transport::ice::parse_check((*got)->bytes, check_key_)) out.push_back(*check);
    }
  }
  // The check responses that reached the direct host since the last look.
  std::vector<transport::ice::ParsedCheckResp> responses_at_host() {
    std::vector<transport::ice::ParsedCheckResp> out;
    for (;;) {
      auto got = host_->recv(1ms);
      if (!got || !*got) return out;
      if (auto resp = transport::ice::parse_check_resp((*got)->bytes, check_key_)) out.push_back(*resp);
    }
  }
  core::Bytes answer(const transport::ice::ParsedCheck& check) {
    // The answer must repeat the check's id, since that is what the count goes by. The observed
    // address is a filler that no test here reads.
    return *transport::ice::check_resp(kConnId, check.id, SocketAddr::v4(127, 0, 0, 1, 1), check_key_);
  }

  std::optional<PathNote> note() {
    // Does not wait: a path switch happens inside turn_at, so its note is already in the channel
    // when the turn returns.
    auto got = notes_->try_recv();
    if (!got) return std::nullopt;
    return *got;
  }

  SocketAddr direct() const { return host_->local_addr(); }
  SocketAddr relay() const { return relay_->local_addr(); }
  Net& net() { return *session_->net; }

  static constexpr uint64_t kConnId = 0x5151515151515151;
  // Declared first and so destroyed last, after the session and the thread that may use files in
  // it.
  std::optional<test_support::TempHome> home_{std::in_place, "varnel-paths"};
  std::optional<peer::UdpSocket> host_;
  std::optional<peer::UdpSocket> relay_;
  std::unique_ptr<peer::NoiseResponder> responder_;
  transport::handshake::StaticKeypair keys_;
  transport::ice::CheckKey check_key_{};
  ForceRelay force_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<core::Receiver<PathNote>> notes_;
  std::optional<peer::HostSession> host_session_;
  std::optional<NetSession> session_;
  std::unique_ptr<NetThread> thread_;
  // Held so that the channel the thread reports into keeps its receiver for the whole test.
  std::optional<NetEventReceiver> events_;
  core::Bytes sealed_;
  uint64_t now_ = 0;
  uint64_t established_at_ = 0;
};

TEST_F(PathsSession, OneSecondOfDirectSilenceKeepsThePathAndMoreSwitchesToTheRelay) {
  start();
  // Captured only after start(), so the exact comparison below sees the switch message and nothing
  // from the handshake.
  test_support::StdoutCapture out;
  EXPECT_TRUE(net().is_host_addr(relay()));
  // Same IP address, other port: a datagram's source must match in both to count as the host.
  SocketAddr other_port = relay();
  other_port.set_port(static_cast<uint16_t>(relay().port() + 1));
  EXPECT_FALSE(net().is_host_addr(other_port));
  idle_at(established_at_ + kSecond);
  EXPECT_EQ(net().addr(), direct());
  idle_at(established_at_ + kSecond + 1);
  EXPECT_EQ(net().addr(), relay());
  EXPECT_TRUE(net().path_switched.load());
  auto n = note();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->label, "relay");
  EXPECT_EQ(n->addr, relay());
  EXPECT_EQ(out.text(), "chemin direct perdu : bascule sur le relais (" + relay().to_string() + ")\n");
  EXPECT_FALSE(net().keyframe_request.load());  // a switch asks for no key frame
}

TEST_F(PathsSession, ASilentHostCostsOneSecondDirectThenThreeOnTheRelay) {
  start();
  test_support::StdoutCapture out;
  // The 3 s on the relay count from the switch, not from the last word of the host. With the
  // handshake at 0, the switch comes at 1.000001 s, the session still stands at 4.000001 s and is
  // given up one microsecond later.
  const uint64_t switched = established_at_ + kSecond + 1;
  idle_at(switched);
  idle_at(switched + 3 * kSecond);
  EXPECT_TRUE(thread_->established());
  idle_at(switched + 3 * kSecond + 1);
  EXPECT_FALSE(thread_->established());
  EXPECT_NE(out.text().find("plus de nouvelles du host, nouvelle connexion…\n"), std::string::npos) << out.text();
}

TEST_F(PathsSession, OnTheRelayTheDirectPathIsCheckedAfterTenSecondsEveryTwo) {
  start();
  const uint64_t switched = established_at_ + kSecond + 1;
  idle_at(switched);
  ASSERT_EQ(net().addr(), relay());
  checks_at_host();  // nothing but what the direct path got before
  std::vector<uint64_t> checks;
  // Turns come every half second, so a check goes out at the first turn strictly past its limit.
  // At 12.5 s exactly 2 s have passed since the check at 10.5 s, which is not enough, so the next
  // leaves at 13 s. A fourth would be due at 18 s, after the loop ends.
  for (uint64_t t = switched + 500'000; t <= switched + 17 * kSecond; t += 500'000) {
    heard_at(t, relay());  // the relay keeps the session alive
    if (!checks_at_host().empty()) checks.push_back(t - switched);
  }
  // The first check goes out at the first turn after 10 s, then after 2 s.
  EXPECT_EQ(checks, (std::vector<uint64_t>{10'500'000, 13'000'000, 15'500'000}));
}

TEST_F(PathsSession, TwoAnsweredChecksInARowBringTheSessionBack) {
  start();
  test_support::StdoutCapture out;
  uint64_t t = established_at_ + kSecond + 1;
  idle_at(t);
  ASSERT_EQ(net().addr(), relay());
  (void)note();
  // Moves the shared time t in half-second turns until a check reaches the host. The relay is
  // heard in each turn, or the 3 s limit would end the session during the 10 s wait. t stays at
  // the check's time, so an answer given next arrives at that same moment.
  auto next_check = [&] {
    std::vector<transport::ice::ParsedCheck> got;
    while (got.empty()) {
      t += 500'000;
      heard_at(t, relay());
      got = checks_at_host();
    }
    return got.front();
  };
  const auto first = next_check();
  datagram_at(t, answer(first), direct());
  EXPECT_EQ(net().addr(), relay());  // one answer is not enough
  const auto second = next_check();
  (void)second;                      // unanswered: the count starts again
  const auto third = next_check();
  datagram_at(t, answer(third), direct());
  EXPECT_EQ(net().addr(), relay());
  const auto fourth = next_check();
  datagram_at(t, answer(fourth), direct());
  EXPECT_EQ(net().addr(), direct());
  // The note of the switch to the relay was taken out above, so this one belongs to the return.
  auto n = note();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->label, "p2p");
  EXPECT_NE(out.text().find("chemin direct rétabli : retour en direct (" + direct().to_string() + ")\n"),
            std::string::npos)
      << out.text();
  EXPECT_FALSE(net().keyframe_request.load());
}

TEST_F(PathsSession, AForcedRelayIsToldOnce) {
  start();
  test_support::StdoutCapture out;
  force_->store(true);
  // The direct path is heard in this very turn, so silence cannot be the cause of the switch.
  heard_at(established_at_ + 100'000, direct());
  EXPECT_EQ(net().addr(), relay());
  heard_at(established_at_ + 200'000, relay());
  // Well past the 10 s after which a session that chose the relay by itself would check the direct
  // path.
  heard_at(established_at_ + 20 * kSecond, relay());  // and no check of the direct path meanwhile
  EXPECT_TRUE(checks_at_host().empty());
  const std::string text = out.text();
  // Both lines are searched as one string, which also proves their order and that nothing is
  // printed between them.
  const std::string told = "relais imposé par un administrateur\nchemin direct perdu : bascule sur le relais (" +
                           relay().to_string() + ")\n";
  EXPECT_NE(text.find(told), std::string::npos) << text;
  // Starts after the first match, so a second telling anywhere later would be found.
  EXPECT_EQ(text.find("relais imposé", text.find(told) + told.size()), std::string::npos) << text;
}

TEST_F(PathsSession, TheHostsChecksAreAnsweredOnlyInABrokeredSession) {
  start();
  const transport::ice::TransactionId id{7};
  const auto check = *transport::ice::check(kConnId, id, 0, check_key_);
  // Empties the socket, so that the responses counted below come only from the check that follows.
  checks_at_host();
  datagram_at(now_ + 1, check, direct());
  const auto responses = responses_at_host();
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].id, id);
  // The response reports the source address of the check, here the one passed as `from`.
  EXPECT_EQ(responses[0].observed, direct());
}

TEST_F(PathsSession, ADirectTargetIgnoresChecksAndResponses) {
  start(false);
  const transport::ice::TransactionId id{7};
  // Both messages are well formed under the fixture's key; they are ignored because this session
  // was given no paths.
  const auto check = *transport::ice::check(kConnId, id, 0, check_key_);
  const auto resp = *transport::ice::check_resp(kConnId, id, direct(), check_key_);
  datagram_at(now_ + 1, check, direct());
  datagram_at(now_ + 1, resp, direct());
  EXPECT_TRUE(responses_at_host().empty());
  // Silent for more than a second: without a relay, only the 3-s rule applies.
  idle_at(established_at_ + 2 * kSecond);
  EXPECT_EQ(net().addr(), direct());
  EXPECT_TRUE(thread_->established());
}

// ---- PathSwitch on a Net alone.

TEST(PathSwitchOnNet, AnIpv4RelayOnADualStackSocketGetsTheMappedAddressAndItsMarking) {
  // Only finds out whether the machine has IPv6; the socket under test is `bound`.
  auto probe = net::socket(SocketAddr::v6_loopback(0));
  if (!probe) GTEST_SKIP() << "no IPv6 loopback here";
  auto relay = peer::UdpSocket::bind(SocketAddr::v4(127, 0, 0, 1, 0));
  auto bound = net::socket(SocketAddr::v4(0, 0, 0, 0, 0));
  ASSERT_TRUE(relay && bound);
  ASSERT_TRUE(bound->ipv6) << "no dual-stack socket here";
  auto [tx, rx] = core::channel<PathNote>();
  const SocketAddr direct = SocketAddr::v6_loopback(9);
  // Net receives a copy of paths and switch_to the original. Their senders feed the same channel,
  // which rx reads.
  Paths paths{.notes = std::move(tx), .direct = direct, .relay = relay->local_addr()};
  auto net = Net::create(NetInit{.socket = std::move(*bound), .host_addr = direct, .paths = paths});
  net->mark_qos();
  // The peer is still an IPv6 address, so only the switch to the relay brings the IPv4 marking.
  EXPECT_FALSE(net->marker().marked_v4);
  PathSwitch sw;
  test_support::StdoutCapture out;
  ASSERT_TRUE(sw.switch_to(*net, paths, true, 5));
  EXPECT_TRUE(net->marker().marked_v4);
  EXPECT_TRUE(sw.state.on_relay);
  // send_payload needs a sealer, and no handshake ran here. The relay only has to receive
  // something, so any key will do.
  auto sealer = transport::crypto::Sealer::create(core::Key32{1}, 7, transport::clock::now_us());
  ASSERT_TRUE(sealer);
  net->set_sealer(std::move(*sealer));
  net->send_payload(core::Bytes{4});
  auto got = relay->recv(2s);
  ASSERT_TRUE(got && *got);
  // An IPv6 socket refuses a plain IPv4 destination, so an address left unmapped would show up
  // here as a failed send.
  EXPECT_EQ(net->counters.tx_failed.load(), 0u);
  auto n = rx.try_recv();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->label, "relay");
}

TEST(PathSwitchOnNet, ToAPathNotKnownDoesNothing) {
  auto bound = net::socket(SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(bound);
  auto [tx, rx] = core::channel<PathNote>();
  const SocketAddr direct = SocketAddr::v4(127, 0, 0, 1, 9);
  // No relay is given, so the switch must return false and leave the address, the output and the
  // notes untouched.
  Paths paths{.notes = std::move(tx), .direct = direct};
  auto net = Net::create(NetInit{.socket = std::move(*bound), .host_addr = direct, .paths = paths});
  PathSwitch sw;
  test_support::StdoutCapture out;
  EXPECT_FALSE(sw.switch_to(*net, paths, true, 5));
  EXPECT_EQ(net->addr(), direct);
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE(rx.try_recv());
}

}  // namespace
}  // namespace varnel::client
