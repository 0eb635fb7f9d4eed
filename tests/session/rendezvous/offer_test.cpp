/*
 * Checks how a server's JSON offer becomes a typed Offer or an error, how relay addresses are
 * resolved, and how the data of an outgoing request is built. Most offer cases start from one
 * valid object, change a field and hand it to read_offer, so a failure points to that change. A
 * refused offer is judged by its error chain, outermost context first. A relay address that cannot
 * be resolved leaves the offer accepted and is told beside it in relay_problem.
 */
#include "session/rendezvous/offer.h"

#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base64.h"
#include "core/text.h"

namespace varnel::rendezvous {
namespace {

// `n` counts bytes before encoding, which is the length the 32-byte rule looks at: b64_of(31, 1)
// is valid base64 and still makes dh_pk fail.
std::string b64_of(size_t n, uint8_t fill) { return core::base64_encode(core::Bytes(n, fill)); }

// A complete offer as the server sends it; each case changes one field.
nlohmann::json good_offer() {
  // The binary fields have different fill bytes (7, 1, 9, 2), so a reader that mixed up two of
  // them, such as the two 32-byte keys, would fail TakesEveryField.
  return {
      {"session_id", "0189b3c2-7d4e-7a1b-9c3d-0123456789ab"},
      {"conn_id", "00c0ffee00000001"},
      {"role", "client"},
      {"peer", {{"name", "Bureau"}, {"dh_pk", b64_of(32, 7)}}},
      {"ticket", b64_of(5, 1)},
      {"check_key", b64_of(32, 9)},
      {"relay", {{"addr", "127.0.0.1:3478"}, {"token", b64_of(4, 2)}}},
  };
}

TEST(ReadOffer, TakesEveryField) {
  auto read = read_offer(good_offer());
  // Must be an ASSERT: it leaves the test on an error, and the lines below dereference `read`.
  ASSERT_TRUE(read) << read.error().one_line();
  const Offer& offer = read->offer;
  EXPECT_EQ(offer.name, "Bureau");
  EXPECT_EQ(offer.conn_id, 0x00c0ffee00000001u);
  EXPECT_EQ(offer.session_id.to_string(), "0189b3c2-7d4e-7a1b-9c3d-0123456789ab");
  EXPECT_EQ(offer.ticket, core::Bytes(5, 1));
  EXPECT_EQ(offer.relay_token, core::Bytes(4, 2));
  ASSERT_TRUE(offer.relay);
  EXPECT_EQ(offer.relay->to_string(), "127.0.0.1:3478");
  EXPECT_EQ(offer.dh_pk[0], 7);
  EXPECT_EQ(offer.check_key[31], 9);
  EXPECT_FALSE(offer.host_role);
  EXPECT_TRUE(offer.relay_usable());
  EXPECT_FALSE(read->relay_problem);
}

struct ConnIdCase {
  const char* text;
  std::optional<uint64_t> value;
};
// GoogleTest finds this by argument-dependent lookup when it prints a parameter. The quotes make
// the empty text and the trailing space of "ff " visible.
void PrintTo(const ConnIdCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ConnIdTable : public ::testing::TestWithParam<ConnIdCase> {};

TEST_P(ConnIdTable, ReadsHexadecimalOf64Bits) {
  auto offer = good_offer();
  offer["conn_id"] = GetParam().text;
  auto read = read_offer(offer);
  if (GetParam().value) {
    ASSERT_TRUE(read) << read.error().one_line();
    EXPECT_EQ(read->offer.conn_id, *GetParam().value);
  } else {
    ASSERT_FALSE(read);
    // Three links at least: the two compared below and a cause under them whose text this table
    // leaves open. The size check also has to stop the test before the chain is indexed.
    ASSERT_GE(read.error().chain().size(), 3u) << read.error().one_line();
    EXPECT_EQ(read.error().chain()[0], "session.offer invalide");
    EXPECT_EQ(read.error().chain()[1], "conn_id invalide");
  }
}

// The limit is on the value, not on the length of the text: 20 characters with four leading zeros
// still fit in 64 bits. One leading plus sign is accepted if a digit follows; a prefix, a minus
// sign or a trailing space is refused.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConnIdTable,
    ::testing::Values(ConnIdCase{"ff", 255}, ConnIdCase{"+ff", 255}, ConnIdCase{"FF", 255},
                      ConnIdCase{"ffffffffffffffff", UINT64_MAX},
                      ConnIdCase{"0000ffffffffffffffff", UINT64_MAX},  // leading zeros do not count
                      ConnIdCase{"0x10", std::nullopt}, ConnIdCase{"", std::nullopt}, ConnIdCase{"+", std::nullopt},
                      ConnIdCase{"1ffffffffffffffff", std::nullopt},  // 17 significant digits
                      ConnIdCase{"ff ", std::nullopt}, ConnIdCase{"-1", std::nullopt}));

TEST(ConnId, ANonHexadecimalCharacterIsQuotedWholeInValidUtf8) {
  // "é" takes two bytes in UTF-8 and "€" three, so quoting only the offending byte would give an
  // invalid message. In "12é4" the digits before it pass and the 4 after it is not quoted. A byte
  // that forms no character is replaced by U+FFFD.
  const std::pair<const char*, const char*> rows[] = {
      {"é", "é"},
      {"12é4", "é"},
      {"ab€", "€"},
      {"\xC3", "\xEF\xBF\xBD"},  // a lone lead byte, as a string could only come from elsewhere
  };
  for (const auto& [text, quoted] : rows) {
    auto parsed = parse_conn_id(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().one_line(), std::string("chiffre hexadécimal invalide : ") + quoted) << text;
    EXPECT_TRUE(core::is_valid_utf8(parsed.error().one_line())) << text;
  }
}

struct FaultCase {
  const char* what;
  // A plain function pointer, so the lambdas in the table cannot capture anything.
  void (*change)(nlohmann::json&);
  const char* error;  // the whole chain
};
void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.what; }

class OfferFaultTable : public ::testing::TestWithParam<FaultCase> {};

TEST_P(OfferFaultTable, FailsWithTheFirstFaultAsCause) {
  auto offer = good_offer();
  GetParam().change(offer);
  auto read = read_offer(offer);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().one_line(), GetParam().error);
}

// A conn_id of the wrong JSON type is told as absent, while a session_id of the wrong type is told
// as invalid. The two base64 rows differ in kind: "abc" has a bad length, "%%%%" a good length but
// characters outside the alphabet.
INSTANTIATE_TEST_SUITE_P(
    Fields, OfferFaultTable,
    ::testing::Values(
        FaultCase{"no conn_id", [](nlohmann::json& o) { o.erase("conn_id"); },
                  "session.offer invalide : conn_id absent"},
        FaultCase{"numeric conn_id", [](nlohmann::json& o) { o["conn_id"] = 255; },
                  "session.offer invalide : conn_id absent"},
        FaultCase{"bad session_id", [](nlohmann::json& o) { o["session_id"] = "pas-un-uuid"; },
                  "session.offer invalide : session_id invalide"},
        FaultCase{"31-byte dh_pk", [](nlohmann::json& o) { o["peer"]["dh_pk"] = b64_of(31, 1); },
                  "session.offer invalide : peer.dh_pk : 32 octets attendus"},
        FaultCase{"no dh_pk", [](nlohmann::json& o) { o["peer"].erase("dh_pk"); },
                  "session.offer invalide : peer.dh_pk absent"},
        FaultCase{"ticket not base64", [](nlohmann::json& o) { o["ticket"] = "abc"; },
                  "session.offer invalide : ticket : base64 invalide"},
        FaultCase{"no check_key", [](nlohmann::json& o) { o.erase("check_key"); },
                  "session.offer invalide : check_key absent"},
        FaultCase{"token not base64", [](nlohmann::json& o) { o["relay"]["token"] = "%%%%"; },
                  "session.offer invalide : relay.token : base64 invalide"},
        // The order of reading decides which of two faults is told.
        FaultCase{"bad session_id and bad dh_pk",
                  [](nlohmann::json& o) {
                    o["session_id"] = 1;
                    o["peer"]["dh_pk"] = 1;
                  },
                  "session.offer invalide : session_id invalide"}));

TEST(ReadOffer, AbsentOptionalFieldsGiveTheirDefaults) {
  auto offer = good_offer();
  offer.erase("ticket");
  offer["peer"].erase("name");
  // The other offers here keep "client", so this case is the one that sees host_role become true.
  offer["role"] = "host";
  auto read = read_offer(offer);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_TRUE(read->offer.ticket.empty());
  EXPECT_EQ(read->offer.name, "?");
  EXPECT_TRUE(read->offer.host_role);
}

TEST(ReadOffer, ARelayWithoutTokenIsNoUsableRelay) {
  auto offer = good_offer();
  // The address still resolves, so `relay` is set; relay_usable() needs the token as well.
  offer["relay"].erase("token");
  auto read = read_offer(offer);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_TRUE(read->offer.relay);
  EXPECT_TRUE(read->offer.relay_token.empty());
  EXPECT_FALSE(read->offer.relay_usable());
}

TEST(ReadOffer, AnUnresolvableRelayIsSetAsideNotFatal) {
  auto offer = good_offer();
  // Two dots in a row: the system's resolver refuses it without asking DNS.
  offer["relay"]["addr"] = "a..b:3478";
  auto read = read_offer(offer);
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_FALSE(read->offer.relay);
  ASSERT_TRUE(read->relay_problem);
  EXPECT_EQ(read->relay_problem->outermost(), "résolution de a..b:3478");
}

// Relies on the machine resolving "localhost" to the IPv4 loopback address, even if it also has an
// IPv6 one. The brackets keep the colons of an IPv6 literal apart from the port.
TEST(ResolveRelay, PrefersAnIpv4AddressAndKeepsAnIpv6Literal) {
  auto v4 = resolve_relay("localhost:3478");
  ASSERT_TRUE(v4) << v4.error().one_line();
  EXPECT_EQ(v4->to_string(), "127.0.0.1:3478");
  auto v6 = resolve_relay("[::1]:3478");
  ASSERT_TRUE(v6) << v6.error().one_line();
  EXPECT_EQ(v6->to_string(), "[::1]:3478");
}

struct BitrateCase {
  // No value means no limit, which goes out as JSON null, not as 0 or a missing key.
  std::optional<uint32_t> max_mbps;
  nlohmann::json kbps;
};

class MaxBitrateTable : public ::testing::TestWithParam<BitrateCase> {};

TEST_P(MaxBitrateTable, IsMegabitsTimesAThousandSaturating) {
  shell::StreamOpts opts;
  opts.max_mbps = GetParam().max_mbps;
  const auto host = *core::Uuid::parse("0189b3c2-7d4e-7a1b-9c3d-0123456789ab");
  const auto data = request_data(host, opts);
  EXPECT_EQ(data, (nlohmann::json{{"host_id", "0189b3c2-7d4e-7a1b-9c3d-0123456789ab"},
                                  {"options", {{"max_bitrate_kbps", GetParam().kbps}}}}));
}

// 5,000,000 × 1,000 is 5,000,000,000, above the 32-bit maximum, so the result stays at
// 4,294,967,295; plain 32-bit arithmetic would wrap to 705,032,704.
INSTANTIATE_TEST_SUITE_P(Values, MaxBitrateTable,
                         ::testing::Values(BitrateCase{std::nullopt, nullptr}, BitrateCase{40, 40000},
                                           BitrateCase{5'000'000, 4294967295u}));

}  // namespace
}  // namespace varnel::rendezvous
