/*
 * Calls build_net with a loopback host address and reads back the Net it returns: device keys,
 * socket options, marker and host fields. The fixture sets up a HOME of the test's own before
 * build_net runs, because the keys are kept there. init_towards supplies a bound socket, and no
 * listener is started at the host's port. The second test takes HOME away and expects build_net to
 * return an error.
 */
#include "session/stream_net.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include <sys/socket.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include "store/identity.h"
#include "session/net/socket.h"
#include "support/temp_home.h"

namespace varnel::client {
namespace {

using core::SocketAddr;

// A temporary HOME, so that the device keys land in a data directory of
// the test's own; audio through SDL's silent driver.
class BuildNet : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.emplace("varnel-net");
    ASSERT_TRUE(home_->made());
    ::setenv("SDL_AUDIODRIVER", "dummy", 0);
  }
  void TearDown() override {
    home_.reset();
  }

  static NetInit init_towards(const SocketAddr& host) {
    // Port 0 lets the system pick a free port, so tests running side by side don't collide.
    auto bound = net::socket(SocketAddr::v4(127, 0, 0, 1, 0));
    EXPECT_TRUE(bound);
    return NetInit{.socket = std::move(*bound), .host_addr = host, .host_name = "bureau"};
  }

  std::optional<test_support::TempHome> home_;
};

TEST_F(BuildNet, LoadsTheDeviceKeysSetsTheTimeoutAndMarksTheSocket) {
  auto session = build_net(init_towards(SocketAddr::v4(127, 0, 0, 1, 47800)));
  ASSERT_TRUE(session) << session.error().one_line();
  const Net& net = *session->net;

  auto keys = identity::device_keypair();
  ASSERT_TRUE(keys);
  EXPECT_EQ(net.device_keys().public_key, keys->public_key);

  timeval tv{};
  socklen_t len = sizeof(tv);
  ASSERT_EQ(::getsockopt(net.socket().fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, &len), 0);
  EXPECT_EQ(tv.tv_sec, 0);
  // The system rounds the time-out up to its clock tick.
  EXPECT_GE(tv.tv_usec, 5000);
  // With a 4 ms tick, for example, 5000 µs becomes 8000.
  EXPECT_LE(tv.tv_usec, 10'000);

  qos::Marker marker = net.marker();
  // The system may refuse the marking, so a reported refusal passes as well.
  EXPECT_TRUE(marker.marked_v4 || marker.refused);
  EXPECT_NE(net.jitter(), nullptr);
  EXPECT_EQ(net.host_name(), "bureau");
  EXPECT_EQ(net.addr(), SocketAddr::v4(127, 0, 0, 1, 47800));
  EXPECT_FALSE(net.has_sealer());
  EXPECT_FALSE(net.end_slot()->get());

  session->playback.stop();
  EXPECT_TRUE(session->playback.wait_for_end(std::chrono::seconds(5)));
}

TEST_F(BuildNet, WithoutADataDirectoryTheSetUpFails) {
  ::unsetenv("HOME");
  auto session = build_net(init_towards(SocketAddr::v4(127, 0, 0, 1, 47800)));
  EXPECT_FALSE(session);
}

}  // namespace
}  // namespace varnel::client
