// The device-wide stream preferences in "stream.json".

#include <string>

#include <gtest/gtest.h>

#include "store/host_profile.h"
#include "store/identity.h"
#include "store_fixture.h"
#include "support/full_disk.h"

namespace varnel::host_profile {
namespace {

using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Checks the "stream.json" preferences from text to value and back: which texts the parser takes,
// the exact text written, the settings derived from the stored ones, and loading and saving on
// disk. Each PrefsCase row is parsed and compared member by member, or expected to be refused as a
// whole. Its defaults equal what an empty object gives, so rows may leave out trailing fields. The
// disk tests show load falling back to defaults and save reporting a failure only in the log.
struct PrefsCase {
  const char* what;
  const char* text;
  bool valid;
  bool advanced = false;
  uint32_t fps = 0;
  std::optional<bool> paced;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// PrefsCase; a failing row is then shown by its label.
void PrintTo(const PrefsCase& c, std::ostream* os) { *os << c.what; }

class PrefsReader : public ::testing::TestWithParam<PrefsCase> {};

TEST_P(PrefsReader, ReadsOrRefusesTheWholeFile) {
  const PrefsCase& c = GetParam();
  auto parsed = Prefs::parse(c.text);
  // ASSERT stops here on a mismatch, before parsed is dereferenced below. The conditional asks for
  // the error only when there is one.
  ASSERT_EQ(parsed.has_value(), c.valid) << c.what << ": " << (parsed ? "" : parsed.error().one_line());
  if (!c.valid) return;
  EXPECT_EQ(parsed->advanced, c.advanced) << c.what;
  EXPECT_EQ(parsed->choices.fps, c.fps) << c.what;
  EXPECT_EQ(parsed->paced, c.paced) << c.what;
}

// Arrays are read by position: advanced, choices, paced at the top, and resolution then fps in
// choices. A short array leaves the rest at defaults, but a fourth element is refused. Null is
// accepted for "paced" alone. A repeated known member is refused even with equal values, while a
// repeated unknown one is skipped. The refused codec 2147483648 is one above the largest signed
// 32-bit value.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrefsReader,
    ::testing::Values(
        PrefsCase{"empty object", "{}", true},
        PrefsCase{"only paced false", R"({"paced": false})", true, false, 0, false},
        PrefsCase{"paced null", R"({"advanced": true, "paced": null})", true, true},
        PrefsCase{"every member", R"({"advanced": true, "choices": {"fps": 30}, "paced": true})", true, true, 30, true},
        PrefsCase{"unknown members", R"({"volume": 3, "volume": [1], "choices": {"fps": 30, "x": {}}})", true, false,
                  30},
        PrefsCase{"array form", R"([true, {"fps": 24}, false])", true, true, 24, false},
        PrefsCase{"short array form", R"([true])", true, true},
        PrefsCase{"choices in array form", R"({"choices": ["auto", 50]})", true, false, 50},
        PrefsCase{"advanced null", R"({"advanced": null})", false},
        PrefsCase{"choices null", R"({"choices": null})", false},
        PrefsCase{"advanced twice", R"({"advanced": true, "advanced": true})", false},
        PrefsCase{"paced twice", R"({"paced": null, "paced": false})", false},
        PrefsCase{"fps twice in choices", R"({"choices": {"fps": 1, "fps": 2}})", false},
        PrefsCase{"fps negative", R"({"choices": {"fps": -1}})", false},
        PrefsCase{"codec out of range", R"({"choices": {"codec": 2147483648}})", false},
        PrefsCase{"array of four", R"([false, {}, null, 1])", false},
        PrefsCase{"paced as text", R"({"paced": "false"})", false}, PrefsCase{"top level null", "null", false},
        PrefsCase{"text after the object", "{} {}", false}, PrefsCase{"empty text", "", false}));

TEST(PrefsWriter, WritesEveryMemberInOrderWithNullForAbsentPacing) {
  // The comparison is exact, so two-space indents, member order and the lack of a final newline
  // are all part of the format.
  EXPECT_EQ(Prefs{}.format(), R"({
  "advanced": false,
  "choices": {
    "resolution": "",
    "fps": 0,
    "codec": 0,
    "max_mbps": 0,
    "chroma": "",
    "scale": 0,
    "ten_bit": false,
    "priority": ""
  },
  "paced": null
})");
  Prefs p;
  p.advanced = true;
  // The initializer is positional and follows the order of the written members. Every value
  // differs from its default, so a dropped or swapped member shows in the text.
  p.choices = Choices{"native", 120, 3, 50, "420", 80, true, "resolution"};
  p.paced = false;
  EXPECT_EQ(p.format(), R"({
  "advanced": true,
  "choices": {
    "resolution": "native",
    "fps": 120,
    "codec": 3,
    "max_mbps": 50,
    "chroma": "420",
    "scale": 80,
    "ten_bit": true,
    "priority": "resolution"
  },
  "paced": false
})");
}

TEST(PrefsEffective, SimpleModeKeepsOnlyTheResolution) {
  Prefs p;
  // With advanced off, only the resolution passes through and the rest reverts to defaults, so fps
  // 60 becomes 0. The stored choices are not altered, which is why turning advanced on gives them
  // back in full.
  p.choices = Choices{"1920x1080", 60, 2, 20, "444", 50, true, "fps"};
  Choices simple;
  simple.resolution = "1920x1080";
  EXPECT_EQ(p.effective(), simple);
  p.advanced = true;
  EXPECT_EQ(p.effective(), p.choices);
}

TEST(PrefsPacing, IsOnUnlessTurnedOff) {
  // paced has three states, and absent counts as on; only an explicit false turns pacing off.
  Prefs p;
  EXPECT_TRUE(p.pacing_on());
  p.paced = true;
  EXPECT_TRUE(p.pacing_on());
  p.paced = false;
  EXPECT_FALSE(p.pacing_on());
}

TEST(PrefsStore, AMissingOrUnreadableFileGivesTheDefaults) {
  TempDir dir;
  Prefs loaded = Prefs::load(dir.path());
  EXPECT_EQ(loaded, Prefs{});
  EXPECT_EQ(loaded.effective(), Choices{});
  EXPECT_TRUE(loaded.pacing_on());

  // "paced" is valid here, but the null "advanced" refuses the whole file, so pacing comes back at
  // its default instead of off. Loading does not rewrite the bad text.
  const std::string bad = R"({"advanced": null, "paced": false})";
  write_text(dir / "stream.json", bad);
  EXPECT_EQ(Prefs::load(dir.path()), Prefs{});
  EXPECT_EQ(read_text(dir / "stream.json"), bad);
}

TEST(PrefsStore, SaveThenLoadGivesTheSamePreferences) {
  TempDir dir;
  Prefs p;
  p.advanced = true;
  p.choices.resolution = "auto";
  p.paced = false;
  p.save(dir.path());
  EXPECT_EQ(read_text(dir / "stream.json"), p.format());
  EXPECT_EQ(test_support::names_starting(dir.path(), "stream.json.tmp"), std::vector<std::string>{});
  EXPECT_EQ(Prefs::load(dir.path()), p);
}

TEST(PrefsStore, AFailedSaveIsOnlyLogged) {
  TempDir dir;
  LogCapture log("host_profile");
  {
    // The inner scope ends the simulated full disk before the directory is examined. No file
    // existed beforehand, so a failed save must leave neither the target nor a temporary file.
    test_support::FullDisk full("stream.json");
    Prefs{}.save(dir.path());
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "stream.json"));
  EXPECT_EQ(test_support::names_starting(dir.path(), "stream.json.tmp"), std::vector<std::string>{});
  const std::string expected =
      "warning réglages du flux non enregistrés error=\"écriture de " + (dir / "stream.json").string() + "\"";
  EXPECT_NE(log.text().find(expected), std::string::npos) << log.text();
}

TEST(PrefsStore, UsesTheDataDirectory) {
  TempDir home;
  testing::ScopedEnv env("HOME", home.path().string());
  Prefs p;
  // A value other than the default is needed: load returns defaults when it finds nothing, and
  // would otherwise match p without any file having been written.
  p.paced = false;
  p.save();
  EXPECT_EQ(Prefs::load(), p);
  auto dir = identity::data_dir();
  ASSERT_TRUE(dir.has_value()) << dir.error().one_line();
  EXPECT_TRUE(std::filesystem::exists(*dir / "stream.json"));
}

}  // namespace
}  // namespace varnel::host_profile
