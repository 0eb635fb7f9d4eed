/*
 * Checks SocketAddr in its three forms: text, value, and the system's sockaddr structures. Text
 * and structures are turned into a value and back, which must lose nothing, including scope and
 * flow. IPv4 and its IPv6-mapped form stay different values until normalized or mapped_v6 converts
 * one into the other. Malformed text and short or foreign structures give nullopt.
 */
#include "core/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>

namespace varnel::core {
namespace {

// Builds the octets with the system's inet_pton rather than SocketAddr::parse, so expected values
// don't depend on the parser under test. The flow is 0.
SocketAddr v6(std::string_view ip, uint16_t port, uint32_t scope = 0) {
  SocketAddr::V6 octets{};
  // Copied into a string because inet_pton needs a closing NUL, which a string_view does not
  // promise.
  EXPECT_EQ(inet_pton(AF_INET6, std::string(ip).c_str(), octets.data()), 1) << ip;
  return SocketAddr(octets, port, 0, scope);
}

struct TextCase {
  const char* text;
  SocketAddr addr;
};

class SocketAddrText : public testing::TestWithParam<TextCase> {};

// Works only for texts already in the printed form; other accepted spellings have their own test
// below.
TEST_P(SocketAddrText, ParsesAndPrintsTheSameText) {
  const auto& c = GetParam();
  auto parsed = SocketAddr::parse(c.text);
  ASSERT_TRUE(parsed) << c.text;
  EXPECT_EQ(*parsed, c.addr);
  EXPECT_EQ(parsed->to_string(), c.text);
}

// The printed form shortens runs of zeros to "::", writes mapped addresses with dots, and adds "%"
// and the scope number when the scope is not 0.
INSTANTIATE_TEST_SUITE_P(
    Canonical, SocketAddrText,
    testing::Values(TextCase{"192.0.2.1:9", SocketAddr::v4(192, 0, 2, 1, 9)},
                    TextCase{"0.0.0.0:0", SocketAddr()},
                    TextCase{"255.255.255.255:65535", SocketAddr::v4(255, 255, 255, 255, 65535)},
                    TextCase{"[::1]:47800", SocketAddr::v6_loopback(47800)},
                    TextCase{"[2001:db8::8:800:200c:417a]:443", v6("2001:db8::8:800:200c:417a", 443)},
                    TextCase{"[::ffff:192.0.2.1]:9", v6("::ffff:192.0.2.1", 9)},
                    TextCase{"[fe80::1%3]:9", v6("fe80::1", 9, 3)}));

TEST(SocketAddrParse, AcceptsLeadingZerosInThePortAndUpperCaseHex) {
  // Leading zeros are accepted up to five digits: "00080" is 80, while the six digits of "123456"
  // are refused below.
  EXPECT_EQ(SocketAddr::parse("10.0.0.1:00080"), SocketAddr::v4(10, 0, 0, 1, 80));
  EXPECT_EQ(SocketAddr::parse("[2001:DB8::1]:1"), v6("2001:db8::1", 1));
}

TEST(SocketAddrParse, ScopeByInterfaceNameBecomesItsIndex) {
  // "lo" is the loopback interface on Linux. Its index belongs to the machine, so the test only
  // asks that it is not 0.
  auto parsed = SocketAddr::parse("[fe80::1%lo]:9");
  ASSERT_TRUE(parsed);
  EXPECT_NE(parsed->scope_id(), 0u);
  EXPECT_EQ(SocketAddr::parse("[fe80::1%no-such-interface0]:9"), std::nullopt);
}

TEST(SocketAddrParse, RefusesMalformedText) {
  // An IPv6 address needs its brackets: in "::1:9" nothing tells the port from the last group.
  // Brackets around an IPv4 address are refused too.
  for (const char* text :
       {"", ":", "192.0.2.1", "192.0.2.1:", "192.0.2.1:65536", "192.0.2.1:123456", "192.0.2.1:-1",
        "192.0.2.1:++9", "192.0.2.1:9x", "192.0.2.1: 9", " 192.0.2.1:9", "192.0.2:9", "192.0.2.256:9",
        "host.example:9", "::1:9", "[::1]", "[::1]:", "[::1]9", "[::1:9", "::1]:9", "[192.0.2.1]:9",
        "[::1]:99999", "[fe80::1%]:9", "[::g]:9", "[]:9"}) {
    EXPECT_EQ(SocketAddr::parse(text), std::nullopt) << '"' << text << '"';
  }
}

TEST(SocketAddrParse, RandomTextNeverCrashesAndWhatParsesPrintsBack) {
  // The fixed seed gives the same texts at each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  // Only characters that addresses are made of, plus a blank, so that more of the random texts get
  // deep into the parser.
  const std::string alphabet = "0123456789abcdef.:[]%lo ";
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 24, ' ');
    for (char& ch : text) ch = alphabet[rng() % alphabet.size()];
    if (auto parsed = SocketAddr::parse(text)) {
      // Values are compared, not texts, since an accepted text such as one with port "007" prints
      // differently.
      EXPECT_EQ(SocketAddr::parse(parsed->to_string()), parsed) << text;
    }
  }
}

TEST(SocketAddr, MappedAddressesNormaliseToPlainIpv4) {
  SocketAddr mapped = v6("::ffff:192.0.2.1", 9);
  EXPECT_TRUE(mapped.is_v4_mapped());
  EXPECT_EQ(mapped.normalized(), SocketAddr::v4(192, 0, 2, 1, 9));
  // Not mapped: left alone.
  EXPECT_EQ(v6("::192.0.2.1", 9).normalized(), v6("::192.0.2.1", 9));
  // A mapped address is ten zero octets, then FF FF, then the IPv4 octets. This one has FF FE
  // instead, and the next has a first group that is not zero.
  EXPECT_EQ(v6("::fffe:192.0.2.1", 9).normalized(), v6("::fffe:192.0.2.1", 9));
  EXPECT_EQ(v6("1::ffff:192.0.2.1", 9).normalized(), v6("1::ffff:192.0.2.1", 9));
  EXPECT_EQ(SocketAddr::v4(10, 0, 0, 1, 5).normalized(), SocketAddr::v4(10, 0, 0, 1, 5));
}

TEST(SocketAddr, Ipv4IsMappedForADualStackSocketAndComesBackTheSame) {
  SocketAddr plain = SocketAddr::v4(203, 0, 113, 7, 47800);
  SocketAddr mapped = plain.mapped_v6();
  EXPECT_TRUE(mapped.is_v6());
  EXPECT_EQ(mapped, v6("::ffff:203.0.113.7", 47800));
  EXPECT_EQ(mapped.normalized(), plain);
  // An address that is already IPv6 comes back unchanged.
  EXPECT_EQ(SocketAddr::v6_loopback(1).mapped_v6(), SocketAddr::v6_loopback(1));
}

TEST(SocketAddr, LoopbackAndUnspecified) {
  EXPECT_TRUE(SocketAddr::v4(127, 3, 2, 1, 0).is_loopback());
  EXPECT_TRUE(SocketAddr::v6_loopback(0).is_loopback());
  // Loopback is recognised through the mapped form, without calling normalized first.
  EXPECT_TRUE(v6("::ffff:127.0.0.1", 0).is_loopback());
  EXPECT_FALSE(v6("::2", 0).is_loopback());
  EXPECT_FALSE(SocketAddr::v4(128, 0, 0, 1, 0).is_loopback());
  EXPECT_TRUE(SocketAddr().is_unspecified());
  // The port plays no part in it.
  EXPECT_TRUE(v6("::", 9).is_unspecified());
  EXPECT_FALSE(SocketAddr::v6_loopback(0).is_unspecified());
}

TEST(SocketAddr, FamiliesNeverCompareEqual) {
  // The same host in two forms is still two values, so code that compares peers has to normalise
  // first.
  EXPECT_NE(SocketAddr::v4(192, 0, 2, 1, 9), v6("::ffff:192.0.2.1", 9));
  EXPECT_NE(SocketAddr::v4(192, 0, 2, 1, 9), SocketAddr::v4(192, 0, 2, 1, 10));
  EXPECT_NE(v6("fe80::1", 9, 1), v6("fe80::1", 9, 2));
}

TEST(SocketAddrSystem, Ipv4FillsSockaddrInWithPortInNetworkOrder) {
  sockaddr_storage ss;
  // The two bytes of 0x1234 differ, so a port left in host order would show on a little-endian
  // machine.
  socklen_t len = SocketAddr::v4(192, 0, 2, 1, 0x1234).to_sockaddr(ss);
  ASSERT_EQ(len, sizeof(sockaddr_in));
  const auto* sin = reinterpret_cast<const sockaddr_in*>(&ss);
  EXPECT_EQ(sin->sin_family, AF_INET);
  EXPECT_EQ(ntohs(sin->sin_port), 0x1234);
  // C0 00 02 01 are the octets 192, 0, 2 and 1.
  EXPECT_EQ(ntohl(sin->sin_addr.s_addr), 0xC0000201u);
}

TEST(SocketAddrSystem, RoundTripsThroughTheSystemStructureWithScopeAndFlow) {
  // The third address has a flow and a scope that are not 0, so losing or swapping them breaks the
  // comparison.
  for (SocketAddr addr : {SocketAddr::v4(192, 0, 2, 1, 9), SocketAddr::v6_loopback(65535),
                          SocketAddr(v6("fe80::abcd", 443).ip6(), 443, 0x000abcde, 7),
                          v6("::ffff:10.1.2.3", 80)}) {
    sockaddr_storage ss;
    socklen_t len = addr.to_sockaddr(ss);
    // The length goes back exactly as to_sockaddr gave it, as a socket call would pass it on.
    auto back = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), len);
    ASSERT_TRUE(back) << addr.to_string();
    EXPECT_EQ(*back, addr) << addr.to_string();
  }
}

TEST(SocketAddrSystem, Ipv6StructureHoldsFlowInfoInNetworkOrder) {
  sockaddr_storage ss;
  SocketAddr(v6("2001:db8::1", 1).ip6(), 1, 0x12345, 0).to_sockaddr(ss);
  const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  EXPECT_EQ(sin6->sin6_family, AF_INET6);
  EXPECT_EQ(ntohl(sin6->sin6_flowinfo), 0x12345u);
}

TEST(SocketAddrSystem, RefusesTruncatedOrForeignStructures) {
  sockaddr_storage ss;
  socklen_t len = v6("2001:db8::1", 1).to_sockaddr(ss);
  const auto* sa = reinterpret_cast<const sockaddr*>(&ss);
  // One byte less than the family's structure is already too short.
  EXPECT_EQ(SocketAddr::from_sockaddr(sa, len - 1), std::nullopt);
  // Rewrites the same storage, so sa now points to an IPv4 structure.
  len = SocketAddr::v4(1, 2, 3, 4, 5).to_sockaddr(ss);
  EXPECT_EQ(SocketAddr::from_sockaddr(sa, len - 1), std::nullopt);
  // The size is ample here, which leaves the family as the only reason to refuse.
  ss.ss_family = AF_UNIX;
  EXPECT_EQ(SocketAddr::from_sockaddr(sa, sizeof ss), std::nullopt);
  EXPECT_EQ(SocketAddr::from_sockaddr(nullptr, sizeof ss), std::nullopt);
}

TEST(SocketAddrSystem, MappedSourceFromADualStackSocketNormalisesToTheIpv4Peer) {
  // Filled by hand, the way a dual-stack socket reports an IPv4 sender, so the test doesn't lean
  // on to_sockaddr.
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  sin6.sin6_port = htons(47800);
  ASSERT_EQ(inet_pton(AF_INET6, "::ffff:198.51.100.4", &sin6.sin6_addr), 1);
  auto from = SocketAddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6);
  ASSERT_TRUE(from);
  EXPECT_EQ(from->normalized(), SocketAddr::v4(198, 51, 100, 4, 47800));
}

}  // namespace
}  // namespace varnel::core
