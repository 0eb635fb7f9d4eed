// Datagrams the session must not take: copies from strangers, replays of
// the host's own datagrams, and garbage, including a flood of it from the
// host's own address. None of it may count as an arrival, end the session
// or damage the stream.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "session/media/session_rig.h"
#include "core/bytes.h"
#include "peer/udp_socket.h"
#include "proto/wire.h"

namespace varnel::client::session_media {
namespace {

using proto::wire::CommonHeader;
using proto::wire::Kind;

// Garbage of every shape the network could bring: random bytes, bare
// kind bytes, and sealed datagrams with the session's own header (its
// connection id) but counters and contents of their own, some far ahead.
class Garbage {
 public:
  Garbage(uint64_t seed, uint64_t conn_id) : rng_(seed), conn_id_(conn_id) {}

  core::Bytes next() {
    switch (rng_() % 6) {
      case 0:
        return random_bytes(rng_() % 1400);
      case 1:
        return with_kind(uint8_t(0x40 + rng_() % 10), 12 + rng_() % 200);
      case 2:
        return with_kind(uint8_t(rng_() % 4), 20 + rng_() % 100);  // STUN's range
      case 3:
        return sealed(rng_() % 4096, 20 + rng_() % 1200);  // counters the session may still expect
      case 4:
        return sealed(uint64_t{1} << 40 | rng_() % 4096, 20 + rng_() % 1200);  // far ahead
      default:
        return random_bytes(1 + rng_() % 20);
    }
  }

 private:
  core::Bytes random_bytes(size_t n) {
    core::Bytes out(n);
    for (auto& b : out) b = uint8_t(rng_());
    return out;
  }
  core::Bytes with_kind(uint8_t kind, size_t n) {
    core::Bytes out = random_bytes(n);
    out[0] = kind;
    return out;
  }
  core::Bytes sealed(uint64_t counter, size_t rest) {
    auto header = CommonHeader{.conn_id = conn_id_, .flags = 0, .kind = Kind::Sealed}.encode();
    core::Bytes out(header->begin(), header->end());
    for (int i = 0; i < 8; ++i) out.push_back(uint8_t(counter >> (8 * i)));
    core::Bytes tail = random_bytes(rest);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
  }

  std::mt19937_64 rng_;
  uint64_t conn_id_;
};

std::optional<uint64_t> conn_id(SessionRig& rig) {
  auto hello = rig.host().host().session_hello();
  if (!hello) return std::nullopt;
  return hello->conn_id;
}

// Over IPv4 and IPv6 loopback.
class Hostile : public ::testing::TestWithParam<bool> {};

TEST_P(Hostile, StrangersCopiesAndReplaysNeverCountAsArrivals) {
  TempHome home;
  ASSERT_TRUE(home.ok());
  auto stranger = peer::UdpSocket::bind(loopback(GetParam()));
  ASSERT_TRUE(stranger);
  // Where the stranger sends, once the client is known.
  std::mutex target_mutex;
  std::optional<core::SocketAddr> client;
  std::atomic<uint64_t> copies{0};

  RigOptions options{.width = 320, .height = 180, .ipv6 = GetParam()};
  // Every datagram the link loses on its way to the client reaches the
  // client all the same, from a stranger: a client that took it would count
  // more arrivals than the link delivered. A share of the delivered ones
  // comes again later from the link itself.
  options.link = peer::LossyLinkConfig{.drop_to_client = 0.05,
                                       .seed = 31,
                                       .replay_to_client = 0.05,
                                       .on_dropped_to_client = [&](core::ByteView datagram) {
                                         std::lock_guard lock(target_mutex);
                                         if (!client) return;
                                         if (stranger->send_to(datagram, *client)) ++copies;
                                       }};
  SessionRig rig(std::move(options));
  ASSERT_TRUE(rig.ok());
  {
    auto local = rig.net().socket().local_addr();
    ASSERT_TRUE(local);
    std::lock_guard lock(target_mutex);
    client = *local;
  }
  ASSERT_TRUE(rig.wait_streaming());
  const uint32_t first = rig.posted().frames.front().frame_id;

  // Garbage from the stranger too, meanwhile.
  Garbage garbage(5, *conn_id(rig));
  for (int i = 0; i < 2000 && rig.sent().count() < first + 150; ++i) {
    (void)stranger->send_to(garbage.next(), *client);
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(SessionRig::wait_for([&] { return rig.sent().count() >= first + 150; }, 20s));
  // What the host sent meanwhile has been taken in (a frame after them is
  // posted); the last of them may be lost on the link, which the
  // assertions below allow.
  (void)rig.wait_posted(
      [&](const Posted& p) { return !p.frames.empty() && p.frames.back().frame_id >= first + 150; }, 20s);
  const bool ended_early = rig.posted().closed.has_value();
  rig.stop();

  const auto link = rig.link().stats();
  const Posted posted = rig.posted();
  const Tally t = tally(rig, posted, first, 150);
  SCOPED_TRACE(::testing::Message() << t << "; " << copies << " stranger copies, " << link.replayed_to_client
                                    << " replays");
  std::cout << "[ tally    ] " << t << "; " << rig.net().counters.rx_packets.load() << " datagrams opened of "
            << link.to_client << " forwarded, " << copies << " stranger copies, " << link.replayed_to_client
            << " replays\n";
  ASSERT_GT(copies.load(), 0u);
  ASSERT_GT(link.replayed_to_client, 0u);
  // The link counts what it forwarded, the handshake answer included.
  EXPECT_LE(rig.net().counters.rx_packets.load(), link.to_client);
  EXPECT_FALSE(ended_early) << *posted.closed;
  EXPECT_EQ(t.damaged, 0u);
  EXPECT_TRUE(t.in_order);
  EXPECT_EQ(rig.host().host().stats().sessions, 1u);
}

TEST_P(Hostile, AFloodFromTheHostsOwnAddressLeavesTheStreamWhole) {
  constexpr uint32_t kFrames = 600;
  TempHome home;
  ASSERT_TRUE(home.ok());
  // The flood takes the network thread's time: a frame is lost only when
  // a later one is whole, never to a clock that a busy machine runs past.
  SessionRig rig(
      RigOptions{.width = 640, .height = 360, .fps = 30, .ipv6 = GetParam(), .limits = patient_limits()});
  ASSERT_TRUE(rig.ok());
  ASSERT_TRUE(rig.wait_streaming());
  const uint32_t first = rig.posted().frames.front().frame_id;
  const core::SocketAddr client = *rig.host().host().client_addr();

  // One datagram of garbage for each fragment the host sends, from the
  // host's own socket.
  std::atomic<bool> flooding{true};
  uint64_t flooded = 0;
  std::thread flood([&] {
    Garbage garbage(11, *conn_id(rig));
    uint64_t base = rig.host().stats().fragments_sent;
    while (flooding) {
      const uint64_t due = rig.host().stats().fragments_sent - base;
      for (; flooded < due; ++flooded) (void)rig.host().host().send_raw(garbage.next(), client);
      std::this_thread::sleep_for(2ms);
    }
  });
  const bool enough = SessionRig::wait_for([&] { return rig.sent().count() >= first + kFrames + 5; }, 90s);
  (void)rig.wait_posted(
      [&](const Posted& p) { return !p.frames.empty() && p.frames.back().frame_id >= first + kFrames; }, 20s);
  flooding = false;
  flood.join();
  ASSERT_TRUE(enough) << "the host sent only " << rig.sent().count() << " frames";

  const Posted posted = rig.posted();
  const Tally t = tally(rig, posted, first, kFrames);
  SCOPED_TRACE(::testing::Message() << t << "; " << flooded << " datagrams of garbage against "
                                    << rig.host().stats().fragments_sent << " fragments");
  std::cout << "[ tally    ] " << t << "; " << flooded << " datagrams of garbage\n";
  EXPECT_GE(t.identical, kFrames * 99 / 100);
  EXPECT_EQ(t.damaged, 0u);
  EXPECT_TRUE(t.in_order);
  EXPECT_FALSE(posted.closed);
  EXPECT_EQ(rig.host().host().stats().sessions, 1u) << "the garbage made the client start over";
}

INSTANTIATE_TEST_SUITE_P(Loopback, Hostile, ::testing::Values(false, true),
                         [](const auto& info) { return family_name(info.param); });

}  // namespace
}  // namespace varnel::client::session_media
