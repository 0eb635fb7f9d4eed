// The reliable channel end to end over real UDP: the client side runs as
// the network thread will (each turn: resend what is due, seal, send, take
// the host's acknowledgements), against the test host's reliable side,
// directly or through a lossy link. Waits are generous and only keep a
// fault from hanging the test; nothing here measures time.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/wrap.h"
#include "peer/lossy_link.h"
#include "peer/printers.h"
#include "peer/reliable_host.h"
#include "peer/test_host.h"
#include "peer/udp_socket.h"
#include "transport/crypto.h"
#include "transport/handshake.h"
#include "transport/reliable/reliable_test_support.h"

namespace varnel::transport::reliable {
namespace {

using core::Bytes;
using core::ByteView;
using core::SocketAddr;
using input::InputEvent;
using peer::ReliableHost;
using peer::ReliableHostConfig;
using peer::ReliableScript;

using namespace std::chrono_literals;

constexpr auto kPatience = 20s;
// Only reached when something is wrong.
constexpr auto kDeadline = 20s;
constexpr uint64_t kConn = 0x5EED00000000106;
constexpr uint32_t kLast = std::numeric_limits<uint32_t>::max();
// What a loopback path measures, give or take; the resend time-out is then
// its floor of 5 ms.
constexpr uint64_t kLoopbackRtt = 1'000;
// Sealing adds 36 bytes to the channel-3 payload.
constexpr size_t kLargestDatagram = crypto::kOverhead + Header::kSize + kMaxInputBody;

const ReliableReceiver kNoneReceived;

// The client's end: its socket, the session with the test host, and the
// reliable sender, driven one network-loop turn at a time.
class ReliableOverUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto sock = peer::UdpSocket::bind(SocketAddr::v4(127, 0, 0, 1, 0));
    ASSERT_TRUE(sock) << sock.error().one_line();
    socket_.emplace(std::move(*sock));
    auto started = peer::TestHost::start();
    ASSERT_TRUE(started) << started.error().one_line();
    host_ = std::move(*started);
    destination_ = host_->addr();
  }

  void attach(ReliableHostConfig config) { reliable_host_ = ReliableHost::attach(*host_, std::move(config)); }
  ReliableHost& reliable_host() { return *reliable_host_; }

  // The key exchange, straight to the host.
  void establish() {
    auto keys = handshake::StaticKeypair::generate();
    ASSERT_TRUE(keys);
    auto hs = handshake::ClientHandshake::start_as(keys->private_key, host_->public_key(), kConn, "0.1.0", {},
                                                   core::now_us(), 0);
    ASSERT_TRUE(hs) << hs.error().debug();
    ASSERT_TRUE(socket_->send_to(hs->datagram(), host_->addr()));
    auto answer = socket_->recv(kPatience);
    ASSERT_TRUE(answer && *answer) << "no answer to the hello";
    auto done = std::move(*hs).finish((*answer)->bytes);
    ASSERT_TRUE(done) << done.error().debug();
    session_.emplace(std::move(*done));
  }

  // From now on the client's datagrams go through a lossy link to the host.
  void route_through(peer::LossyLinkConfig config) {
    config.peer = host_->addr();
    auto link = peer::LossyLink::start(std::move(config));
    ASSERT_TRUE(link) << link.error().one_line();
    link_ = std::move(*link);
    destination_ = link_->addr();
  }
  peer::LossyLink& link() { return *link_; }

  void transmit(ByteView payload) {
    Bytes datagram;
    ASSERT_TRUE(session_->sealer.seal_into(payload, datagram));
    ASSERT_TRUE(socket_->send_to(datagram, destination_));
    ++transmissions_;
  }

  // What Net::send_input does with one turn's events.
  std::vector<uint32_t> send_input(const std::vector<InputEvent>& events, uint64_t now) {
    std::vector<uint32_t> seqs;
    for (const Bytes& body : split_input(events)) {
      Bytes payload = sender_.send(body, now, kNoneReceived);
      seqs.push_back(Header::decode(payload)->seq);
      transmit(payload);
    }
    return seqs;
  }

  // One turn: resend what is due, then take whatever the host answered,
  // waiting a little for the first datagram. Gives the resent payloads.
  std::vector<Bytes> turn(uint64_t now, uint64_t rtt = kLoopbackRtt) {
    std::vector<Bytes> due = sender_.poll(now, rtt, kNoneReceived);
    for (const Bytes& p : due) transmit(p);
    auto wait = 1ms;
    while (true) {
      auto got = socket_->recv(wait);
      if (!got || !*got) break;
      wait = 0ms;
      Bytes& datagram = (*got)->bytes;
      auto opened = session_->opener.open(datagram, core::now_us());
      if (!opened || opened->payload.empty() || opened->payload[0] != kChannel) continue;
      if (auto h = Header::decode(opened->payload)) {
        sender_.on_ack(h->ack, h->sack);
        ++acks_;
      }
    }
    return due;
  }

  // Turns on the process clock until nothing is pending.
  void run_until_acknowledged() {
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (!sender_.pending().empty() && std::chrono::steady_clock::now() < give_up) (void)turn(core::now_us());
    ASSERT_TRUE(sender_.pending().empty()) << sender_.pending().size() << " messages never acknowledged";
  }

  // The host's messages in sequence order (counted from `first`, across the wrap).
  std::vector<peer::InputMessage> messages_in_order(uint32_t first) {
    auto messages = reliable_host_->messages();
    std::sort(messages.begin(), messages.end(), [&](const auto& a, const auto& b) {
      return core::forward_diff(a.seq, first) < core::forward_diff(b.seq, first);
    });
    return messages;
  }

  ReliableSender sender_;
  uint64_t transmissions_ = 0;
  uint64_t acks_ = 0;

 private:
  std::optional<peer::UdpSocket> socket_;
  std::unique_ptr<peer::TestHost> host_;
  std::unique_ptr<ReliableHost> reliable_host_;  // after the host: goes first
  std::unique_ptr<peer::LossyLink> link_;
  std::optional<handshake::Established> session_;
  SocketAddr destination_;
};

// ---------------------------------------------------------------- through loss

struct LossCase {
  std::string name;
  uint32_t first_seq;
};

void PrintTo(const LossCase& c, std::ostream* os) { *os << c.name; }

class LossyDelivery : public ReliableOverUdp, public ::testing::WithParamInterface<LossCase> {};

TEST_P(LossyDelivery, EveryMessageReachesTheHostOnceAndInOrder) {
  const uint32_t first = GetParam().first_seq;
  attach({.cumulative = first - 1});
  ASSERT_NO_FATAL_FAILURE(establish());
  ASSERT_NO_FATAL_FAILURE(route_through({.drop_to_peer = 0.2, .drop_to_client = 0.2, .max_delay = 2ms, .seed = 20}));
  // Kept until acknowledged: this test is about delivery, and a loaded
  // machine must not turn into lost input. Giving up is tested below.
  ReliableSenderTestAccess::set_next_seq(sender_, first);

  std::mt19937_64 rng(1106);
  std::vector<InputEvent> all_sent;
  std::map<uint32_t, Bytes> bodies;
  size_t turns_left = 300;
  const auto give_up = std::chrono::steady_clock::now() + kDeadline;
  while ((turns_left > 0 || !sender_.pending().empty()) && std::chrono::steady_clock::now() < give_up) {
    // One loop turn's input, while few messages wait, so none is pushed out.
    if (turns_left > 0 && sender_.pending().size() < 32) {
      --turns_left;
      std::vector<InputEvent> events = rng() % 20 == 0 ? testing::paste(100 + rng() % 400)
                                                        : testing::random_events(rng, 1 + rng() % 8);
      auto split = split_input(events);
      auto seqs = send_input(events, core::now_us());
      for (size_t i = 0; i < seqs.size(); ++i) bodies[seqs[i]] = split[i];
      all_sent.insert(all_sent.end(), events.begin(), events.end());
    }
    (void)turn(core::now_us());
  }
  ASSERT_TRUE(sender_.pending().empty()) << "still pending at the deadline";
  ASSERT_TRUE(reliable_host().wait_messages(bodies.size(), kPatience));

  EXPECT_EQ(sender_.dropped(), 0u);
  auto messages = messages_in_order(first);
  ASSERT_EQ(messages.size(), bodies.size()) << "each message taken exactly once";
  std::vector<InputEvent> all_received;
  std::set<uint32_t> seen;
  for (const auto& m : messages) {
    EXPECT_TRUE(seen.insert(m.seq).second) << "seq " << m.seq << " twice";
    ASSERT_TRUE(bodies.contains(m.seq)) << "seq " << m.seq << " was never sent";
    EXPECT_EQ(m.body, bodies[m.seq]) << "seq " << m.seq;
    EXPECT_TRUE(m.readable) << "seq " << m.seq;
    all_received.insert(all_received.end(), m.events.begin(), m.events.end());
  }
  EXPECT_EQ(all_received, all_sent);

  // The loss did happen, both ways, and was made good by resends: every
  // datagram to the host is one of the sender's, and each copy lost left
  // its message to be sent once more (whether a resend also arrives twice,
  // its acknowledgement lost, is up to how the threads interleave). The
  // pastes never made a datagram larger than the limit allows.
  const auto link_stats = link().stats();
  EXPECT_GT(link_stats.dropped_to_peer, 0u);
  EXPECT_GT(link_stats.dropped_to_client, 0u);
  EXPECT_LE(link_stats.to_peer + link_stats.dropped_to_peer, transmissions_);
  EXPECT_GE(sender_.resent(), link_stats.dropped_to_peer);
  EXPECT_LE(link_stats.largest, kLargestDatagram);
}

INSTANTIATE_TEST_SUITE_P(Numbering, LossyDelivery,
                         ::testing::Values(LossCase{"FromOne", 1}, LossCase{"AcrossTheWrap", kLast - 150}),
                         [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------- scripted host

TEST_F(ReliableOverUdp, LostArrivalsAreResentAndTakenOnce) {
  attach({.script = ReliableScript::dropping_first(2)});
  ASSERT_NO_FATAL_FAILURE(establish());
  std::mt19937_64 rng(7);
  for (int i = 0; i < 10; ++i) (void)send_input(testing::random_events(rng, 3), core::now_us());
  run_until_acknowledged();

  auto messages = messages_in_order(1);
  ASSERT_EQ(messages.size(), 10u);
  for (uint32_t seq = 1; seq <= 10; ++seq) {
    EXPECT_EQ(messages[seq - 1].seq, seq);
    EXPECT_GE(reliable_host().arrivals()[seq], 3u) << "the first two arrivals were lost";
  }
  EXPECT_GE(sender_.resent(), 20u);
  EXPECT_EQ(reliable_host().stats().script_dropped, 20u);
}

TEST_F(ReliableOverUdp, LateAcknowledgementsBringDuplicatesTakenOnce) {
  // Resends come after 5 ms; acknowledgements this late are beaten by one
  // even when a busy machine keeps this thread from its turns for a while.
  attach({.script = ReliableScript::delaying_acks(300ms)});
  ASSERT_NO_FATAL_FAILURE(establish());
  std::mt19937_64 rng(8);
  for (int i = 0; i < 5; ++i) (void)send_input(testing::random_events(rng, 2), core::now_us());
  run_until_acknowledged();

  EXPECT_EQ(reliable_host().messages().size(), 5u);
  EXPECT_GT(reliable_host().stats().duplicates, 0u) << "resent while the acknowledgement was on its way";
  EXPECT_EQ(sender_.dropped(), 0u);
}

// The sender's clock is injected: each turn moves it 10 ms, whatever the
// machine does meanwhile.
TEST_F(ReliableOverUdp, WithheldAcknowledgementsAreGivenUpAfterHalfASecondAndNeverResent) {
  attach({.script = ReliableScript::withholding_acks()});
  ASSERT_NO_FATAL_FAILURE(establish());
  sender_ = ReliableSender(ReliableSender::kSessionMaxAgeUs);
  constexpr uint64_t kStep = 10'000;
  std::map<uint32_t, uint64_t> first_sent, last_sent;

  uint64_t t = 0;
  for (; t <= 1'500'000; t += kStep) {
    if (t == 0 || t == 200'000) {
      std::mt19937_64 rng(t);
      for (int i = 0; i < (t == 0 ? 3 : 2); ++i) {
        for (uint32_t seq : send_input(testing::random_events(rng, 2), t)) first_sent[seq] = last_sent[seq] = t;
      }
    }
    for (const Bytes& p : turn(t)) last_sent[Header::decode(p)->seq] = t;
  }

  EXPECT_TRUE(sender_.pending().empty());
  EXPECT_EQ(sender_.dropped(), 5u);
  for (const auto& [seq, sent] : last_sent) {
    EXPECT_LE(sent, first_sent[seq] + ReliableSender::kSessionMaxAgeUs) << "seq " << seq << " resent after giving up";
    EXPECT_GT(sent, first_sent[seq] + ReliableSender::kSessionMaxAgeUs - 2 * kStep)
        << "seq " << seq << " given up early";
  }
  EXPECT_EQ(transmissions_, 5 + sender_.resent());

  // Every transmission reached the host, which took each message once and
  // said nothing.
  ASSERT_TRUE(reliable_host().wait_arrivals(transmissions_, kPatience));
  EXPECT_EQ(reliable_host().messages().size(), 5u);
  EXPECT_EQ(reliable_host().stats().acks, 0u);
  EXPECT_EQ(acks_, 0u);
}

}  // namespace
}  // namespace varnel::transport::reliable
