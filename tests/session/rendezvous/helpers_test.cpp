/*
 * Checks the small functions that turn rendezvous data into usable values and back: base64 fields
 * and keys on the way in, candidates as JSON on the way out. Reading errors carry the name of the
 * field, so the caller's message tells which one was bad. A candidate's priority is computed from
 * its kind and address family, then written unchanged into its message. The remaining tests cover
 * the choice of a local address towards a destination and the test for public IPv4 addresses.
 */
#include "session/rendezvous/helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace varnel::rendezvous {
namespace {

using transport::ice::Candidate;
using transport::ice::CandidateKind;

TEST(B64, ReadsStandardBase64Text) {
  auto bytes = b64(nlohmann::json("AQID"), "token");
  ASSERT_TRUE(bytes) << bytes.error().one_line();
  EXPECT_EQ(*bytes, (core::Bytes{1, 2, 3}));
}

TEST(B64, NamesTheFieldOfWhatItCannotRead) {
  auto number = b64(nlohmann::json(12), "token");
  ASSERT_FALSE(number);
  EXPECT_EQ(number.error().one_line(), "token absent");
  // Three characters without padding: base64 text comes in groups of four, so this is refused
  // rather than completed. A value that is not a string, as above, counts as missing instead.
  auto unpadded = b64(nlohmann::json("abc"), "token");
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().one_line(), "token : base64 invalide");
}

TEST(Key32, WantsExactly32Bytes) {
  EXPECT_TRUE(key32("check_key", core::Bytes(32, 1)));
  auto short_key = key32("check_key", core::Bytes(31, 1));
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().one_line(), "check_key : 32 octets attendus");
}

TEST(CandidateMsg, WritesTheKindNameAndUdp) {
  // Parsed from capitals, but the message below carries the id in lower case.
  const auto session = *core::Uuid::parse("0189B3C2-7D4E-7A1B-9C3D-0123456789AB");
  const auto addr = core::SocketAddr::v4(203, 0, 113, 7, 4000);
  const Candidate srflx{addr, priority(CandidateKind::Srflx, addr), CandidateKind::Srflx};
  EXPECT_EQ(candidate_msg(session, srflx),
            (nlohmann::json{{"session_id", "0189b3c2-7d4e-7a1b-9c3d-0123456789ab"},
                            {"candidate",
                             {{"type", "srflx"}, {"proto", "udp"}, {"addr", "203.0.113.7:4000"},
                              {"priority", 1694361855u}}}}));
}

// The kind weighs most, so any server-reflexive candidate ranks below any host one, and IPv6 goes
// before IPv4 within a kind. For a host on IPv6: 126 * 2^24 + 65535 * 256 + 255 = 2130706431. IPv4
// puts 65000 in place of 65535, which gives 2130569471.
TEST(Priority, FollowsKindAndFamily) {
  const auto v4 = core::SocketAddr::v4(192, 0, 2, 1, 1);
  const auto v6 = core::SocketAddr::v6_loopback(1);
  EXPECT_EQ(priority(CandidateKind::Host, v6), 2130706431u);
  EXPECT_EQ(priority(CandidateKind::Host, v4), 2130569471u);
  EXPECT_EQ(priority(CandidateKind::Srflx, v6), 1694498815u);
  EXPECT_EQ(priority(CandidateKind::Relay, v6), 16777215u);
  EXPECT_EQ(priority(CandidateKind::Relay, v4), 16640255u);
}

TEST(KindNames, GoBothWays) {
  // A new kind has to be added to this list to be covered.
  for (auto kind : {CandidateKind::Host, CandidateKind::Prflx, CandidateKind::Srflx, CandidateKind::Relay})
    EXPECT_EQ(kind_from_name(kind_name(kind)), kind);
  EXPECT_FALSE(kind_from_name("tcp"));
}

TEST(RouteSource, GivesTheLocalAddressTowardsADestination) {
  auto local = route_source("0.0.0.0:0", core::SocketAddr::v4(127, 0, 0, 1, 9));
  ASSERT_TRUE(local);
  // The socket is bound to the wildcard address, so the concrete one comes from the system's
  // choice of route. The port is given back as 0.
  EXPECT_EQ(local->ip_string(), "127.0.0.1");
  EXPECT_EQ(local->port(), 0);
}

TEST(RouteSource, GivesNothingOnAnyFailure) {
  // The destination may itself be an error, so a failed lookup can be passed in without a test
  // before the call.
  EXPECT_FALSE(route_source("0.0.0.0:0", core::fail("pas d'adresse")));
  EXPECT_FALSE(route_source("pas une adresse", core::SocketAddr::v4(127, 0, 0, 1, 9)));
  // An IPv4 socket cannot connect to an IPv6 destination.
  EXPECT_FALSE(route_source("0.0.0.0:0", core::SocketAddr::v6_loopback(9)));
}

struct PublicCase {
  core::SocketAddr addr;
  bool is_public;
};

class PublicTable : public ::testing::TestWithParam<PublicCase> {};

TEST_P(PublicTable, LeavesOutEveryReservedRange) { EXPECT_EQ(is_public_v4(GetParam().addr), GetParam().is_public); }

// The two cases in the 172 block sit on either side of its private range: second byte 31 is still
// inside, 32 is just past it. An IPv6 address gives false, whatever its range.
INSTANTIATE_TEST_SUITE_P(
    Addresses, PublicTable,
    ::testing::Values(PublicCase{core::SocketAddr::v4(198, 18, 0, 1, 1), true},  // benchmarking range counts as public
                      PublicCase{core::SocketAddr::v4(8, 8, 8, 8, 1), true},
                      PublicCase{core::SocketAddr::v4(10, 1, 2, 3, 1), false},
                      PublicCase{core::SocketAddr::v4(127, 0, 0, 1, 1), false},
                      PublicCase{core::SocketAddr::v4(172, 31, 0, 1, 1), false},
                      PublicCase{core::SocketAddr::v4(172, 32, 0, 1, 1), true},
                      PublicCase{core::SocketAddr::v4(192, 168, 1, 4, 1), false},
                      PublicCase{core::SocketAddr::v4(169, 254, 0, 1, 1), false},
                      PublicCase{core::SocketAddr::v4(100, 64, 0, 1, 1), false},
                      PublicCase{core::SocketAddr::v4(192, 0, 2, 1, 1), false},
                      PublicCase{core::SocketAddr::v4(198, 51, 100, 1, 1), false},
                      PublicCase{core::SocketAddr::v4(203, 0, 113, 1, 1), false},
                      PublicCase{core::SocketAddr::v4(224, 0, 0, 1, 1), false},
                      PublicCase{core::SocketAddr::v4(0, 0, 0, 0, 1), false},
                      PublicCase{core::SocketAddr::v4(255, 255, 255, 255, 1), false},
                      PublicCase{core::SocketAddr::v6_loopback(1), false}));

}  // namespace
}  // namespace varnel::rendezvous
