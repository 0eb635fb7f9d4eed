// The Net handle against the test host over real loopback sockets: key
// exchange through the handshake helpers, sealed payloads both ways, the
// reliable input channel, the source check and sealing from several threads.
#include "session/net.h"

#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "session/handshake_start.h"
#include "session/net/socket.h"
#include "session/net_thread/patient_limits.h"
#include "core/clock.h"
#include "peer/reliable_host.h"
#include "peer/test_host.h"
#include "peer/udp_socket.h"
#include "proto/control.h"
#include "transport/crypto.h"
#include "transport/reliable.h"

namespace varnel::client {
namespace {

using core::SocketAddr;
using namespace std::chrono_literals;

bool system_has_ipv6() { return net::open(SocketAddr::v6_loopback(0), false).has_value(); }

transport::handshake::StaticKeypair device_keys() {
  auto keys = transport::handshake::StaticKeypair::generate();
  EXPECT_TRUE(keys);
  return *keys;
}

// A Net on a session socket bound as the product binds it (the wildcard of
// the host's family; dual-stack for IPv4), towards `host_addr`.
std::shared_ptr<Net> make_net(const SocketAddr& host_addr, const core::Key32& host_key,
                              std::optional<uint64_t> conn_id = std::nullopt, const NetTimeLimits& limits = {}) {
  auto bound = net::socket(host_addr.is_v6() ? SocketAddr(SocketAddr::V6{}, 0) : SocketAddr::v4(0, 0, 0, 0, 0));
  EXPECT_TRUE(bound) << bound.error().one_line();
  EXPECT_TRUE(bound->socket.set_recv_timeout(20ms));
  NetInit init{.socket = std::move(*bound),
               .host_addr = host_addr,
               .host_name = "host de test",
               .address_text = host_addr.to_string(),
               .host_key = host_key,
               .device_keys = device_keys(),
               .conn_id = conn_id,
               .limits = limits};
  return Net::create(std::move(init));
}

// What the network thread does with one datagram, reduced to what these
// tests need: the source check, then the handshake answer or a sealed payload.
class NetAgainstHost : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    bool v6 = GetParam();
    if (v6 && !system_has_ipv6()) GTEST_SKIP() << "no IPv6 on this system";
    auto host = peer::TestHost::start({.bind = v6 ? SocketAddr::v6_loopback(0) : SocketAddr::v4(127, 0, 0, 1, 0)});
    ASSERT_TRUE(host) << host.error().one_line();
    host_ = std::move(*host);
    // Input is kept until it is acknowledged: the resends here run on this
    // thread, which a busy machine may leave asleep past the half second a
    // session gives a message.
    net_ = make_net(host_->addr(), host_->public_key(), std::nullopt, session_test::patient_limits());
  }

  // Runs the key exchange as the network thread does: begin, send, resend
  // every 250 ms, finish on the host's answer.
  void handshake() {
    auto [tx, rx] = core::channel<NetEvent>();
    Phase phase = begin_handshake(*net_, tx, LoopProxy{});
    auto* shaking = std::get_if<Phase::Handshaking>(&phase.state);
    ASSERT_NE(shaking, nullptr);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      uint64_t now = core::now_us();
      if (shaking->last_send_us == 0 || now - shaking->last_send_us > 250'000) {
        net_->send_raw(shaking->handshake->datagram());
        shaking->last_send_us = now;
      }
      auto got = receive_from_host();
      if (!got || got->empty() || (*got)[0] != 0x41) continue;
      auto done = std::move(*shaking->handshake).finish(*got);
      ASSERT_TRUE(done) << done.error();
      net_->set_sealer(std::move(done->sealer));
      opener_.emplace(std::move(done->opener));
      return;
    }
    FAIL() << "no answer to the handshake";
  }

  // One datagram from the host's address within the socket's time-out.
  std::optional<core::Bytes> receive_from_host() {
    std::vector<uint8_t> buffer(2048);
    auto got = net_->socket().recv_from(buffer);
    if (!got || !*got) return std::nullopt;
    if (!net_->is_host_addr((*got)->from)) {
      ++foreign_;
      return std::nullopt;
    }
    return core::Bytes(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>((*got)->size));
  }

  // The next opened payload from the host, waiting at most `timeout`.
  std::optional<core::Bytes> receive_payload(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto got = receive_from_host();
      if (!got || got->empty() || (*got)[0] != transport::crypto::kSealedKind) continue;
      auto opened = opener_->open(*got);
      if (!opened) continue;
      return core::Bytes(opened->payload.begin(), opened->payload.end());
    }
    return std::nullopt;
  }

  std::unique_ptr<peer::TestHost> host_;
  std::shared_ptr<Net> net_;
  std::optional<transport::crypto::Opener> opener_;
  int foreign_ = 0;
};

INSTANTIATE_TEST_SUITE_P(Families, NetAgainstHost, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Ipv6" : "Ipv4"; });

proto::control::ControlMessage ping(uint64_t t0) {
  proto::control::ControlMessage message;
  message.mutable_ping()->set_t0(t0);
  return message;
}

TEST_P(NetAgainstHost, ControlMessagesTravelSealedBothWays) {
  handshake();
  ASSERT_TRUE(host_->wait_session(20s));
  EXPECT_EQ(host_->session_hello()->hello.app_version(), "0.1.262");
  EXPECT_EQ(host_->session_hello()->hello.protocol_version(), 1u);

  net_->send(ping(4242));
  auto at_host = host_->payloads().recv_timeout(20s);
  ASSERT_TRUE(at_host);
  auto decoded = proto::control::decode(*at_host);
  ASSERT_TRUE(decoded) << decoded.error().one_line();
  EXPECT_EQ(decoded->ping().t0(), 4242u);

  ASSERT_TRUE(host_->send_payload(proto::control::encode(ping(77))));
  auto at_client = receive_payload(20s);
  ASSERT_TRUE(at_client);
  EXPECT_EQ(proto::control::decode(*at_client)->ping().t0(), 77u);
}

TEST_P(NetAgainstHost, NothingLeavesBeforeTheKeyExchange) {
  net_->send(ping(1));
  const std::vector<input::InputEvent> events{input::InputEvent::Key{.scan = 0x1E, .pressed = true}};
  net_->send_input(events);
  net_->send_payload(core::Bytes{4});
  EXPECT_EQ(net_->counters.tx_packets.load(), 0u);
  net_->reliable.with([](const transport::reliable::ReliableSender& sender) {
    EXPECT_EQ(sender.next_seq(), 1u);
    EXPECT_TRUE(sender.pending().empty());
  });
  EXPECT_FALSE(host_->payloads().recv_timeout(100ms));
}

TEST_P(NetAgainstHost, EmptyInputTakesNoSequenceNumber) {
  handshake();
  net_->send_input({});
  net_->reliable.with([](const transport::reliable::ReliableSender& sender) { EXPECT_EQ(sender.next_seq(), 1u); });
}

// Input as long as a big paste: it leaves as several reliable messages of
// at most 1,200 bytes of events, and the host takes each event once, in
// order, even when every message's first arrival is lost.
TEST_P(NetAgainstHost, LongInputReachesTheHostOnceInOrderDespiteLoss) {
  auto reliable_host = peer::ReliableHost::attach(*host_, {.script = peer::ReliableScript::dropping_first(1)});
  handshake();
  ASSERT_TRUE(host_->wait_session(20s));

  std::vector<input::InputEvent> events;
  for (uint32_t i = 0; i < 600; ++i) events.push_back(input::InputEvent::Text{.character = 0x41 + i % 26});
  size_t bodies = transport::reliable::split_input(events).size();
  ASSERT_GE(bodies, 3u);
  net_->send_input(events);

  // The network thread's share: resends, and acknowledgements read back.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (reliable_host->messages().size() < bodies && std::chrono::steady_clock::now() < deadline) {
    auto resends = net_->reliable.with([](transport::reliable::ReliableSender& sender) {
      return sender.poll(core::now_us(), 0, transport::reliable::ReliableReceiver{});
    });
    for (const auto& payload : resends) net_->send_payload(payload);
    if (auto payload = receive_payload(20ms); payload && !payload->empty() && (*payload)[0] == 3) {
      if (auto header = transport::reliable::Header::decode(*payload))
        net_->reliable.with([&](transport::reliable::ReliableSender& s) { s.on_ack(header->ack, header->sack); });
    }
  }

  auto messages = reliable_host->messages();
  ASSERT_EQ(messages.size(), bodies);
  std::vector<input::InputEvent> taken;
  for (const auto& message : messages) {
    EXPECT_LE(message.body.size(), transport::reliable::kMaxInputBody);
    taken.insert(taken.end(), message.events.begin(), message.events.end());
  }
  EXPECT_EQ(taken, events);
  for (const auto& [seq, arrivals] : reliable_host->arrivals()) EXPECT_GE(arrivals, 2u) << "message " << seq;
}

// Datagrams from another socket on the same machine never pass the source
// check, whatever they carry.
TEST_P(NetAgainstHost, DatagramsFromAnotherAddressAreDropped) {
  handshake();
  bool v6 = GetParam();
  auto intruder = peer::UdpSocket::bind(v6 ? SocketAddr::v6_loopback(0) : SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(intruder);
  uint16_t port = net_->socket().local_addr()->port();
  SocketAddr to = v6 ? SocketAddr::v6_loopback(port) : SocketAddr::v4(127, 0, 0, 1, port);
  ASSERT_TRUE(intruder->send_to(core::Bytes{0x42, 0, 0, 0}, to));
  ASSERT_TRUE(host_->send_payload(proto::control::encode(ping(9))));
  auto payload = receive_payload(20s);
  ASSERT_TRUE(payload);
  EXPECT_EQ(proto::control::decode(*payload)->ping().t0(), 9u);
  EXPECT_EQ(foreign_, 1);
}

// Several threads send at once: each datagram is sealed with its own
// counter and leaves whole. The receiving socket's buffer holds them all, so
// that nothing is lost on the way and every loss would be the Net's.
TEST_P(NetAgainstHost, SealingFromSeveralThreadsLosesAndCorruptsNothing) {
  bool v6 = GetParam();
  auto receiver = net::open(v6 ? SocketAddr::v6_loopback(0) : SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(receiver);
  ASSERT_TRUE(receiver->set_recv_timeout(2s));
  auto net = make_net(*receiver->local_addr(), core::Key32{});
  const core::Key32 key{9, 9, 9};
  auto sealer = transport::crypto::Sealer::create(key, 77, core::now_us());
  auto opener = transport::crypto::Opener::create(77, key);
  ASSERT_TRUE(sealer && opener);
  net->set_sealer(std::move(*sealer));

  constexpr int kThreads = 4;
  constexpr int kEach = 250;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) net->send(ping(static_cast<uint64_t>(t) * 1000 + i));
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_EQ(net->counters.tx_packets.load(), static_cast<uint64_t>(kThreads * kEach));

  std::set<uint64_t> values;
  std::set<uint64_t> counters;
  std::vector<uint8_t> buffer(2048);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = receiver->recv_from(buffer);
    ASSERT_TRUE(got && *got) << "datagram " << n << " never came";
    auto opened = opener->open(std::span<uint8_t>(buffer.data(), (*got)->size));
    ASSERT_TRUE(opened) << "datagram " << n << " does not open";
    counters.insert(opened->counter);
    auto decoded = proto::control::decode(opened->payload);
    ASSERT_TRUE(decoded) << decoded.error().one_line();
    EXPECT_TRUE(values.insert(decoded->ping().t0()).second) << "twice: " << decoded->ping().t0();
  }
  EXPECT_EQ(values.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(counters.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*counters.rbegin(), static_cast<uint64_t>(kThreads * kEach - 1));
}

// --- The source check and the destination, without a host ---

TEST(NetAddresses, SourceCheckAcceptsTheHostsAddressesOnly) {
  SocketAddr current = SocketAddr::v4(192, 0, 2, 1, 47800);
  SocketAddr relay = SocketAddr::v4(198, 51, 100, 7, 3478);
  SocketAddr direct = SocketAddr::v4(192, 0, 2, 1, 47800);
  auto bound = net::socket(SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(bound);
  auto net = Net::create(NetInit{.socket = std::move(*bound),
                                 .host_addr = current,
                                 .direct_path = direct,
                                 .relay_path = relay});
  struct Case {
    SocketAddr from;
    bool accepted;
    const char* why;
  };
  SocketAddr::V6 mapped{};
  mapped[10] = mapped[11] = 0xFF;
  mapped[12] = 192, mapped[13] = 0, mapped[14] = 2, mapped[15] = 1;
  const Case cases[] = {
      {current, true, "the current path"},
      {SocketAddr(mapped, 47800), true, "the current path as a dual-stack socket reports it"},
      {relay, true, "the relay"},
      {SocketAddr::v4(192, 0, 2, 1, 47801), false, "another port of the host's IP"},
      {SocketAddr::v4(192, 0, 2, 2, 47800), false, "another IP"},
      {SocketAddr(mapped, 47801), false, "another port, IPv4-mapped"},
      {SocketAddr::v6_loopback(47800), false, "an IPv6 address"},
  };
  for (const Case& c : cases) EXPECT_EQ(net->is_host_addr(c.from), c.accepted) << c.why;
}

// With a dual-stack socket and an IPv4 host path, datagrams go to the
// IPv4-mapped address; the peer sees them from the session's port.
TEST(NetAddresses, DualStackSocketReachesAnIpv4Host) {
  if (!system_has_ipv6()) GTEST_SKIP() << "no IPv6 on this system";
  auto peer = peer::UdpSocket::bind(SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(peer);
  auto net = make_net(peer->local_addr(), core::Key32{});
  ASSERT_TRUE(net->ipv6_socket());
  auto sealer = transport::crypto::Sealer::create(core::Key32{1}, 7, core::now_us());
  ASSERT_TRUE(sealer);
  net->set_sealer(std::move(*sealer));
  net->send_payload(core::Bytes{4});
  auto got = peer->recv(2s);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->bytes.size(), 1 + transport::crypto::kOverhead);
  EXPECT_EQ(net->counters.tx_packets.load(), 1u);
}

int tos_of(const net::UdpSocket& socket) {
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(socket.fd(), IPPROTO_IP, IP_TOS, &value, &len), 0);
  return value;
}

TEST(NetQos, Ipv4PathMarksTheSocketOnce) {
  auto net = make_net(SocketAddr::v4(127, 0, 0, 1, 9), core::Key32{});
  net->mark_qos();
  qos::Marker marker = net->marker();
  EXPECT_TRUE(marker.marked_v4 || marker.refused);
  if (marker.marked_v4) {
    EXPECT_EQ(tos_of(net->socket()), 184);
  }
  EXPECT_FALSE(marker.marked_v6);
}

TEST(NetQos, Ipv6PathSetsNoOption) {
  if (!system_has_ipv6()) GTEST_SKIP() << "no IPv6 on this system";
  auto net = make_net(SocketAddr::v6_loopback(9), core::Key32{});
  net->mark_qos();
  qos::Marker marker = net->marker();
  EXPECT_TRUE(marker.marked_v6);
  EXPECT_FALSE(marker.marked_v4);
  EXPECT_FALSE(marker.refused);
}

TEST(NetState, ProbeViewAndKeyframeWishes) {
  auto net = make_net(SocketAddr::v4(127, 0, 0, 1, 9), core::Key32{});
  EXPECT_EQ(net->probe_view().first, 0u);
  net->show_probe(probe::ProbeView{probe::ProbeView::Running{}});
  net->show_probe(probe::ProbeView{probe::ProbeView::Result{.usable_kbps = 25'000, .built = {}}});
  auto [counter, view] = net->probe_view();
  EXPECT_EQ(counter, 2u);
  EXPECT_TRUE(std::holds_alternative<probe::ProbeView::Result>(view.state));

  net->wish_keyframe(2);
  net->wish_keyframe(5);
  EXPECT_EQ(net->take_keyframe_wishes(), (std::vector<uint8_t>{2, 5}));
  EXPECT_TRUE(net->take_keyframe_wishes().empty());
}

}  // namespace
}  // namespace varnel::client
