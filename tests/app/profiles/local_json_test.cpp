// The shared pieces of the JSON stores: error texts that stay valid UTF-8.

#include <string>

#include <gtest/gtest.h>

#include "app/direct_hosts.h"
#include "app/host_profile.h"
#include "app/local_json.h"
#include "core/text.h"

namespace varnel::local_json {
namespace {

// The JSON library quotes what it read last and stops there, in the middle
// of a character when that character is what it could not take.
struct CutCase {
  const char* what;
  std::string text;
  std::string ends;  // how the error text ends, U+FFFD in place of the cut bytes
};
void PrintTo(const CutCase& c, std::ostream* os) { *os << c.what; }

class JsonErrorText : public ::testing::TestWithParam<CutCase> {};

TEST_P(JsonErrorText, IsValidUtf8WithTheCutCharacterReplaced) {
  const CutCase& c = GetParam();
  auto parsed = parse(c.text);
  ASSERT_FALSE(parsed.has_value());
  const std::string error = parsed.error().one_line();
  EXPECT_TRUE(core::is_valid_utf8(error)) << ::testing::PrintToString(error);
  EXPECT_TRUE(error.starts_with("invalid JSON: ")) << error;
  EXPECT_TRUE(error.ends_with(c.ends)) << error;

  // The stores' own readers pass the same text on.
  auto hosts = host_profile::parse_profiles("{\"k\": " + c.text + "}");
  ASSERT_FALSE(hosts.has_value());
  EXPECT_TRUE(core::is_valid_utf8(hosts.error().one_line())) << ::testing::PrintToString(hosts.error().one_line());
  auto direct = direct_hosts::parse("[" + c.text + "]");
  ASSERT_FALSE(direct.has_value());
  EXPECT_TRUE(core::is_valid_utf8(direct.error().one_line())) << ::testing::PrintToString(direct.error().one_line());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JsonErrorText,
    ::testing::Values(CutCase{"two-byte letter as a value", "é", "last read: '\uFFFD'"},
                      CutCase{"letter inside a literal", "nü", "last read: 'n\uFFFD'"},
                      CutCase{"three-byte sign after a literal", "tru€", "last read: 'tru\uFFFD'"},
                      CutCase{"four-byte emoji after a literal", "fals😀", "last read: 'fals\uFFFD'"},
                      CutCase{"letter after a minus sign", "-é", "last read: '-\uFFFD'"},
                      CutCase{"letter after a decimal point", "1.é", "last read: '1.\uFFFD'"},
                      CutCase{"letter in an exponent", "1eé", "last read: '1e\uFFFD'"},
                      CutCase{"letter after a backslash", "\"\\é\"", "last read: '\"\\\uFFFD'"},
                      CutCase{"string cut inside a character", "\"ab\xE2\x82", "last read: '\"ab\uFFFD'"},
                      CutCase{"byte that is never UTF-8", "\"\xFF\"", "last read: '\"\uFFFD'"}));

}  // namespace
}  // namespace varnel::local_json
