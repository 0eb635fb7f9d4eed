// The client side of the protocol against the test host over real UDP on
// loopback, IPv4 and IPv6: key probe, handshake with every scripted verdict,
// sealed payloads both ways with rotations, connectivity checks, STUN and
// the relay. Receives wait generously, only so that a fault cannot hang a
// test; nothing here measures time.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/random.h"
#include "peer/printers.h"
#include "peer/relay.h"
#include "peer/test_host.h"
#include "peer/udp_socket.h"
#include "proto/stun.h"
#include "proto/wire.h"
#include "transport/crypto.h"
#include "transport/handshake.h"
#include "transport/ice.h"

namespace varnel::transport {
namespace {

using core::Bytes;
using core::ByteView;
using core::SocketAddr;
using handshake::ClientHandshake;
using handshake::Established;
using handshake::HandshakeError;
using handshake::HandshakeResult;
using handshake::StaticKeypair;
using peer::HandshakeScript;
using peer::TestHost;
using peer::TestHostConfig;
using peer::UdpSocket;

using namespace std::chrono_literals;

// Long enough for a loaded machine; reached only when something is wrong.
constexpr auto kPatience = 20s;
constexpr uint64_t kConn = 0x5EED00C0FFEE0001;
constexpr const char* kAppVersion = "0.1.262";

// Port 0 lets the system pick a free port, so sockets and hosts never compete for a fixed one. The
// address actually bound is read back later.
const SocketAddr kLoopbackV4 = SocketAddr::v4(127, 0, 0, 1, 0);
const SocketAddr kLoopbackV6 = SocketAddr::v6_loopback(0);

std::string family_name(const testing::TestParamInfo<SocketAddr>& info) {
  return info.param.is_v4() ? "IPv4" : "IPv6";
}

// Turns either outcome into text for failure messages, touching error() only when there is one.
std::string describe(const HandshakeResult<Established>& result) {
  return result ? "established" : result.error().debug();
}

Bytes bytes_of(std::initializer_list<uint8_t> list) { return Bytes(list); }

// The client's end of the conversation: a socket of the test's family, a
// device key, and the session's sealer and opener once established.
class LoopbackTest : public testing::TestWithParam<SocketAddr> {
 protected:
  // Prepares the client side alone. Each test starts its own host or relay, since their
  // configurations differ.
  void SetUp() override {
    auto sock = UdpSocket::bind(GetParam());
    ASSERT_TRUE(sock) << sock.error().one_line();
    socket_.emplace(std::move(*sock));
    auto keys = StaticKeypair::generate();
    ASSERT_TRUE(keys);
    device_ = *keys;
  }

  UdpSocket& socket() { return *socket_; }

  void start_host(TestHostConfig config = {}) {
    // Overrides whatever address the caller set, so that the host is always in the same family as
    // the client's socket.
    config.bind = GetParam();
    auto started = TestHost::start(std::move(config));
    ASSERT_TRUE(started) << started.error().one_line();
    host_ = std::move(*started);
  }

  void start_host(HandshakeScript script) {
    TestHostConfig config;
    config.script = std::move(script);
    start_host(std::move(config));
  }

  // Valid only after start_host has succeeded; before that there is no host to refer to.
  TestHost& host() { return *host_; }

  // The next datagram to the client's socket; fails the test on silence.
  peer::Datagram receive() {
    // The result has two layers: an error from the socket, or success with an empty optional when
    // the wait ran out. Both are tested before the datagram is taken out.
    auto got = socket().recv(kPatience);
    EXPECT_TRUE(got) << got.error().one_line();
    EXPECT_TRUE(got && *got) << "nothing arrived";
    // After a failure the caller gets an empty datagram, so its own checks must allow for zero
    // bytes before indexing.
    return got && *got ? std::move(**got) : peer::Datagram{};
  }

  void send(ByteView bytes, const SocketAddr& to) {
    auto sent = socket().send_to(bytes, to);
    ASSERT_TRUE(sent) << sent.error().one_line();
  }

  ClientHandshake start_handshake(uint64_t conn_id = kConn) {
    // Needs a running host, because the handshake is built for the host's public key.
    auto hs = ClientHandshake::start_as(device_.private_key, host().public_key(), conn_id, kAppVersion, {},
                                        core::now_us(), 0);
    EXPECT_TRUE(hs) << hs.error().debug();
    return std::move(*hs);
  }

  // One whole exchange: the hello out, the host's answer back, and finish.
  HandshakeResult<Established> handshake(uint64_t conn_id = kConn) {
    ClientHandshake hs = start_handshake(conn_id);
    send(hs.datagram(), host().addr());
    peer::Datagram answer = receive();
    EXPECT_EQ(answer.from, host().addr());
    // finish consumes the handshake, hence the move. A further attempt needs a new
    // ClientHandshake.
    return std::move(hs).finish(answer.bytes);
  }

  void establish() {
    auto result = handshake();
    ASSERT_TRUE(result) << describe(result);
    // session() may be used from here on. Sealer and opener both live in this one object and carry
    // the counters and keys from call to call.
    session_.emplace(std::move(*result));
  }

  Established& session() { return *session_; }

  void seal_and_send(ByteView payload) {
    Bytes datagram;
    ASSERT_TRUE(session().sealer.seal_into(payload, datagram));
    send(datagram, host().addr());
  }

  // A sealed datagram from the host, still sealed.
  Bytes receive_sealed() {
    peer::Datagram d = receive();
    EXPECT_FALSE(d.bytes.empty());
    // The empty case is handled first, because a receive that timed out returns no bytes to index.
    EXPECT_EQ(d.bytes.empty() ? 0 : d.bytes[0], crypto::kSealedKind);
    return std::move(d.bytes);
  }

  // Opens a copy of `sealed` at `now`: the payload, or the open code.
  std::expected<Bytes, crypto::OpenCode> open(Bytes sealed, uint64_t now) {
    // The datagram is taken by value, so the caller's bytes stay sealed and the tests can offer
    // the same one again as a replay or at another time.
    auto opened = session().opener.open(sealed, now);
    if (!opened) return std::unexpected(opened.error());
    return Bytes(opened->payload.begin(), opened->payload.end());
  }

  Bytes host_received() {
    // Takes the oldest payload waiting in the host's queue, so calls must follow the order in
    // which the payloads were sent.
    auto got = host().payloads().recv_timeout(kPatience);
    EXPECT_TRUE(got) << "the host opened nothing";
    return got ? *got : Bytes{};
  }

  std::optional<UdpSocket> socket_;
  StaticKeypair device_;
  std::unique_ptr<TestHost> host_;
  std::optional<Established> session_;
};

// Runs each test of the fixture twice, once per address family, with the family as the suffix of
// its name.
INSTANTIATE_TEST_SUITE_P(Loopback, LoopbackTest, testing::Values(kLoopbackV4, kLoopbackV6), family_name);

// ---- key probe -------------------------------------------------------------

TEST_P(LoopbackTest, KeyProbeGetsTheHostsKeyAndNameWithOurNonce) {
  TestHostConfig config;
  config.name = "salon";
  start_host(config);
  auto request = proto::wire::KeyRequest::random();
  ASSERT_TRUE(request);
  send(request->encode(), host().addr());
  peer::Datagram answer = receive();
  EXPECT_EQ(answer.from, host().addr());
  auto reply = proto::wire::KeyReply::decode(answer.bytes);
  ASSERT_TRUE(reply) << reply.error();
  // The echoed nonce ties the reply to this request; without it an old or unrelated key reply
  // would look the same.
  EXPECT_EQ(reply->nonce, request->nonce);
  EXPECT_EQ(reply->key, host().public_key());
  EXPECT_EQ(reply->name, "salon");
}

// ---- handshake and sealed payloads ------------------------------------------

TEST_P(LoopbackTest, HandshakeEstablishesAndPayloadsTravelSealedBothWays) {
  start_host();
  establish();
  EXPECT_EQ(session().peer_key, host().public_key());
  EXPECT_EQ(session().resp.status(), 0u);
  EXPECT_EQ(session().resp.app_version(), peer::kHostAppVersion);

  // The client is finished as soon as it has the answer, so the host's view of the session is
  // waited for before it is read.
  ASSERT_TRUE(host().wait_session(kPatience));
  auto hello = host().session_hello();
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->conn_id, kConn);
  EXPECT_EQ(hello->client_key, device_.public_key);
  EXPECT_EQ(hello->hello.app_version(), kAppVersion);
  EXPECT_EQ(host().client_addr(), socket().local_addr());

  const std::vector<Bytes> upstream = {bytes_of({4, 1, 2, 3}), bytes_of({3}), Bytes(1400, 0x5A)};
  // All three go out before the first is read back, so this also checks that the host keeps their
  // order.
  for (const auto& payload : upstream) seal_and_send(payload);
  for (const auto& payload : upstream) EXPECT_EQ(host_received(), payload);

  // The empty payload is deliberate: a datagram of nothing but header and tag must still open, and
  // to an empty result rather than an error.
  const std::vector<Bytes> downstream = {bytes_of({2, 9, 9}), bytes_of({}), Bytes(1436, 0xC3)};
  const uint64_t now = core::now_us();
  for (uint64_t i = 0; i < downstream.size(); ++i) {
    ASSERT_TRUE(host().send_payload(downstream[i]));
    Bytes sealed = receive_sealed();
    // The counter is stored at byte 12 of the header, lowest byte first. A fresh session starts at
    // 0 and each payload takes the next number.
    EXPECT_EQ(core::load_u64le(sealed.data() + 12), i) << "counter";
    EXPECT_EQ(open(sealed, now), downstream[i]);
  }
  EXPECT_EQ(host().stats().sessions, 1u);
  EXPECT_EQ(host().stats().open_failed, 0u);
}

struct VerdictCase {
  const char* what;
  HandshakeScript script;
  HandshakeError expected;
};

TEST_P(LoopbackTest, ScriptedVerdictsGiveTheirHandshakeErrors) {
  const std::vector<VerdictCase> cases = {
      {"status 1 with version 3", HandshakeScript::unsupported_version(3), HandshakeError::Version{3}},
      {"status 7", HandshakeScript::refuse(7), HandshakeError::Refused{}},
      {"status 2", HandshakeScript::refuse(2), HandshakeError::Refused{}},
      {"another connection id", HandshakeScript::wrong_conn_id(), HandshakeError::Malformed{}},
  };
  start_host();
  uint64_t conn = kConn;
  // Each case runs under its own connection id, kConn + 1 to kConn + 4, so it is a new connection
  // to the one running host and not a repeat of the last.
  for (const auto& c : cases) {
    host().set_script(c.script);
    auto result = handshake(++conn);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error(), c.expected) << c.what << ": " << result.error().debug();
  }
}

TEST_P(LoopbackTest, AnswerWithAByteFlippedAfterItsHeaderIsANoiseError) {
  start_host(HandshakeScript::corrupted(12));
  auto result = handshake();
  ASSERT_FALSE(result);
  // Checks the kind of the error alone; its details are printed but not compared.
  EXPECT_TRUE(result.error().is<HandshakeError::Noise>()) << result.error().debug();
}

TEST_P(LoopbackTest, ResentHelloGetsTheSameBytesBackAndNoSecondSession) {
  start_host();
  ClientHandshake hs = start_handshake();
  send(hs.datagram(), host().addr());
  peer::Datagram first = receive();
  // datagram() can be sent repeatedly, since the handshake is spent only by finish.
  send(hs.datagram(), host().addr());
  peer::Datagram second = receive();
  EXPECT_EQ(first.bytes, second.bytes);
  EXPECT_EQ(host().stats().sessions, 1u);
  // Two answers but one session: the host repeated its first answer instead of starting over, so
  // the client can finish with either copy.
  EXPECT_EQ(host().stats().answers, 2u);
  auto result = std::move(hs).finish(second.bytes);
  EXPECT_TRUE(result) << describe(result);
}

// A key probe after the hellos: its reply arriving first shows that the
// hellos before it went unanswered, without waiting on silence.
TEST_P(LoopbackTest, DroppedHellosGoUnansweredUntilTheScriptRunsOut) {
  start_host(HandshakeScript::dropping_first(2));
  ClientHandshake hs = start_handshake();
  send(hs.datagram(), host().addr());
  send(hs.datagram(), host().addr());
  auto probe = proto::wire::KeyRequest::random();
  ASSERT_TRUE(probe);
  send(probe->encode(), host().addr());
  // 0x48 starts the key probe's reply. An answer to one of the hellos would have been sent earlier
  // and would be read here in its place.
  EXPECT_EQ(receive().bytes[0], 0x48) << "a dropped hello was answered";

  // The same hello a third time. The script drops two, so this one is answered and the handshake
  // completes as if nothing had been lost.
  send(hs.datagram(), host().addr());
  peer::Datagram answer = receive();
  auto result = std::move(hs).finish(answer.bytes);
  EXPECT_TRUE(result) << describe(result);
  EXPECT_EQ(host().stats().hellos_dropped, 2u);
}

TEST_P(LoopbackTest, SilentHostAnswersNoHello) {
  start_host(HandshakeScript::silence());
  ClientHandshake hs = start_handshake();
  send(hs.datagram(), host().addr());
  auto probe = proto::wire::KeyRequest::random();
  ASSERT_TRUE(probe);
  send(probe->encode(), host().addr());
  EXPECT_EQ(receive().bytes[0], 0x48) << "the silent host answered the hello";
  // The hello is counted although nothing is sent back, which shows that it arrived and was left
  // unanswered on purpose.
  EXPECT_EQ(host().stats().hellos, 1u);
  EXPECT_EQ(host().stats().answers, 0u);
}

// ---- rotation ----------------------------------------------------------------

TEST_P(LoopbackTest, ClientFollowsTheHostsKeyRotationsAndRefusesReplays) {
  TestHostConfig config;
  // The host changes key after three datagrams, so seven payloads cover two rotations: 0 to 2
  // under the first key, 3 to 5 under the second, 6 under the third.
  config.rotation.max_packets = 3;
  start_host(config);
  establish();

  std::vector<Bytes> sealed;
  for (uint8_t i = 0; i < 7; ++i) {
    ASSERT_TRUE(host().send_payload(bytes_of({2, i})));
    // Collected first and opened later, so the test decides at which time each one reaches the
    // opener.
    sealed.push_back(receive_sealed());
  }
  // The client opens the first six at once; the seventh comes with the
  // host's second rotation, once the client's grace period for the first
  // key is over (until then that phase still means the old key).
  const uint64_t t = core::now_us();
  // The phase flips between 0 and 1, so the third key shows the same phase as the first. Datagram
  // 6 is therefore opened six seconds on, when phase 0 no longer stands for the old key.
  const std::vector<uint8_t> phases = {0, 0, 0, 1, 1, 1, 0};
  for (size_t i = 0; i < sealed.size(); ++i) {
    const uint64_t now = i < 6 ? t : t + 6'000'000;
    EXPECT_EQ(sealed[i][1], phases[i]) << "datagram " << i;
    EXPECT_EQ(open(sealed[i], now), bytes_of({2, static_cast<uint8_t>(i)})) << "datagram " << i;
    EXPECT_EQ(session().opener.phase(), phases[i]) << "after datagram " << i;
  }
  for (size_t i = 0; i < sealed.size(); ++i) {
    auto again = open(sealed[i], t + 6'000'000);
    ASSERT_FALSE(again) << "replay of datagram " << i << " opened";
    // The two newest keys remember what they opened; the first key is gone.
    if (i >= 3) {
      EXPECT_EQ(again.error(), crypto::OpenCode::Replayed) << "datagram " << i;
    }
  }
  EXPECT_EQ(host().stats().open_failed, 0u);
}

TEST_P(LoopbackTest, OldPhaseOpensWithinTheGracePeriodOnlyAfterARotationOnCommand) {
  start_host();
  establish();
  ASSERT_TRUE(host().send_payload(bytes_of({2, 1})));
  Bytes before = receive_sealed();
  ASSERT_TRUE(host().send_payload(bytes_of({2, 2})));
  // Sealed under the old key and held back, to play a datagram that the network delivers after the
  // rotation.
  Bytes late = receive_sealed();
  ASSERT_TRUE(host().rotate_send_key());
  EXPECT_EQ(host().send_phase(), 1);
  ASSERT_TRUE(host().send_payload(bytes_of({2, 3})));
  Bytes after = receive_sealed();
  EXPECT_EQ(after[1], 1);

  const uint64_t t = core::now_us();
  EXPECT_EQ(open(before, t), bytes_of({2, 1}));
  // The first datagram of the new phase is what moves the client to the next key; the host sends
  // no separate notice. The grace period for the old key runs from this t.
  EXPECT_EQ(open(after, t), bytes_of({2, 3})) << "the new phase opens and rotates the client";
  EXPECT_EQ(session().opener.phase(), 1);
  Bytes late_copy = late;
  // The later time is tried first on purpose. This failed open must not throw the old key away, or
  // the next line, four seconds earlier on the injected clock, could not succeed.
  EXPECT_EQ(open(late_copy, t + 6'000'000), std::unexpected(crypto::OpenCode::Unauthentic))
      << "past the grace period";
  EXPECT_EQ(open(late, t + 2'000'000), bytes_of({2, 2})) << "inside the grace period";
}

TEST_P(LoopbackTest, HostFollowsTheClientsKeyRotation) {
  start_host();
  establish();
  seal_and_send(bytes_of({3, 1}));
  EXPECT_EQ(host_received(), bytes_of({3, 1}));
  // Rotates by hand between two payloads. The host learns of it from the second datagram alone and
  // must open it without a new handshake.
  ASSERT_TRUE(session().sealer.rotate(core::now_us()));
  seal_and_send(bytes_of({3, 2}));
  EXPECT_EQ(host_received(), bytes_of({3, 2}));
}

TEST_P(LoopbackTest, ChannelHandlerTakesItsPayloadsAndMayAnswer) {
  start_host();
  // Registered before the session exists, so that no payload can arrive ahead of the handler. The
  // first payload byte, 4 here, selects it.
  host().on_channel(4, [](TestHost& h, ByteView payload) {
    Bytes echo(payload.begin(), payload.end());
    echo.push_back(0xEE);
    (void)h.send_payload(echo);
  });
  establish();
  seal_and_send(bytes_of({4, 7}));
  seal_and_send(bytes_of({3, 8}));
  EXPECT_EQ(open(receive_sealed(), core::now_us()), bytes_of({4, 7, 0xEE}));
  // This is the first entry in the host's queue although {4, 7} was sent earlier, so the handler
  // took that payload instead of sharing it.
  EXPECT_EQ(host_received(), bytes_of({3, 8})) << "other channels still reach the payload channel";
}

// ---- connectivity checks -----------------------------------------------------

class LoopbackChecks : public LoopbackTest {
 protected:
  void SetUp() override {
    // The base set-up comes first, as it binds the client's socket. Tests of this fixture find a
    // host already running that knows kConn and key_.
    LoopbackTest::SetUp();
    for (size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<uint8_t>(0xC0 + i);
    TestHostConfig config;
    config.checks = peer::CheckSession{kConn, key_};
    start_host(config);
  }

  void send_check(uint64_t conn_id, const ice::TransactionId& id, const ice::CheckKey& key) {
    auto check = ice::check(conn_id, id, 0, key);
    ASSERT_TRUE(check);
    send(*check, host().addr());
  }

  ice::CheckKey key_{};
};

INSTANTIATE_TEST_SUITE_P(Loopback, LoopbackChecks, testing::Values(kLoopbackV4, kLoopbackV6), family_name);

TEST_P(LoopbackChecks, HostAnswersOnlyChecksOfItsSessionAndKey) {
  ice::CheckKey other_key = key_;
  other_key[0] ^= 1;
  // The two checks that must be ignored go out before the valid one. If either were answered, its
  // id would arrive first, so nothing has to wait on silence.
  send_check(kConn + 1, {1}, key_);
  send_check(kConn, {2}, other_key);
  send_check(kConn, {3}, key_);
  peer::Datagram answer = receive();
  auto resp = ice::parse_check_resp(answer.bytes, key_);
  ASSERT_TRUE(resp) << "not a check response";
  EXPECT_EQ(resp->id, ice::TransactionId{3}) << "a check of another session or key was answered";
  // The response tells the client the address its check was seen from, which on loopback is the
  // socket's own.
  EXPECT_EQ(resp->observed, socket().local_addr());
  EXPECT_EQ(core::load_u64le(answer.bytes.data() + 4), kConn);
  // Confirms that the first two checks arrived and were ignored, rather than lost on the way.
  EXPECT_EQ(host().stats().checks_ignored, 2u);
}

// Both sides search at once, as a brokered set-up does: each checks the
// other's candidate and answers the other's checks.
TEST_P(LoopbackChecks, BothSidesFindThePathThroughTheirCheckers) {
  const SocketAddr unreachable = socket().local_addr().is_v4() ? SocketAddr::v4(127, 0, 0, 1, 9)
                                                               : SocketAddr::v6_loopback(9);
  ice::Checker checker(kConn, key_);
  checker.add_remote(ice::Candidate{host().addr(), 100, ice::CandidateKind::Host});
  // A candidate where no answer is expected, carrying the larger value, 200 against 100. The
  // checker must still settle on the path that answered.
  checker.add_remote(ice::Candidate{unreachable, 200, ice::CandidateKind::Host});
  host().add_client_candidate(ice::Candidate{socket().local_addr(), 100, ice::CandidateKind::Host});

  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // Runs until both sides have a path, not just the client: the host's own search depends on this
  // loop answering its checks. On a timeout the comparisons below fail.
  while ((!checker.best() || !host().check_best()) && std::chrono::steady_clock::now() < deadline) {
    auto out = checker.next_check(core::now_us());
    ASSERT_TRUE(out);
    if (*out) send((*out)->datagram, (*out)->to);
    // A short wait, so that the loop soon returns to next_check. Silence is normal here and just
    // starts another turn.
    auto got = socket().recv(5ms);
    ASSERT_TRUE(got);
    if (!*got) continue;
    const peer::Datagram& d = **got;
    // One socket receives both the host's checks and the responses to ours. Whatever answer_check
    // does not recognise as a check for this session is offered to the checker as a response.
    if (auto answer = ice::answer_check(d.bytes, d.from, kConn, key_)) send(*answer, d.from);
    else checker.on_response(d.bytes, d.from);
  }
  EXPECT_EQ(checker.best(), host().addr());
  EXPECT_EQ(host().check_best(), socket().local_addr());
}

// ---- STUN and relay ----------------------------------------------------------

class LoopbackRelay : public LoopbackTest {
 protected:
  void start_relay(peer::RelayConfig config = {}) {
    config.bind = GetParam();
    auto started = peer::RelayServer::start(std::move(config));
    ASSERT_TRUE(started) << started.error().one_line();
    relay_ = std::move(*started);
  }

  // Binds one side of kConn and returns the acknowledgement, which carries the address the relay
  // saw and a status; 0 means accepted. The request leaves from the given socket, because the
  // relay forwards to the address it came from.
  proto::wire::RelayBindAck bind(const UdpSocket& from, uint8_t side, Bytes token = {0x70, 0x6B}) {
    proto::wire::RelayBind request{token, kConn, side};
    auto sent = from.send_to(request.encode(), relay_->addr());
    EXPECT_TRUE(sent);
    auto got = from.recv(kPatience);
    EXPECT_TRUE(got && *got) << "no acknowledgement";
    if (!got || !*got) return {};
    auto ack = proto::wire::RelayBindAck::decode((*got)->bytes);
    EXPECT_TRUE(ack) << ack.error();
    return ack ? *ack : proto::wire::RelayBindAck{};
  }

  std::unique_ptr<peer::RelayServer> relay_;
};

INSTANTIATE_TEST_SUITE_P(Loopback, LoopbackRelay, testing::Values(kLoopbackV4, kLoopbackV6), family_name);

TEST_P(LoopbackRelay, StunTellsTheClientItsAddress) {
  start_relay();
  proto::stun::TransactionId id;
  ASSERT_TRUE(core::fill_random(id));
  send(proto::stun::binding_request(id), relay_->addr());
  peer::Datagram answer = receive();
  // The parser is given the id of the request, so a response to some other request would not
  // count.
  EXPECT_EQ(proto::stun::parse_binding_response(answer.bytes, id), socket().local_addr());
}

TEST_P(LoopbackRelay, BindsTwoSidesAndForwardsBothWays) {
  start_relay();
  auto other = UdpSocket::bind(GetParam());
  ASSERT_TRUE(other);
  // Both sides bind under the same connection id, and the side number, 0 or 1, is what tells them
  // apart.
  EXPECT_EQ(bind(socket(), 0), (proto::wire::RelayBindAck{socket().local_addr(), kConn, 0}));
  EXPECT_EQ(bind(*other, 1), (proto::wire::RelayBindAck{other->local_addr(), kConn, 0}));

  const Bytes up = {0x42, 1, 2, 3};
  send(up, relay_->addr());
  auto at_host = other->recv(kPatience);
  ASSERT_TRUE(at_host && *at_host);
  EXPECT_EQ((*at_host)->bytes, up);
  // Each end sees the relay as the sender, never the other end's address, while the bytes arrive
  // unchanged.
  EXPECT_EQ((*at_host)->from, relay_->addr());

  const Bytes down = {0x41, 4, 5};
  ASSERT_TRUE(other->send_to(down, relay_->addr()));
  peer::Datagram at_client = receive();
  EXPECT_EQ(at_client.bytes, down);
  EXPECT_EQ(at_client.from, relay_->addr());
  EXPECT_EQ(relay_->stats().forwarded, 2u);
}

TEST_P(LoopbackRelay, RefusesABindWithAnotherToken) {
  peer::RelayConfig config;
  config.token = Bytes{1, 2, 3};
  config.refusal_status = 4;
  start_relay(config);
  EXPECT_EQ(bind(socket(), 0, {9, 9}).status, 4);
  // The same socket and side succeed right after the refusal, so a wrong token leaves nothing
  // behind that blocks a correct one.
  EXPECT_EQ(bind(socket(), 0, {1, 2, 3}).status, 0);
}

// The whole handshake through the relay, the host bound as the other side.
TEST_P(LoopbackRelay, HandshakeAndPayloadsPassThroughTheRelay) {
  start_relay();
  start_host();
  // Sent from the host's own socket, so that the relay learns the host's address as side 1.
  ASSERT_TRUE(host().send_raw(proto::wire::RelayBind{{0x70, 0x6B}, kConn, 1}.encode(), relay_->addr()));
  EXPECT_EQ(bind(socket(), 0).status, 0);
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (relay_->stats().binds < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  // The acknowledgement of the host's bind goes to the host, so the relay's counter is polled
  // instead. A hello sent before both sides are bound would have nowhere to go.
  ASSERT_EQ(relay_->stats().binds, 2u);

  // Written out step by step because handshake() and seal_and_send() address the host directly,
  // while here everything must go to the relay.
  ClientHandshake hs = start_handshake();
  send(hs.datagram(), relay_->addr());
  peer::Datagram answer = receive();
  EXPECT_EQ(answer.from, relay_->addr());
  auto result = std::move(hs).finish(answer.bytes);
  ASSERT_TRUE(result) << describe(result);
  session_.emplace(std::move(*result));
  // To the host the relay is the client, and its replies take the same way back.
  EXPECT_EQ(host().client_addr(), relay_->addr());

  Bytes datagram;
  ASSERT_TRUE(session().sealer.seal_into(bytes_of({4, 1}), datagram));
  send(datagram, relay_->addr());
  EXPECT_EQ(host_received(), bytes_of({4, 1}));
  ASSERT_TRUE(host().send_payload(bytes_of({2, 2})));
  EXPECT_EQ(open(receive_sealed(), core::now_us()), bytes_of({2, 2}));
}

// The relay's readers take datagrams from anyone.
TEST(RelayRobustness, RandomAndMutatedDatagramsNeverCrashTheReaders) {
  std::mt19937 rng(0x4E1A);
  const SocketAddr from = SocketAddr::v4(192, 0, 2, 8, 4000);
  proto::stun::TransactionId id{7};
  auto request = proto::stun::binding_request(id);
  const std::vector<Bytes> seeds = {Bytes(request.begin(), request.end()),
                                    proto::wire::RelayBind{{1, 2, 3}, kConn, 1}.encode()};
  for (int i = 0; i < 20000; ++i) {
    Bytes d;
    // Odd rounds are noise of up to 47 bytes, about half of it starting with 0x43 or 0x00 to get
    // past a first-byte check. Even rounds take a valid message, alter it in one to three places
    // and cut about half of them short.
    if (i % 2) {
      d.resize(rng() % 48);
      for (auto& b : d) b = static_cast<uint8_t>(rng());
      if (!d.empty() && rng() % 2) d[0] = rng() % 2 ? 0x43 : 0x00;
    } else {
      d = seeds[rng() % seeds.size()];
      for (int n = rng() % 3; n >= 0; --n) d[rng() % d.size()] ^= static_cast<uint8_t>(rng());
      if (rng() % 2) d.resize(rng() % (d.size() + 1));
    }
    // Trims the spare capacity, so that a read past the last byte leaves the allocation and the
    // sanitizer can see it.
    Bytes exact = d;
    exact.shrink_to_fit();
    if (auto bind = peer::parse_relay_bind(exact)) {
      // A parsed token must fit into the datagram next to 15 bytes of other fields, so a length
      // field that claims more than arrived must be refused.
      EXPECT_GE(d.size(), 15 + bind->token.size());
    }
    if (auto answer = peer::stun_binding_response(exact, from)) {
      ASSERT_GE(d.size(), 20u);
      proto::stun::TransactionId asked;
      // A STUN header is 20 bytes with the transaction id in the last 12. The answer has to carry
      // that id, mutated or not, and report the sender's address.
      std::copy(d.begin() + 8, d.begin() + 20, asked.begin());
      EXPECT_EQ(proto::stun::parse_binding_response(*answer, asked), from);
    }
  }
}

}  // namespace
}  // namespace varnel::transport
