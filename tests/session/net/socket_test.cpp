/*
 * Checks, on real sockets of the local machine, which address family and options a session socket
 * ends up with and how it sends and receives. `open` binds exactly the address it is given,
 * `socket` picks the family and reports through `ipv6` whether the result is dual-stack, and
 * `destination` rewrites a peer's address to suit that result. The family choice also depends on
 * an environment variable shared by the whole process, so the tests that bind the IPv4 wildcard
 * fix it before calling `socket`. Tests that need IPv6 skip themselves where ::1 cannot be bound.
 */
#include "session/net/socket.h"

#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "core/socket_addr.h"

namespace varnel::net {
namespace {

using core::SocketAddr;

bool system_has_ipv6() { return open(SocketAddr::v6_loopback(0), false).has_value(); }

// Sets or clears VARNEL_NO_IPV6 for one test.
class NoIpv6Env {
 public:
  // Clearing matters as much as setting: the variable may be inherited from the shell that runs
  // the tests, and would then turn the dual-stack cases into IPv4 ones.
  explicit NoIpv6Env(bool set) {
    if (set)
      ::setenv(kNoIpv6Env, "1", 1);
    else
      ::unsetenv(kNoIpv6Env);
  }
  // Runs on an early return from a failed ASSERT too, so the setting does not leak into the next
  // test. The variable ends up unset whatever it held before.
  ~NoIpv6Env() { ::unsetenv(kNoIpv6Env); }
};

// If the option cannot be read, the test fails here and the value stays -1, which satisfies none
// of the callers' expectations either.
int int_option(const UdpSocket& s, int level, int name) {
  int value = -1;
  socklen_t len = sizeof(value);
  EXPECT_EQ(::getsockopt(s.fd(), level, name, &value, &len), 0);
  return value;
}

TEST(SessionSocket, WildcardIpv4GivesADualStackSocketWhereIpv6Exists) {
  if (!system_has_ipv6()) GTEST_SKIP() << "no IPv6 on this system";
  NoIpv6Env env(false);
  auto bound = socket(SocketAddr::v4(0, 0, 0, 0, 0));
  ASSERT_TRUE(bound) << bound.error().one_line();
  EXPECT_TRUE(bound->ipv6);
  EXPECT_TRUE(bound->socket.is_v6());
  // Being an IPv6 socket is not enough: IPv4 traffic reaches it only with this option off, and its
  // default is a system setting.
  EXPECT_EQ(int_option(bound->socket, IPPROTO_IPV6, IPV6_V6ONLY), 0);
}

TEST(SessionSocket, NoIpv6VariableGivesAnIpv4Socket) {
  NoIpv6Env env(true);
  auto bound = socket(SocketAddr::v4(0, 0, 0, 0, 0));
  ASSERT_TRUE(bound) << bound.error().one_line();
  EXPECT_FALSE(bound->ipv6);
  EXPECT_FALSE(bound->socket.is_v6());
}

// The variable is cleared so that the IPv4 result can only come from the address asked for.
TEST(SessionSocket, ASpecificIpv4AddressNeverTriesIpv6) {
  NoIpv6Env env(false);
  auto bound = socket(SocketAddr::v4(127, 0, 0, 1, 0));
  ASSERT_TRUE(bound) << bound.error().one_line();
  EXPECT_FALSE(bound->ipv6);
  auto local = bound->socket.local_addr();
  ASSERT_TRUE(local);
  EXPECT_EQ(local->ip_string(), "127.0.0.1");
  EXPECT_NE(local->port(), 0);
}

// `ipv6` stands for dual-stack, not for the family: it is false here although the socket itself is
// IPv6.
TEST(SessionSocket, Ipv6WildcardIsNotDualStack) {
  if (!system_has_ipv6()) GTEST_SKIP() << "no IPv6 on this system";
  auto bound = socket(SocketAddr(SocketAddr::V6{}, 0));
  ASSERT_TRUE(bound) << bound.error().one_line();
  EXPECT_FALSE(bound->ipv6);
  EXPECT_TRUE(bound->socket.is_v6());
}

TEST(SessionSocket, BuffersAreEnlarged) {
  auto s = open(SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(s);
  // The system caps the size at its own maximum and doubles it for its
  // bookkeeping; it only has to be well above the default 208 KiB.
  EXPECT_GT(int_option(*s, SOL_SOCKET, SO_RCVBUF), 425'984);
  // 208 KiB is 212,992 bytes and 425,984 is twice that, so a request capped at the default size
  // and then doubled would still not pass.
  EXPECT_GT(int_option(*s, SOL_SOCKET, SO_SNDBUF), 425'984);
}

TEST(SessionSocket, BindingAnAddressInUseGivesTheSystemError) {
  auto first = open(SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(first);
  auto taken = first->local_addr();
  ASSERT_TRUE(taken);
  // `first` must still be open here, as it is what keeps the port taken.
  auto second = open(*taken, false);
  ASSERT_FALSE(second);
  EXPECT_FALSE(second.error().one_line().empty());
}

// A dual-stack socket talks to IPv4 peers through IPv4-mapped addresses and
// to IPv6 peers directly.
TEST(SessionSocket, DualStackSocketExchangesWithIpv4AndIpv6Peers) {
  if (!system_has_ipv6()) GTEST_SKIP() << "no IPv6 on this system";
  NoIpv6Env env(false);
  auto session = socket(SocketAddr::v4(0, 0, 0, 0, 0));
  ASSERT_TRUE(session && session->ipv6);
  // With a time limit, a lost datagram fails the test after half a second instead of hanging it.
  ASSERT_TRUE(session->socket.set_recv_timeout(std::chrono::milliseconds(500)));
  uint16_t session_port = session->socket.local_addr()->port();

  for (SocketAddr peer_bind : {SocketAddr::v4(127, 0, 0, 1, 0), SocketAddr::v6_loopback(0)}) {
    auto peer = open(peer_bind, false);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->set_recv_timeout(std::chrono::milliseconds(500)));
    SocketAddr peer_addr = *peer->local_addr();
    // The session is bound to the wildcard, which is no address to send to, so its port is joined
    // to the loopback address of the peer's own family.
    SocketAddr to_session = peer_bind.is_v4() ? SocketAddr::v4(127, 0, 0, 1, session_port)
                                              : SocketAddr::v6_loopback(session_port);

    const core::Bytes hello{1, 2, 3};
    ASSERT_EQ(peer->send_to(hello, to_session), SendOutcome::Sent);
    std::vector<uint8_t> buffer(64);
    auto got = session->socket.recv_from(buffer);
    ASSERT_TRUE(got && *got) << "nothing from " << peer_addr.to_string();
    EXPECT_EQ((*got)->size, 3u);
    EXPECT_EQ((*got)->from.normalized(), peer_addr);
    if (peer_bind.is_v4()) {
      EXPECT_TRUE((*got)->from.is_v4_mapped());
    }

    // Back to the peer: an IPv4 peer is reached through its mapped address.
    ASSERT_EQ(session->socket.send_to(hello, (*got)->from), SendOutcome::Sent);
    auto back = peer->recv_from(buffer);
    ASSERT_TRUE(back && *back);
    EXPECT_EQ((*back)->size, 3u);
  }
}

// The one mapping of a destination onto the session socket, which the
// network thread and both signalling loops of the set-up each wrote out.
TEST(SessionSocket, OnlyAnIpv4PeerOfADualStackSocketIsMapped) {
  struct Case {
    const char* to;
    bool dual_stack;
    const char* sent_to;
  };
  // An address that is already mapped must come out unchanged, not wrapped a second time.
  for (const Case& c : {Case{"192.0.2.1:9", true, "[::ffff:192.0.2.1]:9"}, Case{"192.0.2.1:9", false, "192.0.2.1:9"},
                        Case{"[2001:db8::1]:9", true, "[2001:db8::1]:9"},
                        Case{"[2001:db8::1]:9", false, "[2001:db8::1]:9"},
                        Case{"[::ffff:192.0.2.1]:9", true, "[::ffff:192.0.2.1]:9"},
                        Case{"127.0.0.1:47800", true, "[::ffff:127.0.0.1]:47800"}}) {
    const auto to = core::SocketAddr::parse(c.to);
    ASSERT_TRUE(to) << c.to;
    EXPECT_EQ(destination(*to, c.dual_stack).to_string(), c.sent_to) << c.to << (c.dual_stack ? " dual" : " v4");
  }
}

TEST(SessionSocket, ReceiveTimeoutGivesNothing) {
  auto s = open(SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set_recv_timeout(std::chrono::microseconds(5'000)));
  std::vector<uint8_t> buffer(16);
  auto got = s->recv_from(buffer);
  // A timeout is no error: the outer result holds a value, and the datagram inside it is absent.
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
}

TEST(SessionSocket, LongDatagramIsCutToTheBuffer) {
  auto s = open(SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(s);
  ASSERT_TRUE(s->set_recv_timeout(std::chrono::milliseconds(500)));
  // The socket sends to itself. Of the 3000 bytes, 2048 fit the buffer, and the size reported is
  // what was stored, not what was sent.
  ASSERT_EQ(s->send_to(core::Bytes(3000, 7), *s->local_addr()), SendOutcome::Sent);
  std::vector<uint8_t> buffer(2048);
  auto got = s->recv_from(buffer);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->size, 2048u);
}

TEST(SessionSocket, SendToAnotherFamilyFailsWithoutBlocking) {
  auto s = open(SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->send_to(core::Bytes{1}, SocketAddr::v6_loopback(9)), SendOutcome::Failed);
}

// A peer that never reads: every send returns at once, whatever becomes of
// the datagram.
TEST(SessionSocket, SendsToAPeerThatNeverReadsNeverBlock) {
  auto s = open(SocketAddr::v4(127, 0, 0, 1, 0), false);
  auto sink = open(SocketAddr::v4(127, 0, 0, 1, 0), false);
  ASSERT_TRUE(s && sink);
  // The kernel raises such a request to its own minimum, so the buffers become small rather than
  // one byte long. This has to follow `open`, which enlarges them.
  int tiny = 1;
  ASSERT_EQ(::setsockopt(s->fd(), SOL_SOCKET, SO_SNDBUF, &tiny, sizeof(tiny)), 0);
  ASSERT_EQ(::setsockopt(sink->fd(), SOL_SOCKET, SO_RCVBUF, &tiny, sizeof(tiny)), 0);
  SocketAddr to = *sink->local_addr();
  const core::Bytes datagram(1200, 0xAB);
  int answered = 0;
  // 20,000 datagrams of 1200 bytes make 24 MB, far beyond what the shrunken buffers hold. Both
  // Sent and Full count as an immediate answer; a Failed send leaves the total short.
  for (int i = 0; i < 20'000; ++i) {
    SendOutcome outcome = s->send_to(datagram, to);
    if (outcome == SendOutcome::Sent || outcome == SendOutcome::Full) ++answered;
  }
  EXPECT_EQ(answered, 20'000);
}

}  // namespace
}  // namespace varnel::net
