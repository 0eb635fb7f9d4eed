#include "session/handshake_start.h"

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "session/extra_rx.h"
#include "session/net/socket.h"

namespace varnel::client {
namespace {

using core::SocketAddr;

// A Net towards the given host key, and the main thread's end of the event
// channel with a count of wakes.
class HandshakeStart : public ::testing::Test {
 protected:
  std::shared_ptr<Net> make_net(const core::Key32& host_key, std::optional<uint64_t> conn_id) {
    auto bound = net::socket(SocketAddr::v4(127, 0, 0, 1, 0));
    EXPECT_TRUE(bound);
    auto keys = transport::handshake::StaticKeypair::generate();
    EXPECT_TRUE(keys);
    return Net::create(NetInit{.socket = std::move(*bound),
                               .host_addr = SocketAddr::v4(127, 0, 0, 1, 9),
                               .host_key = host_key,
                               .device_keys = *keys,
                               .conn_id = conn_id});
  }

  static core::Key32 real_host_key() {
    auto keys = transport::handshake::StaticKeypair::generate();
    EXPECT_TRUE(keys);
    return keys->public_key;
  }

  uint64_t conn_id_of(const Phase& phase) {
    auto* shaking = std::get_if<Phase::Handshaking>(&phase.state);
    EXPECT_NE(shaking, nullptr);
    return shaking ? shaking->handshake->conn_id() : 0;
  }

  std::pair<NetEventSender, NetEventReceiver> channel_ = core::channel<NetEvent>();
  std::shared_ptr<std::atomic<int>> wakes_ = std::make_shared<std::atomic<int>>(0);
  LoopProxy proxy_{[w = wakes_] { ++*w; }};
};

TEST_F(HandshakeStart, BeginsWithTheFixedConnectionIdWhenThereIsOne) {
  auto net = make_net(real_host_key(), 0x1122334455667788);
  Phase phase = begin_handshake(*net, channel_.first, proxy_);
  EXPECT_EQ(conn_id_of(phase), 0x1122334455667788u);
  auto& shaking = std::get<Phase::Handshaking>(phase.state);
  EXPECT_EQ(shaking.last_send_us, 0u);  // the next turn sends it
  EXPECT_FALSE(shaking.hint_shown);
  EXPECT_FALSE(shaking.handshake->datagram().empty());
  EXPECT_EQ(shaking.handshake->datagram()[0], 0x40);
  EXPECT_EQ(conn_id_of(begin_handshake(*net, channel_.first, proxy_)), 0x1122334455667788u);
  EXPECT_EQ(*wakes_, 0);
}

TEST_F(HandshakeStart, DrawsAFreshConnectionIdOtherwise) {
  auto net = make_net(real_host_key(), std::nullopt);
  EXPECT_NE(conn_id_of(begin_handshake(*net, channel_.first, proxy_)),
            conn_id_of(begin_handshake(*net, channel_.first, proxy_)));
}

// The all-zero key is a point the key agreement refuses.
TEST_F(HandshakeStart, AFailingStartEndsTheSessionOnceWithOneWake) {
  auto net = make_net(core::Key32{}, 1);
  Phase phase = begin_handshake(*net, channel_.first, proxy_);
  EXPECT_TRUE(std::holds_alternative<Phase::Ended>(phase.state));
  auto event = channel_.second.try_recv();
  ASSERT_TRUE(event);
  auto* closed = std::get_if<NetEvent::Closed>(&event->value);
  ASSERT_NE(closed, nullptr);
  EXPECT_TRUE(closed->reason.starts_with("handshake impossible : ")) << closed->reason;
  EXPECT_FALSE(channel_.second.try_recv());
  EXPECT_EQ(*wakes_, 1);
}

TEST_F(HandshakeStart, ClosingWithTheMainThreadGoneStillWakes) {
  { auto gone = std::move(channel_.second); }
  close_session(channel_.first, proxy_, "session reprise par un autre appareil");
  EXPECT_EQ(*wakes_, 1);
}

TEST(ExtraStreams, NewEntryStartsEmptyAtGenerationZero) {
  ExtraRxMap extras;
  ExtraRx& entry = extra_entry(extras, 3);
  EXPECT_EQ(entry.generation, 0u);
  EXPECT_EQ(entry.frame_interval_us, 16'667u);
  EXPECT_FALSE(entry.loss.keyframe_needed());
  EXPECT_FALSE(entry.reassembler.last());
  EXPECT_TRUE(entry.reassembler.frames().empty());

  entry.generation = 4;
  EXPECT_EQ(extra_entry(extras, 3).generation, 4u);  // taken, not made anew
  EXPECT_EQ(extras.size(), 1u);
}

TEST(ExtraStreams, FrameIntervalFollowsTheFrameRate) {
  EXPECT_EQ(frame_interval_us(60), 16'666u);
  EXPECT_EQ(frame_interval_us(30), 33'333u);
  EXPECT_EQ(frame_interval_us(0), 1'000'000u);
}

}  // namespace
}  // namespace varnel::client
