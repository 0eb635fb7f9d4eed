// "probe_cache.json": the reader's rules, the compact written form, expiry at
// 900 s and the update through a temporary file renamed over it.
#include <gtest/gtest.h>

#include <random>

#include "store/probe_cache.h"
#include "identity_fixture.h"
#include "support/full_disk.h"

namespace varnel::identity {
namespace {

using namespace identity::testing;

// Tests the probe cache from its text form up to its file. The cache maps a "fingerprint@address"
// name to a rate and a time in seconds, written as a JSON array in that order. Parsing and
// formatting are checked as plain functions, then the age rule, then reading and updating the file
// in a temporary home. Reading turns a broken file into an empty cache and leaves it untouched,
// while an update drops old members and writes the file anew. The current time is passed in, so no
// result depends on the clock.
struct ParseCase {
  const char* name;
  std::string text;
  ProbeCache expected;
};

TEST(ProbeCacheReader, AcceptsOnlyAnObjectOfTwoNumberArrays) {
  // The largest values are 2^32 - 1 and 2^64 - 1. A double cannot hold the second one exactly, so
  // a reader that went through floating point would fail that case.
  const ParseCase cases[] = {
      {"one member", R"({"AAAAAAAA@192.0.2.7:47800":[48000,1700000000]})",
       {{"AAAAAAAA@192.0.2.7:47800", {48000, 1700000000}}}},
      {"white space around and inside", " \n\t{ \"k\" : [ 1 , 2 ] }\r\n", {{"k", {1, 2}}}},
      {"largest values", R"({"k":[4294967295,18446744073709551615]})", {{"k", {4294967295u, 18446744073709551615u}}}},
      {"minus zero is zero", R"({"k":[-0,-0]})", {{"k", {0, 0}}}},
      {"later duplicate wins", R"({"k":[1,2],"j":[5,6],"k":[3,4]})", {{"k", {3, 4}}, {"j", {5, 6}}}},
      {"escaped name", R"({"a\"b\u00e9":[1,2]})", {{"a\"bé", {1, 2}}}},
      {"empty object", "{}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_probe_cache(c.text), c.expected) << c.name;
}

TEST(ProbeCacheReader, AnyDeviationDiscardsTheWholeFile) {
  // Several cases put a valid "ok" member before the bad one, to show that what was already read
  // is dropped too. 4294967296 is one above the 32-bit limit, and 2.0 and 1e3 are refused for
  // their form although their values are whole.
  const std::pair<const char*, std::string> cases[] = {
      {"empty text", ""},
      {"array", "[]"},
      {"null", "null"},
      {"three numbers", R"({"ok":[1,2],"k":[1,2,3]})"},
      {"one number", R"({"ok":[1,2],"k":[1]})"},
      {"no number", R"({"k":[]})"},
      {"rate above 32 bits", R"({"ok":[1,2],"k":[4294967296,1]})"},
      {"time above 64 bits", R"({"k":[1,18446744073709551616]})"},
      {"negative rate", R"({"k":[-1,1]})"},
      {"negative time", R"({"k":[1,-1]})"},
      {"fraction", R"({"k":[1.5,1]})"},
      {"integral fraction", R"({"k":[1,2.0]})"},
      {"exponent", R"({"k":[1e3,1]})"},
      {"object value", R"({"k":{"a":1,"b":2}})"},
      {"text value", R"({"k":"1,2"})"},
      {"nested array", R"({"k":[1,[2]]})"},
      {"boolean", R"({"k":[true,2]})"},
      {"null number", R"({"k":[null,2]})"},
      {"trailing comma", R"({"k":[1,2],})"},
      {"text after the object", R"({"k":[1,2]} x)"},
      {"second object", R"({"k":[1,2]}{})"},
      {"unterminated", R"({"k":[1,2])"},
      {"byte-order mark", "\xEF\xBB\xBF{\"k\":[1,2]}"},
      {"not UTF-8", "{\"k\xFF\":[1,2]}"},
      {"comment", "{/*c*/\"k\":[1,2]}"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(parse_probe_cache(text), ProbeCache{}) << name;
}

TEST(ProbeCacheReader, DeepNestingIsRefusedWithoutBuildingIt) {
  // A parser that calls itself once per bracket could run out of stack at this depth. The second
  // text puts the nesting after a member name, where an array is expected.
  EXPECT_EQ(parse_probe_cache(std::string(200000, '[')), ProbeCache{});
  EXPECT_EQ(parse_probe_cache("{\"k\":" + std::string(200000, '[')), ProbeCache{});
}

TEST(ProbeCacheReader, RandomAndMutatedTextNeverCrashes) {
  std::mt19937 rng(2109);
  const std::string good = R"({"AAAAAAAA@192.0.2.7:47800":[48000,1700000000],"B@[::1]:9":[1,2]})";
  // JSON punctuation, number and escape characters, and bytes that form or break UTF-8, so that
  // random texts come near the grammar.
  const std::string alphabet = "{}[],:\"0123456789-.eE \\ux\xC3\xA9\xFF";
  for (int i = 0; i < 5000; ++i) {
    std::string text;
    // Even rounds are random from the start; odd rounds replace, delete or insert one to three
    // characters in a valid text.
    if (i % 2 == 0) {
      text.resize(rng() % 64);
      for (auto& ch : text) ch = alphabet[rng() % alphabet.size()];
    } else {
      text = good;
      for (int k = 0, n = 1 + rng() % 3; k < n; ++k) {
        size_t at = rng() % text.size();
        switch (rng() % 3) {
          case 0: text[at] = alphabet[rng() % alphabet.size()]; break;
          case 1: text.erase(at, 1); break;
          default: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        }
        // Keeps the size above zero, since the next pass takes a remainder by it.
        if (text.empty()) text = "{";
      }
    }
    ProbeCache cache = parse_probe_cache(text);
    // Whatever was accepted writes back to something that reads the same.
    EXPECT_EQ(parse_probe_cache(format_probe_cache(cache)), cache) << text;
  }
}

TEST(ProbeCacheWriter, IsCompactJson) {
  EXPECT_EQ(format_probe_cache({}), "{}");
  const ProbeCache cache = {
      {"AAAAAAAA@192.0.2.7:47800", {48000, 1700000000}},
      {"BBBBBBBB@[2001:db8::1]:47800", {4294967295u, 0}},
  };
  // Members are separated by a bare comma with no spaces, and numbers are written in full, even at
  // the 32-bit limit.
  EXPECT_EQ(format_probe_cache(cache),
            R"({"AAAAAAAA@192.0.2.7:47800":[48000,1700000000],"BBBBBBBB@[2001:db8::1]:47800":[4294967295,0]})");
  EXPECT_EQ(parse_probe_cache(format_probe_cache(cache)), cache);
}

TEST(ProbeCacheKey, IsFingerprintAtSocketAddress) {
  core::Key32 zero{};
  core::Key32 other{};
  // The two keys differ in this byte alone, which must be enough to give different names.
  other[0] = 0xFF;
  auto v4 = core::SocketAddr::parse("192.0.2.7:47800");
  auto v6 = core::SocketAddr::parse("[2001:db8::1]:47800");
  // Both results are dereferenced below, so a failed parse has to end the test here.
  ASSERT_TRUE(v4 && v6);
  EXPECT_EQ(probe_cache_key(zero, *v4), "AAAAAAAA@192.0.2.7:47800");
  EXPECT_EQ(probe_cache_key(zero, *v6), "AAAAAAAA@[2001:db8::1]:47800");
  // Two hosts behind one address, and one host at two addresses, are apart.
  EXPECT_NE(probe_cache_key(zero, *v4), probe_cache_key(other, *v4));
  EXPECT_NE(probe_cache_key(zero, *v4), probe_cache_key(zero, *v6));
}

TEST(ProbeCacheLookUp, CountsOnlyWhileYoungerThanNineHundredSeconds) {
  constexpr uint64_t kNow = 1'700'000'000;
  // The limit is exclusive: an age of 899 s still counts, 900 s no longer does.
  const ProbeCache cache = {
      {"young", {1, kNow - 899}},
      {"old", {2, kNow - 900}},
      {"future", {3, kNow + 5}},
      {"now", {4, kNow}},
  };
  EXPECT_EQ(fresh_probe(cache, "young", kNow), std::optional(ProbeEntry{1, kNow - 899}));
  EXPECT_EQ(fresh_probe(cache, "old", kNow), std::nullopt);
  EXPECT_EQ(fresh_probe(cache, "future", kNow), std::optional(ProbeEntry{3, kNow + 5}));
  EXPECT_EQ(fresh_probe(cache, "now", kNow), std::optional(ProbeEntry{4, kNow}));
  EXPECT_EQ(fresh_probe(cache, "absent", kNow), std::nullopt);
  // The current time comes first, then the entry's. Unsigned 5 - 10 would wrap to a huge age; the
  // result is 0 instead, which is why the "future" entry above counts as fresh.
  EXPECT_EQ(probe_age(5, 10), 0u);
  EXPECT_EQ(probe_age(10, 5), 5u);
}

class ProbeCacheFile : public ::testing::Test {
 protected:
  static constexpr uint64_t kNow = 1'700'000'000;
  fs::path file() const { return home_.data() / "probe_cache.json"; }
  TempHome home_;
};

TEST_F(ProbeCacheFile, AMissingOrBrokenFileReadsAsEmptyAndIsLeftAlone) {
  EXPECT_TRUE(probe_cache().empty());
  // Three numbers where two are required make this valid JSON but not a valid cache.
  put_file(file(), "{\"k\":[1,2,3]}");
  EXPECT_TRUE(probe_cache().empty());
  EXPECT_EQ(file_text(file()), "{\"k\":[1,2,3]}");
  fs::remove(file());
  // With a directory at that path the read itself fails, and the result is still an empty cache.
  fs::create_directories(file());
  EXPECT_TRUE(probe_cache().empty());
}

TEST_F(ProbeCacheFile, UpdateDropsMembersNineHundredSecondsOldAndAddsTheNewOne) {
  // Covers both sides of the 900 s limit, a time ahead of the clock, and an older entry under the
  // name about to be updated.
  put_file(file(), format_probe_cache({
                       {"expired", {1, kNow - 900}},
                       {"long gone", {2, kNow - 5000}},
                       {"kept", {3, kNow - 899}},
                       {"future", {4, kNow + 10}},
                       {"AAAAAAAA@192.0.2.7:47800", {5, kNow - 10}},
                   }));
  ASSERT_TRUE(update_probe_cache("AAAAAAAA@192.0.2.7:47800", 48000, kNow));
  // Members come out sorted by name, not in the order given above. "kept" holds 1700000000 - 899 =
  // 1699999101, so surviving entries keep their own times, and the updated one takes the new rate
  // and time.
  EXPECT_EQ(file_text(file()),
            R"({"AAAAAAAA@192.0.2.7:47800":[48000,1700000000],"future":[4,1700000010],"kept":[3,1699999101]})");
  EXPECT_EQ(test_support::names_starting(home_.data(), "probe_cache.json.tmp"), std::vector<std::string>{});
  EXPECT_EQ(probe_cache().size(), 3u);
}

TEST_F(ProbeCacheFile, FirstUpdateCreatesTheFile) {
  ASSERT_TRUE(update_probe_cache("k@192.0.2.7:1", 7, kNow));
  EXPECT_EQ(file_text(file()), R"({"k@192.0.2.7:1":[7,1700000000]})");
}

TEST_F(ProbeCacheFile, AFailedUpdateLeavesThePreviousFile) {
  put_file(file(), R"({"k":[1,1700000000]})");
  // Held in an optional so that reset() can end it right after the update, before the checks read
  // the file.
  std::optional<test_support::FullDisk> full(std::in_place, "probe_cache.json");
  auto r = update_probe_cache("j", 2, kNow);
  full.reset();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().outermost(), "écriture de " + file().string());
  // Writing in place would have lost the old content by the time the failure showed.
  EXPECT_EQ(file_text(file()), R"({"k":[1,1700000000]})");
  EXPECT_EQ(test_support::names_starting(home_.data(), "probe_cache.json.tmp"), std::vector<std::string>{});
}

TEST_F(ProbeCacheFile, GarbageFilesAreNeverRewrittenByReading) {
  std::mt19937 rng(2110);
  for (int i = 0; i < 100; ++i) {
    // From 0 to 79 arbitrary bytes, so an empty file can occur as well.
    std::string garbage(rng() % 80, '\0');
    for (auto& ch : garbage) ch = static_cast<char>(rng());
    put_file(file(), garbage);
    ProbeCache cache = probe_cache();
    EXPECT_TRUE(cache.empty()) << i;
    // Reading must not repair, empty or replace a file it cannot use.
    EXPECT_EQ(file_text(file()), garbage);
  }
}

}  // namespace
}  // namespace varnel::identity
