// The shared pieces of the JSON stores: error texts that stay valid UTF-8,
// and keeping an unreadable file aside under a name of its own.

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "store/direct_hosts.h"
#include "store/host_profile.h"
#include "store/local_json.h"
#include "core/text.h"
#include "store_fixture.h"

namespace varnel::local_json {
namespace {

using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
namespace fs = std::filesystem;

// ---- Values given back

// A value read for another client goes back to it as it came, numbers
// with a fraction or an exponent included.
TEST(LocalJsonValue, GoesBackAsTheTextHeldIt) {
  struct Case {
    std::string text;
    std::string expected;  // the value as the JSON library writes it
  };
  const Case cases[] = {
      {R"({"b": [null, true, false], "a": {"x": -3, "y": 18446744073709551615, "z": -9223372036854775808}})",
       R"({"b":[null,true,false],"a":{"x":-3,"y":18446744073709551615,"z":-9223372036854775808}})"},
      {R"([0.5, -1.25e-3, 1E2, -0.0, "é\n"])", R"([0.5,-0.00125,100.0,-0.0,"é\n"])"},
      {R"({"k": 1, "j": 2, "k": 3})", R"({"k":3,"j":2})"},  // the later value, at the first one's place
  };
  for (const Case& c : cases) {
    auto value = parse(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(to_json(*value).dump(), c.expected) << c.text;
  }
}

// And back, to be read through a table again (a kept value that a newer
// reader understands): what a table reads in it is what the text held.
TEST(LocalJsonValue, ComesBackToBeReadAgain) {
  for (const char* text : {R"({"b": [null, true, false], "a": {"x": -3, "y": 18446744073709551615}})",
                           R"([0.5, -1.25e-3, 1E2, -0.0, "é\n", {}, []])"}) {
    auto value = parse(text);
    ASSERT_TRUE(value) << text;
    EXPECT_EQ(to_json(to_value(to_json(*value))).dump(), to_json(*value).dump()) << text;
  }
  using Json = nlohmann::ordered_json;
  EXPECT_EQ(read<uint8_t>(to_value(Json(7))), uint8_t{7});  // a non-negative int of the library
  EXPECT_EQ(read<uint64_t>(to_value(Json(uint64_t{18446744073709551615u}))), 18446744073709551615u);
  EXPECT_EQ(read<int8_t>(to_value(Json(-5))), int8_t{-5});
  EXPECT_FALSE(read<uint8_t>(to_value(Json(-5))));
  EXPECT_FALSE(read<uint8_t>(to_value(Json(1.5))));
  EXPECT_EQ(read<std::string>(to_value(Json("é"))), std::string("é"));
}

// Below the levels a parse builds as a tree, a container stays text: as
// the JSON library writes it compactly, members in their order, and still
// checked whole, nesting included.
TEST(LocalJsonValue, DeeperThanTheTreeStaysCompactText) {
  const std::string text = R"({"a": [{"x": [1, -2, 0.5, "é\"\n", null, true], "k": {}, "x": 3}, [], {}], "b": [4]})";
  auto value = parse(text, 2);
  ASSERT_TRUE(value) << value.error().one_line();
  ASSERT_EQ(value->kind, Value::Kind::kObject);
  const Value& a = value->members[0].second;
  ASSERT_EQ(a.kind, Value::Kind::kArray);
  ASSERT_EQ(a.items.size(), 3u);
  EXPECT_EQ(a.items[0].kind, Value::Kind::kRaw);
  EXPECT_EQ(a.items[0].text, R"({"x":[1,-2,0.5,"é\"\n",null,true],"k":{},"x":3})");
  EXPECT_EQ(a.items[1].text, "[]");
  EXPECT_EQ(a.items[2].text, "{}");
  EXPECT_EQ(value->members[1].second.items[0].kind, Value::Kind::kUnsigned);
  EXPECT_EQ(to_json(*value), to_json(*parse(text)));

  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deepest, 1));
  EXPECT_FALSE(parse("[" + deepest + "]", 1)) << "nested past the limit";
  EXPECT_FALSE(parse(R"([[1, 2,]])", 1));
  EXPECT_FALSE(parse(R"([{"a": 1 "b": 2}])", 0));
}

// ---- Error texts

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

// ---- Keeping an unreadable file

std::chrono::system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

TEST(KeptName, IsTheFileNameAndTheUtcTimeThenAnAttemptNumber) {
  const fs::path file = "/d/hosts.json";
  EXPECT_EQ(kept_name(file, utc(2025, 3, 14, 9, 30, 15), 1), fs::path("/d/hosts.json.illisible-20250314T093015Z"));
  EXPECT_EQ(kept_name(file, utc(2025, 3, 14, 9, 30, 15), 2), fs::path("/d/hosts.json.illisible-20250314T093015Z-2"));
  EXPECT_EQ(kept_name("/d/direct_hosts.json", utc(1999, 12, 31, 23, 59, 59) + std::chrono::milliseconds(999), 1),
            fs::path("/d/direct_hosts.json.illisible-19991231T235959Z"));
  // Name order is time order.
  EXPECT_LT(kept_name(file, utc(2025, 9, 1, 0, 0, 0), 1), kept_name(file, utc(2025, 10, 1, 0, 0, 0), 1));
  EXPECT_LT(kept_name(file, utc(2025, 9, 1, 0, 0, 0), 1), kept_name(file, utc(2025, 9, 1, 0, 0, 0), 2));
}

core::Status must_be_ok(std::string_view text) {
  if (text == "ok") return {};
  return core::fail("pas ok");
}

class KeepUnreadable : public ::testing::Test {
 protected:
  core::Status keep(std::chrono::system_clock::time_point now) {
    return keep_unreadable(file(), &must_be_ok, *core::logger("keep_test"), now);
  }
  fs::path file() const { return dir_ / "store.json"; }
  size_t entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.path()), {})); }

  TempDir dir_;
  LogCapture log_{"keep_test"};
};

TEST_F(KeepUnreadable, ASecondBadFileInTheSameSecondGetsTheNextName) {
  const auto now = utc(2025, 3, 14, 9, 30, 15);
  write_text(file(), "premier");
  ASSERT_TRUE(keep(now).has_value());
  write_text(file(), "second");
  ASSERT_TRUE(keep(now).has_value());
  write_text(file(), "troisième");
  ASSERT_TRUE(keep(now).has_value());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_EQ(read_text(kept_name(file(), now, 1)), "premier");
  EXPECT_EQ(read_text(kept_name(file(), now, 2)), "second");
  EXPECT_EQ(read_text(kept_name(file(), now, 3)), "troisième");
  EXPECT_NE(log_.text().find("warning fichier illisible mis de côté : " + file().string() + " renommé en " +
                             kept_name(file(), now, 3).string() + " error=\"pas ok\""),
            std::string::npos)
      << log_.text();
}

TEST_F(KeepUnreadable, LeavesAMissingOrReadableFileOrAFolderAlone) {
  const auto now = utc(2025, 3, 14, 9, 30, 15);
  ASSERT_TRUE(keep(now).has_value());
  EXPECT_EQ(entries(), 0u);

  write_text(file(), "ok");
  ASSERT_TRUE(keep(now).has_value());
  EXPECT_EQ(read_text(file()), "ok");
  EXPECT_EQ(entries(), 1u);

  fs::remove(file());
  fs::create_directories(file() / "dedans");
  ASSERT_TRUE(keep(now).has_value());
  EXPECT_TRUE(fs::is_directory(file() / "dedans"));
  EXPECT_EQ(entries(), 1u);
  EXPECT_EQ(log_.text(), "");
}

TEST_F(KeepUnreadable, ASymbolicLinkToADamagedFileIsKeptAsTheLinkItself) {
  const auto now = utc(2025, 3, 14, 9, 30, 15);
  write_text(dir_ / "ailleurs.json", "abîmé");
  fs::create_symlink(dir_ / "ailleurs.json", file());
  ASSERT_TRUE(keep(now).has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(file())));
  EXPECT_TRUE(fs::is_symlink(kept_name(file(), now, 1)));
  EXPECT_EQ(read_text(dir_ / "ailleurs.json"), "abîmé");
}

}  // namespace
}  // namespace varnel::local_json
