/*
 * Checks parse_json: its depth limit, its choice between a whole text and a leading value, and its
 * errors. An error carries two layers, a French sentence outside and the parser's own message as
 * root cause, and the tests read both. Inputs sit on each side of a limit, so that a shift by one
 * shows.
 */
#include "core/json.h"

#include <string>

#include <gtest/gtest.h>

#include "core/text.h"

namespace varnel::core {
namespace {

using nlohmann::json;

TEST(LimitedJson, ReadsUpToTheDepthLimitAndRefusesPastItEarly) {
  // Exactly at the limit the text is accepted, and dump writes the same brackets back.
  EXPECT_EQ(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'))->dump(),
            std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'));
  const std::string objects = [] {
    std::string text;
    for (size_t i = 0; i < kMaxJsonDepth + 1; ++i) text += "{\"a\":";
    return text + "1" + std::string(kMaxJsonDepth + 1, '}');
  }();
  const std::string rows[] = {
      std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']'),
      objects,
      // Unclosed and huge: refused at the limit, long before the end.
      std::string(8u << 20, '['),
  };
  for (const auto& text : rows) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << text.substr(0, 40);
    EXPECT_EQ(parsed.error().one_line(), "JSON imbriqué sur plus de 128 niveaux");
  }
  // The third argument replaces the default limit. Only containers count as levels: "[[1]]" has
  // two and passes, "[[[1]]]" has three.
  EXPECT_FALSE(parse_json("[[[1]]]", true, 2));
  EXPECT_TRUE(parse_json("[[1]]", true, 2));
}

TEST(LimitedJson, WholeOrFollowedByAnythingAndTheParsersTextInValidUtf8) {
  EXPECT_EQ(*parse_json(" {\"a\": [1, null]} \n"), json({{"a", {1, nullptr}}}));
  EXPECT_FALSE(parse_json("{} suite"));
  // With false as second argument, the value may be followed by other text.
  EXPECT_EQ(*parse_json("{} suite", false), json::object());
  for (const std::string text : {"\"\xFF", "[1,", "", "\xC3"}) {
    auto parsed = parse_json(text);
    ASSERT_FALSE(parsed) << text;
    // The parser's message can quote the input it stopped on, here invalid bytes, yet the error
    // text must stay valid UTF-8.
    EXPECT_TRUE(is_valid_utf8(parsed.error().one_line())) << parsed.error().one_line();
    EXPECT_NE(parsed.error().root_cause().find("parse error"), std::string::npos) << parsed.error().one_line();
  }
}

// What a user may read says in French where the text went wrong; the
// parser's English stays below it, for the log.
TEST(LimitedJson, AFailureIsSaidInFrenchOverTheParsersOwnText) {
  struct Case {
    std::string text;
    const char* said;
  };
  // Octets count from 1: in "{} suite" the "s" is the fourth. A text that ends too early, or holds
  // only blanks, is called incomplete and gets no position.
  const Case cases[] = {
      {"<html>", "JSON invalide à l'octet 1"},
      {"{} suite", "JSON invalide à l'octet 4"},
      {"\"\xFF\"", "JSON invalide à l'octet 2"},
      {"[1,", "JSON incomplet"},
      {"", "JSON incomplet"},
      {" \n", "JSON incomplet"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().outermost(), c.said) << c.text;
    EXPECT_TRUE(parsed.error().root_cause().starts_with("[json.exception.parse_error.")) << c.text;
  }
}

}  // namespace
}  // namespace varnel::core
