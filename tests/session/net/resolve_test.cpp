#include "session/net/resolve.h"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "core/port.h"
#include "core/socket_addr.h"

namespace varnel::net {
namespace {

struct ResolveCase {
  const char* text;
  const char* expected;
};

void PrintTo(const ResolveCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ResolveTable : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ResolveTable, GivesTheAddressWithTheRightPort) {
  auto addr = resolve(GetParam().text);
  ASSERT_TRUE(addr) << addr.error().one_line();
  EXPECT_EQ(addr->to_string(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ResolveTable,
    ::testing::Values(ResolveCase{"192.0.2.10", "192.0.2.10:47800"},           // no port: the default
                      ResolveCase{"192.0.2.10:5000", "192.0.2.10:5000"},       // a complete socket address
                      ResolveCase{"192.0.2.10:47800", "192.0.2.10:47800"},     // the default written out
                      ResolveCase{"192.0.2.10:+80", "192.0.2.10:80"},          // a port may carry a plus
                      ResolveCase{"[2001:db8::1]:9", "[2001:db8::1]:9"},       // bracketed IPv6 with a port
                      ResolveCase{"[2001:db8::1]", "[2001:db8::1]:47800"},     // bracketed IPv6 alone
                      ResolveCase{"::1", "[::1]:47800"},                       // bare IPv6: its last group is no port
                      ResolveCase{"2001:db8::5", "[2001:db8::5]:47800"},
                      ResolveCase{"[::1]:5000", "[::1]:5000"},
                      ResolveCase{"localhost:5000", "127.0.0.1:5000"}));       // a name keeps its port

TEST(Resolve, NameWithoutPortGetsTheDefaultPort) {
  auto addr = resolve("localhost");
  ASSERT_TRUE(addr) << addr.error().one_line();
  EXPECT_EQ(addr->port(), 47800);
  EXPECT_TRUE(addr->is_loopback());
}

class InvalidPortTable : public ::testing::TestWithParam<const char*> {};

// A port that is not one (0, beyond 65535) is not taken for the default
// port's host either: the text names no host, and the answer is the same
// whether DNS can be reached or not.
TEST_P(InvalidPortTable, NamesNoHost) {
  auto addr = resolve(GetParam());
  ASSERT_FALSE(addr) << "resolved to " << addr->to_string();
  EXPECT_EQ(addr.error().one_line(), std::string("adresse introuvable : ") + GetParam());
}

INSTANTIATE_TEST_SUITE_P(Texts, InvalidPortTable,
                         ::testing::Values("192.0.2.10:0", "192.0.2.10:00000", "192.0.2.10:+0", "192.0.2.10:65536",
                                           "192.0.2.10:70000", "[2001:db8::1]:0", "[2001:db8::1]:70000",
                                           "localhost:0", "localhost:70000"));

// One port rule for an address written out, an address typed by the user
// and a bind address. The literal parser used to refuse a "+" and take 0,
// the resolver's own rule took the "+" and refused 0: now both read the port
// alike, and only a destination refuses 0.
TEST(PortRule, OneReadingForLiteralsTypedAddressesAndDestinations) {
  struct Case {
    const char* port;
    std::optional<uint16_t> read;
  };
  for (const Case& c : {Case{"80", 80}, Case{"+80", 80}, Case{"00080", 80}, Case{"65535", 65535}, Case{"0", 0},
                        Case{"+0", 0}, Case{"00000", 0}, Case{"65536", std::nullopt}, Case{"123456", std::nullopt},
                        Case{"+", std::nullopt}, Case{"", std::nullopt}, Case{"-1", std::nullopt},
                        Case{"++80", std::nullopt}, Case{" 80", std::nullopt}, Case{"8 0", std::nullopt},
                        Case{"80x", std::nullopt}}) {
    EXPECT_EQ(core::parse_port(c.port), c.read) << '"' << c.port << '"';
    const bool destination = c.read && *c.read != 0;
    for (const std::string host : {"192.0.2.10", "[2001:db8::1]", "localhost"}) {
      const std::string text = host + ":" + c.port;
      if (host != "localhost") {
        const auto literal = core::SocketAddr::parse(text);
        EXPECT_EQ(literal ? std::optional(literal->port()) : std::nullopt, c.read) << text;
      }
      const auto resolved = resolve(text);
      if (destination) {
        ASSERT_TRUE(resolved) << text << ": " << resolved.error().one_line();
        EXPECT_EQ(resolved->port(), *c.read) << text;
      } else {
        ASSERT_FALSE(resolved) << text << " resolved to " << resolved->to_string();
        EXPECT_EQ(resolved.error().one_line(), "adresse introuvable : " + text);
      }
    }
  }
}

TEST(Resolve, ANameThatCannotBeOneIsNotFound) {
  // Two dots in a row: the system's resolver refuses it without asking DNS.
  auto addr = resolve("a..b");
  ASSERT_FALSE(addr);
  EXPECT_EQ(addr.error().one_line(), "adresse introuvable : a..b");
}

TEST(Resolve, UnknownNameFailsWithAnError) {
  auto addr = resolve("no-such-host.invalid");
  ASSERT_FALSE(addr);
  EXPECT_FALSE(addr.error().one_line().empty());
}

}  // namespace
}  // namespace varnel::net
