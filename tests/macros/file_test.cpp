#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/atomic_file.h"
#include "macros/printers.h"
#include "macros/macros.h"
#include "macros/model.h"
#include "macros/on_disk.h"
#include "store/identity.h"
#include "support/full_disk.h"
#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/temp_home.h"

namespace varnel::overlay::macros {
namespace {

using namespace on_disk;

Input key(uint16_t sc, bool ext = false) { return Input{Input::Key{sc, ext}}; }

// Every kind of step and input, a name with a quote, a backslash, a line
// break and a non-ASCII letter, exactly as the writer lays it out.
const char* const kFixture = R"({
  "macros": [
    {
      "name": "Tout \"dé\\né\"\n",
      "steps": [
        {
          "Key": {
            "input": {
              "Key": {
                "sc": 30,
                "ext": false
              }
            },
            "mods": 3,
            "hold_ms": 0
          }
        },
        {
          "Wait": {
            "ms": 100
          }
        },
        {
          "Down": {
            "input": {
              "Mouse": 1
            }
          }
        },
        {
          "Up": {
            "input": {
              "Pad": 65536
            }
          }
        },
        {
          "Down": {
            "input": {
              "Stick": {
                "right": true,
                "x": -100,
                "y": 100
              }
            }
          }
        }
      ]
    },
    {
      "name": "vide",
      "steps": []
    }
  ],
  "sync": {
    "account": "http://a#alice",
    "synced_ms": -5,
    "dirty": true,
    "rev": 18446744073709551615
  }
})";

Saved fixture_value() {
  Saved s;
  s.macros = {named("Tout \"dé\\né\"\n",
                    {Step{Step::Key{key(30), 3, 0}}, Step{Step::Wait{100}}, Step{Step::Down{Input{Input::Mouse{1}}}},
                     Step{Step::Up{Input{Input::Pad{kLeftTrigger}}}},
                     Step{Step::Down{Input{Input::Stick{true, -100, 100}}}}}),
              named("vide")};
  s.sync = {"http://a#alice", -5, true, std::numeric_limits<uint64_t>::max()};
  return s;
}

// What another client wrote that this one cannot read: members of a macro,
// of a step's body and of inputs, after the known ones; entries that do not
// read, with how many macros stood before each.
const char* const kKeptFixture = R"({
  "macros": [
    {
      "name": "annotée",
      "steps": [
        {
          "Key": {
            "input": {
              "Key": {
                "sc": 30,
                "ext": false,
                "disposition": "azerty"
              }
            },
            "mods": 0,
            "hold_ms": 0,
            "vélocité": 0.75
          }
        },
        {
          "Down": {
            "input": {
              "Stick": {
                "right": true,
                "x": 1,
                "y": -1,
                "courbe": [
                  -2.5e-07,
                  null,
                  18446744073709551615
                ]
              }
            }
          }
        }
      ],
      "couleur": "#e04040"
    }
  ],
  "sync": {
    "account": "",
    "synced_ms": 0,
    "dirty": false,
    "rev": 0
  },
  "unread": [
    {
      "after": 0,
      "entry": {
        "name": "défilement",
        "steps": [
          {
            "Scroll": {
              "dy": -3
            }
          }
        ]
      }
    },
    {
      "after": 1,
      "entry": "une chaîne"
    }
  ]
})";

Saved kept_fixture_value() {
  Step press{Step::Key{Input{Input::Key{30, false}, Unread::parse(R"({"disposition": "azerty"})")}, 0, 0},
             Unread::parse(R"({"vélocité": 0.75})")};
  Step stick{Step::Down{Input{Input::Stick{true, 1, -1}, Unread::parse(R"({"courbe": [-2.5e-7, null, 18446744073709551615]})")}}};
  Saved s;
  s.macros = {Macro{"annotée", {press, stick}, Unread::parse(R"({"couleur": "#e04040"})")}};
  s.unread = {UnreadEntry{0, Unread::parse(R"({"name": "défilement", "steps": [{"Scroll": {"dy": -3}}]})")},
              UnreadEntry{1, Unread("une chaîne")}};
  return s;
}

// The fixtures are laid out as earlier versions wrote the file; the writer
// now writes the same compactly, and both read alike. They kept no names
// of the last synchronisation: a file with an account reads with every
// name of its list as synchronised.
TEST(MacrosFile, TheWriterWritesEveryKindAsTheFixtureCompactlyAndBothReadBack) {
  Saved fixture_read = fixture_value();
  fixture_read.sync.names = NameHashes{name_hash("Tout \"dé\\né\"\n"), name_hash("vide")};
  std::ranges::sort(*fixture_read.sync.names);
  const std::tuple<const char*, Saved, Saved> cases[] = {
      {kFixture, fixture_value(), fixture_read},
      {kKeptFixture, kept_fixture_value(), kept_fixture_value()},
  };
  for (const auto& [text, value, read_as] : cases) {
    const std::string compact = nlohmann::ordered_json::parse(text).dump();
    auto written = format_saved(value);
    ASSERT_TRUE(written) << written.error().one_line();
    EXPECT_EQ(*written, compact);
    for (const std::string& form : {std::string(text), compact}) {
      auto read = parse_saved(form);
      ASSERT_TRUE(read) << read.error().one_line();
      EXPECT_EQ(*read, read_as);
    }
  }
}

// The bookkeeping of the last synchronisation rides in "sync", after the
// members every version knows, which an earlier version skips as unknown:
// the names (which the previous version reads) and the prints, a flat
// array of pairs. A value that does not read costs it, never the file.
TEST(MacrosFile, TheBookkeepingOfTheLastSynchronisationIsWrittenAndReadBack) {
  Saved saved = fixture_value();
  saved.sync.names = NameHashes{name_hash("vide"), std::numeric_limits<uint64_t>::max()};
  std::ranges::sort(*saved.sync.names);
  saved.sync.prints = SyncedPrints{{name_hash("vide"), 0}, {std::numeric_limits<uint64_t>::max(), 7}};
  auto written = format_saved(saved);
  ASSERT_TRUE(written) << written.error().one_line();
  const auto sync = nlohmann::ordered_json::parse(*written)["sync"];
  std::vector<std::string> members;
  for (const auto& [key, value] : sync.items()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"account", "synced_ms", "dirty", "rev", "name_hashes", "macro_prints"}));
  EXPECT_EQ(sync["macro_prints"], nlohmann::ordered_json::parse(fmt::format("[{},0,{},7]", name_hash("vide"),
                                                                            std::numeric_limits<uint64_t>::max())));
  auto read = parse_saved(*written);
  ASSERT_TRUE(read) << read.error().one_line();
  // The names are those of the prints.
  saved.sync.names = NameHashes{name_hash("vide"), std::numeric_limits<uint64_t>::max()};
  EXPECT_EQ(*read, saved);

  const MacroList list{named("m"), named("n"), named("o")};
  const NameHashes own = name_hashes(list);
  const uint64_t m = name_hash("m");
  const uint64_t o = name_hash("o");
  struct Case {
    const char* what;
    std::string sync;
    std::optional<NameHashes> names;
    std::optional<SyncedPrints> prints;
  };
  const Case cases[] = {
      {"none synchronised", R"({"account": "k", "name_hashes": []})", NameHashes{}, std::nullopt},
      {"out of order, one twice", R"({"account": "k", "name_hashes": [9, 3, 9]})", NameHashes{3, 9}, std::nullopt},
      {"an earlier version's file", R"({"account": "k"})", own, std::nullopt},
      {"never synchronised", R"({"account": ""})", std::nullopt, std::nullopt},
      {"a text", R"({"account": "k", "name_hashes": "m"})", own, std::nullopt},
      {"a negative number", R"({"account": "k", "name_hashes": [-1]})", own, std::nullopt},
      {"a number past 64 bits", R"({"account": "k", "name_hashes": [18446744073709551616]})", own, std::nullopt},
      {"a fraction", R"({"account": "k", "name_hashes": [1.5]})", own, std::nullopt},
      {"an array inside", R"({"account": "k", "name_hashes": [[1]]})", own, std::nullopt},
      {"null", R"({"account": "k", "name_hashes": null})", own, std::nullopt},
      {"the array form of five", R"(["k", 4, true, 2, [5]])", NameHashes{5}, std::nullopt},
      {"prints, whose names win", fmt::format(R"({{"account": "k", "name_hashes": [1], "macro_prints": [{}, 8, 2, 9]}})", m),
       name_set({m, 2}), SyncedPrints{{2, 9}, {m, 8}}},
      {"the array form of six", R"(["k", 4, true, 2, [5], [6, 7]])", NameHashes{6}, SyncedPrints{{6, 7}}},
      {"prints of an odd count", R"({"account": "k", "name_hashes": [5], "macro_prints": [1, 2, 3]})", NameHashes{5},
       std::nullopt},
      {"prints that do not read", R"({"account": "k", "macro_prints": {"a": 1}})", own, std::nullopt},
      // One entry per macro of the list at most, those of its names first.
      {"names past the list", fmt::format(R"({{"account": "k", "name_hashes": [1, 2, 3, 4, {}, 5, {}]}})", o, m),
       name_set({1, m, o}), std::nullopt},
      {"prints past the list",
       fmt::format(R"({{"account": "k", "macro_prints": [1, 1, 2, 2, {}, 3, 4, 4, {}, 6]}})", o, m),
       name_set({1, m, o}), SyncedPrints{{1, 1}, {m, 6}, {o, 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = parse_saved(R"({"macros": [{"name": "m", "steps": []}, {"name": "n", "steps": []},)"
                           R"( {"name": "o", "steps": []}], "sync": )" +
                           c.sync + "}");
    ASSERT_TRUE(got) << got.error().one_line();
    EXPECT_EQ(got->macros.size(), 3u);
    EXPECT_EQ(got->sync.names, c.names);
    std::optional<SyncedPrints> prints = c.prints;
    if (prints) std::ranges::sort(*prints);
    EXPECT_EQ(got->sync.prints, prints);
  }
  // Given twice, like any member, it makes the file unreadable.
  for (const char* twice : {"name_hashes", "macro_prints"}) {
    EXPECT_FALSE(parse_saved(fmt::format(R"({{"macros": [], "sync": {{"account": "k", "{0}": [], "{0}": []}}}})", twice)))
        << twice;
  }
}

// A file's bookkeeping is read from its text, never as a tree, and keeps no
// more than its list: a damaged or hostile file of millions of entries
// costs a few bytes each while it is read, and nothing once it is.
TEST(MacrosFile, BookkeepingFarPastItsListKeepsAnEntryPerMacro) {
  const Saved small{{named("un"), named("deux")}, {"k", 1, false, 0}, {}};
  std::string text = *format_saved(small);
  std::string names;
  std::string prints;
  for (uint64_t i = 0; i < 300'000; ++i) {
    names += fmt::format("{}{}", i ? "," : "", i * 7919);
    prints += fmt::format("{}{},{}", i ? "," : "", i, i);
  }
  const std::string sync = fmt::format(R"({{"account":"k","synced_ms":1,"dirty":false,"rev":0,"name_hashes":[{}]}})", names);
  text.replace(text.find(R"({"account")"), std::string::npos, sync + "}");
  auto read = parse_saved(text);
  ASSERT_TRUE(read) << read.error().one_line();
  ASSERT_TRUE(read->sync.names);
  EXPECT_EQ(read->sync.names->size(), 2u);
  text.replace(text.rfind(']'), 1, fmt::format(R"(],"macro_prints":[{}])", prints));
  read = parse_saved(text);
  ASSERT_TRUE(read) << read.error().one_line();
  ASSERT_TRUE(read->sync.prints);
  EXPECT_EQ(read->sync.prints->size(), 2u);
  EXPECT_EQ(read->sync.names->size(), 2u);
}

// Prints are stored in the file and compared across processes, devices and
// versions: their values are fixed, and every part of what a macro does,
// and what another client kept in it, changes them.
TEST(MacrosPrint, IsFixedAndCoversEveryPartOfAMacro) {
  const Macro whole = fixture_value().macros[0];
  const Macro kept = kept_fixture_value().macros[0];
  EXPECT_EQ(content_print(whole), 15734774545772634589ULL);
  EXPECT_EQ(content_print(kept), 12726507597631224368ULL);
  EXPECT_EQ(macro_print(whole), 10141754764497513411ULL);
  EXPECT_EQ(content_print(named("vide")), 12167035655315320887ULL);

  Macro renamed = whole;
  renamed.name = "autre";
  EXPECT_EQ(content_print(renamed), content_print(whole));
  EXPECT_NE(macro_print(renamed), macro_print(whole));

  const std::function<void(Macro&)> changes[] = {
      [](Macro& m) { std::get<Step::Key>(m.steps[0].kind).mods = 2; },
      [](Macro& m) { std::get<Step::Key>(m.steps[0].kind).hold_ms = 1; },
      [](Macro& m) { std::get<Step::Key>(m.steps[0].kind).input = key(31); },
      [](Macro& m) { std::get<Step::Key>(m.steps[0].kind).input = key(30, true); },
      [](Macro& m) { std::get<Step::Wait>(m.steps[1].kind).ms = 101; },
      [](Macro& m) { m.steps[2] = Step{Step::Up{Input{Input::Mouse{1}}}}; },
      [](Macro& m) { m.steps[2] = Step{Step::Down{Input{Input::Mouse{2}}}}; },
      [](Macro& m) { m.steps[3] = Step{Step::Up{Input{Input::Pad{kRightTrigger}}}}; },
      [](Macro& m) { m.steps[4] = Step{Step::Down{Input{Input::Stick{false, -100, 100}}}}; },
      [](Macro& m) { m.steps[4] = Step{Step::Down{Input{Input::Stick{true, -100, 99}}}}; },
      [](Macro& m) { std::swap(m.steps[1], m.steps[2]); },
      [](Macro& m) { m.steps.pop_back(); },
      [](Macro& m) { m.unread = Unread::parse(R"({"couleur": "#e04040"})"); },
      [](Macro& m) { m.steps[1].unread = Unread::parse(R"({"x": 1})"); },
      [](Macro& m) { std::get<Step::Key>(m.steps[0].kind).input.unread = Unread::parse(R"({"x": 1})"); },
  };
  std::set<uint64_t> prints{content_print(whole)};
  for (const auto& change : changes) {
    Macro changed = whole;
    change(changed);
    prints.insert(content_print(changed));
  }
  EXPECT_EQ(prints.size(), std::size(changes) + 1) << "a change left the print as it was";
}

// A file past what the reader takes would read as no macros: the writer
// refuses it, whatever the list holds.
TEST(MacrosFile, NoTextPastWhatTheReaderTakesIsWritten) {
  nlohmann::ordered_json deep = nlohmann::ordered_json::array();
  for (int i = 0; i < 124; ++i) deep = nlohmann::ordered_json::array({deep});
  Macro nested = named("imbriquée");
  nested.unread = {{"profond", deep}};  // 125 levels inside the macro, 128 in the file
  Saved deepest;
  deepest.macros = {nested};
  Macro deeper = nested;
  deeper.unread["profond"] = nlohmann::ordered_json::array({deep});
  Saved too_deep;
  too_deep.macros = {deeper};
  Saved largest;  // the file's text is exactly the largest the reader takes
  largest.macros = {named("")};
  largest.macros[0].name.assign(core::kMaxStoreFile - format_saved(largest)->size(), 'm');
  Saved too_large = largest;
  too_large.macros[0].name += 'm';
  struct Case {
    const char* what;
    const Saved& saved;
    std::string error;  // empty: written, and reads back
  };
  const Case cases[] = {
      {"128 levels", deepest, ""},
      {"129 levels", too_deep, "macros.json dépasserait 128 niveaux d'imbrication"},
      {"16 MiB", largest, ""},
      {"one byte more", too_large, "macros.json dépasserait 16777216 octets"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto text = format_saved(c.saved);
    EXPECT_EQ(fits_file(c.saved.macros, c.saved.sync, c.saved.unread).has_value(), c.error.empty());
    if (!c.error.empty()) {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().one_line(), c.error);
      continue;
    }
    ASSERT_TRUE(text) << text.error().one_line();
    EXPECT_LE(text->size(), core::kMaxStoreFile);
    auto read = parse_saved(*text);
    ASSERT_TRUE(read) << read.error().one_line();
    EXPECT_EQ(*read, c.saved);
  }
}

// An earlier version kept entries it could not read; those this one reads
// become macros where they stood, and the list's order does not change.
TEST(MacrosFile, KeptEntriesThatReadBecomeMacrosWhereTheyStood) {
  const auto entry = [](uint64_t after, const char* text) { return UnreadEntry{after, Unread::parse(text)}; };
  const char* const x = R"({"name": "x", "steps": []})";
  const char* const z = R"({"name": "z", "steps": [{"Wait": {"ms": 3}}]})";
  Saved kept;
  kept.macros = {named("a"), named("b")};
  kept.unread = {entry(0, x), entry(1, R"("y")"), entry(1, z), entry(7, R"("w")"), entry(kAtEnd, R"({"Scroll": 1})")};
  const nlohmann::json order = nlohmann::json::parse(write_entries(kept.macros, kept.unread).dump());
  // What an earlier version wrote, the places as it counted them.
  nlohmann::ordered_json file = nlohmann::ordered_json::parse(*format_saved(Saved{kept.macros, {}, {}}));
  file["unread"] = nlohmann::ordered_json::array();
  for (const UnreadEntry& u : kept.unread) file["unread"].push_back({{"after", u.after}, {"entry", u.entry.json()}});
  auto read = parse_saved(file.dump(2));
  ASSERT_TRUE(read) << read.error().one_line();
  EXPECT_EQ(read->macros, (MacroList{named("x"), named("a"), named("z", {Step{Step::Wait{3}}}), named("b")}));
  EXPECT_EQ(read->unread, (UnreadList{entry(2, R"("y")"), entry(4, R"("w")"), entry(4, R"({"Scroll": 1})")}));
  EXPECT_EQ(nlohmann::json::parse(write_entries(read->macros, read->unread).dump()), order);
}

// As another client reads them: each unread entry back at its place, one
// whose place is gone at the end.
TEST(MacrosFile, UnreadEntriesStandAmongTheMacrosWhereTheyWere) {
  const MacroList two{named("a"), named("b")};
  const auto entry = [](uint64_t after, const char* text) { return UnreadEntry{after, Unread(text)}; };
  struct Case {
    MacroList macros;
    UnreadList unread;
    nlohmann::json expected;
  };
  const Case cases[] = {
      {two, {entry(0, "x"), entry(1, "y"), entry(1, "z"), entry(2, "w")},
       nlohmann::json::parse(R"(["x", {"name": "a", "steps": []}, "y", "z", {"name": "b", "steps": []}, "w"])")},
      {two, {entry(7, "loin"), entry(1, "y")},
       nlohmann::json::parse(R"([{"name": "a", "steps": []}, "y", {"name": "b", "steps": []}, "loin"])")},
      {{}, {entry(3, "seule")}, nlohmann::json::parse(R"(["seule"])")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(nlohmann::json::parse(write_entries(c.macros, c.unread).dump()), c.expected);
  }
}

// Damaged copies of the fixture (bytes changed, cut short, repeated) either
// read or are refused as a whole, and whatever reads writes back to a text
// that reads the same.
TEST(MacrosFile, DamagedTextsNeverBreakTheReader) {
  std::mt19937 random(2601);
  const std::string fixtures[] = {kFixture, kKeptFixture};
  const std::string bytes = "{}[]\",:0123456789-eE.truefalsnul \n\\\xC3\xA9\xFF";
  int readable = 0;
  for (int round = 0; round < 6000; ++round) {
    std::string text = fixtures[round % 2];
    const int changes = 1 + int(random() % 4);
    for (int c = 0; c < changes && !text.empty(); ++c) {
      const size_t at = random() % text.size();
      switch (random() % 4) {
        case 0:
          text[at] = bytes[random() % bytes.size()];
          break;
        case 1:
          text.erase(at, 1 + random() % 8);
          break;
        case 2:
          text.insert(at, 1, bytes[random() % bytes.size()]);
          break;
        case 3:
          text.resize(at);
          break;
      }
    }
    const auto read = parse_saved(text);
    if (!read) continue;
    ++readable;
    const auto written = format_saved(*read);
    ASSERT_TRUE(written) << text;
    const auto again = parse_saved(*written);
    ASSERT_TRUE(again) << text;
    EXPECT_EQ(*again, *read) << text;
  }
  EXPECT_GT(readable, 0);
}

TEST(MacrosFile, AnEmptyListIsWrittenAsEmptyBrackets) {
  EXPECT_EQ(format_saved(Saved{}), R"({"macros":[],"sync":{"account":"","synced_ms":0,"dirty":false,"rev":0}})");
}

const char* const kOneMacro = R"({"name": "m", "steps": [{"Wait": {"ms": 1}}]})";

struct ReadCase {
  const char* what;
  std::string text;
  bool readable;
};

class MacrosFileReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(MacrosFileReading, ReadsOrRefusesTheWholeFile) {
  const auto got = parse_saved(GetParam().text);
  EXPECT_EQ(got.has_value(), GetParam().readable) << (got ? "readable" : got.error().one_line());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MacrosFileReading,
    ::testing::Values(
        ReadCase{"object form", std::string(R"({"macros": [)") + kOneMacro + "]}", true},
        ReadCase{"top as an array", std::string("[[") + kOneMacro + R"(], ["k", 1, true, 2]])", true},
        ReadCase{"macro, bodies and inputs as arrays",
                 R"({"macros": [["m", [{"Key": [{"Key": [30, false]}, 0, 0]}, {"Wait": [5]},
                     {"Down": [{"Stick": [false, 1, -1]}]}]]]})",
                 true},
        ReadCase{"members in any order, unknown ones skipped",
                 R"({"x": 1, "sync": {"rev": 3, "y": null}, "macros": [{"steps": [], "z": [], "name": "m"}]})", true},
        ReadCase{"no sync", R"({"macros": []})", true},
        ReadCase{"entries kept unread, any value", R"({"unread": [{"after": 0, "entry": null}, [9, {"Press": 1}]]})", true},
        ReadCase{"an entry kept unread without its place", R"({"unread": [{"entry": 1}]})", true},
        ReadCase{"a kept entry's place of -1", R"({"unread": [{"after": -1, "entry": 1}]})", true},
        ReadCase{"a kept entry's place as a text", R"({"unread": [{"after": "x", "entry": 1}]})", true},
        ReadCase{"a kept entry's place of 2^64", R"({"unread": [{"after": 18446744073709551616, "entry": 1}]})", true},
        ReadCase{"a kept entry's place of 1.5", R"({"unread": [[1.5, {"Press": 1}]]})", true},
        ReadCase{"a kept entry without the entry", R"({"unread": [{"after": 0}]})", false},
        ReadCase{"null entries kept unread", R"({"unread": null})", false},
        ReadCase{"nothing at all", "{}", true},
        ReadCase{"white space around", " \n\t{} \r\n", true},
        ReadCase{"unknown step kind", R"({"macros": [{"name": "m", "steps": [{"Press": {"ms": 1}}]}]})", false},
        ReadCase{"kind in the wrong case", R"({"macros": [{"name": "m", "steps": [{"wait": {"ms": 1}}]}]})", false},
        ReadCase{"input kind in the wrong case",
                 R"({"macros": [{"name": "m", "steps": [{"Down": {"input": {"mouse": 1}}}]}]})", false},
        ReadCase{"a macro without steps", R"({"macros": [{"name": "m"}]})", false},
        ReadCase{"a macro without name", R"({"macros": [{"steps": []}]})", false},
        ReadCase{"null sync", R"({"macros": [], "sync": null})", false},
        ReadCase{"null macros", R"({"macros": null})", false},
        ReadCase{"a member twice", R"({"macros": [], "macros": []})", false},
        ReadCase{"a step kind with a second member",
                 R"({"macros": [{"name": "m", "steps": [{"Wait": {"ms": 1}, "x": 1}]}]})", false},
        ReadCase{"an empty step", R"({"macros": [{"name": "m", "steps": [{}]}]})", false},
        ReadCase{"a key body member missing",
                 R"({"macros": [{"name": "m", "steps": [{"Key": {"input": {"Mouse": 1}, "mods": 0}}]}]})", false},
        ReadCase{"ext missing", R"({"macros": [{"name": "m", "steps": [{"Down": {"input": {"Key": {"sc": 1}}}}]}]})",
                 false},
        ReadCase{"mods of 256",
                 R"({"macros": [{"name": "m", "steps": [{"Key": {"input": {"Mouse": 1}, "mods": 256, "hold_ms": 0}}]}]})",
                 false},
        ReadCase{"a negative scan code",
                 R"({"macros": [{"name": "m", "steps": [{"Down": {"input": {"Key": {"sc": -1, "ext": false}}}}]}]})",
                 false},
        ReadCase{"a stick value of 128",
                 R"({"macros": [{"name": "m", "steps": [{"Down": {"input": {"Stick": {"right": false, "x": 128, "y": 0}}}}]}]})",
                 false},
        ReadCase{"a stick value of -128",
                 R"({"macros": [{"name": "m", "steps": [{"Down": {"input": {"Stick": {"right": false, "x": -128, "y": 0}}}}]}]})",
                 true},
        ReadCase{"a string for a number", R"({"sync": {"rev": "1"}})", false},
        ReadCase{"a negative rev", R"({"sync": {"rev": -1}})", false},
        ReadCase{"trailing text", "{} x", false},
        ReadCase{"a second value", "{}{}", false},
        ReadCase{"not JSON", "macros", false}),
    [](const auto& info) {
      std::string name;
      for (char c : std::string(info.param.what)) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

MacroList recorded(std::initializer_list<std::pair<int, uint32_t>> numbers_and_waits) {
  MacroList out;
  for (const auto& [n, ms] : numbers_and_waits) out.push_back(named(fmt::format("Enregistrement {}", n), {Step{Step::Wait{ms}}}));
  return out;
}

// Per name on both sides, by the content both last synchronised (a list
// stands for it here, as a pass stores it).
TEST(MacrosMerge, TakesEachMacroFromTheSideThatChangedIt) {
  const Step a{Step::Wait{1}};
  const Step b{Step::Wait{2}};
  const Step c{Step::Wait{3}};
  Macro annotated = named("X", {a});
  annotated.unread = Unread::parse(R"({"couleur": "#e04040"})");
  struct Case {
    const char* what;
    MacroList local, remote, last, expected;
  };
  const Case cases[] = {
      {"unchanged here: the other side's version replaces it, in place",
       {named("X", {a}), named("Y", {a})},
       {named("Y", {a}), named("X", {b})},
       {named("X", {a}), named("Y", {a})},
       {named("X", {b}), named("Y", {a})}},
      {"unchanged there: the local version stays", {named("X", {b})}, {named("X", {a})}, {named("X", {a})}, {named("X", {b})}},
      {"changed on both sides: both stay, the remote one keeps the name",
       {named("X", {b})},
       {named("X", {c})},
       {named("X", {a})},
       {named("X (2)", {b}), named("X", {c})}},
      {"a recording made under a reused name replaces the old one left unchanged here",
       {recorded({{1, 1}, {2, 2}})},
       {recorded({{1, 3}, {2, 2}})},
       {recorded({{1, 1}, {2, 2}})},
       {recorded({{1, 3}, {2, 2}})}},
      {"the same change on both sides is one macro", {named("X", {b})}, {named("X", {b})}, {named("X", {a})}, {named("X", {b})}},
      {"deleted here, still there: it comes back", {}, {named("X", {b})}, {named("X", {a})}, {named("X", {b})}},
      {"deleted there, kept here: it stays", {named("X", {a})}, {}, {named("X", {a})}, {named("X", {a})}},
      {"never synchronised: two macros made apart", {recorded({{1, 1}})}, {recorded({{1, 2}})}, {},
       {recorded({{2, 1}, {1, 2}})}},
      {"a kept member is content too: added here, the local version stays",
       {annotated},
       {named("X", {b})},
       {named("X", {b})},
       {annotated}},
      {"a free name is none of the names last synchronised",
       {named("X", {a}), recorded({{1, 1}}).front()},
       {named("X", {b}), recorded({{1, 2}}).front()},
       {named("X (2)", {c}), recorded({{2, 3}}).front()},
       {named("X (3)", {a}), recorded({{3, 1}}).front(), named("X", {b}), recorded({{1, 2}}).front()}},
      {"renamed by an earlier merge this device did not keep: it takes that name back",
       {named("X", {a})},
       {named("X (3)", {a}), named("X", {b})},
       {named("X (2)", {c})},
       {named("X (3)", {a}), named("X", {b})}},
      {"two remote macros of one name: the second takes a free name",
       {named("autre")},
       {named("C", {a}), named("C", {b})},
       {named("autre")},
       {named("autre"), named("C", {a}), named("C (2)", {b})}},
      {"two remote macros of one name beside a local one changed on both sides",
       {named("C", {c})},
       {named("C", {a}), named("C", {b})},
       {named("C")},
       {named("C (2)", {c}), named("C", {a}), named("C (3)", {b})}},
      {"a second remote copy of a macro the result holds adds nothing",
       {},
       {named("C", {a}), named("C", {a})},
       {},
       {named("C", {a})}},
      {"two local macros of one name stay", {named("C", {a}), named("C", {b})}, {named("C", {a})}, {named("C", {a})},
       {named("C", {a}), named("C", {b})}},
      {"local macros of one name pair with the remote ones in order",
       {named("C", {a}), named("C", {b})},
       {named("C", {c}), named("C", {b})},
       {named("C", {a}), named("C", {b})},
       {named("C", {c}), named("C", {b})}},
      {"the other device renamed the second of one name: this one follows",
       {named("C", {a}), named("C", {b})},
       {named("C", {a}), named("C (2)", {b})},
       {named("C", {a}), named("C", {b})},
       {named("C", {a}), named("C (2)", {b})}},
      {"edited here, beside a macro made there under a free name of its name with the edit's content: the remote "
       "one of its name is the version last synchronised, so no merge renamed this one, and the edit stays",
       {named("X", {b})},
       {named("X (2)", {b}), named("X", {a})},
       {named("X", {a})},
       {named("X", {b}), named("X (2)", {b})}},
      {"merged again with its own merge, in a list this device never kept (the first merge, with recording 1 "
       "changed there and a recording 2 made there, gave this list): recording 1, unchanged here, takes the other "
       "side's version as then, and no copy of the old one stays; recording 2, made apart on each side, takes back "
       "the free name that merge gave it",
       recorded({{1, 1}, {2, 1}}),
       recorded({{1, 2}, {3, 1}, {2, 2}}),
       recorded({{1, 1}}),
       recorded({{1, 2}, {3, 1}, {2, 2}})},
      {"a name last synchronised with two versions, each side keeping one: neither changed it, so it is one macro, "
       "the local one",
       {named("X", {a})},
       {named("X", {b})},
       {named("X", {a}), named("X", {b})},
       {named("X", {a})}},
      {"the same in the second merge of a refused push, which counts as last synchronised the version 33 of the "
       "first document beside the list last synchronised: one pair of 33 is the same macro, the other pair is one "
       "macro, the local 33; the version 3 that 33 replaced does not come back, under its name or a free one",
       recorded({{1, 33}, {1, 33}}),
       {named("Enregistrement 1 (2)"), recorded({{1, 33}}).front(), recorded({{1, 3}}).front()},
       {recorded({{1, 3}}).front(), named("Enregistrement 1 (2)"), recorded({{1, 33}}).front()},
       {recorded({{1, 33}}).front(), recorded({{1, 33}}).front(), named("Enregistrement 1 (2)")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(merge(c.local, c.remote, synced_of(c.last)), c.expected);
  }
}

// A file of the previous version keeps only the names last synchronised:
// a name among them is one macro, whose local version wins; a name on
// both sides outside them was given to a macro on each side.
TEST(MacrosMerge, WithNamesOnlyTwoMacrosGivenOneNameApartBothStayTheLocalOneRenamed) {
  const Step a{Step::Wait{1}};
  const Step b{Step::Wait{2}};
  const Step c{Step::Wait{3}};
  struct Case {
    const char* what;
    MacroList local, remote;
    std::vector<std::string> synced;
    MacroList expected;
  };
  const Case cases[] = {
      {"recordings take the recorder's next free number, free in both lists",
       {named("Enregistrement 1", {a})},
       {named("Enregistrement 1", {b}), named("Enregistrement 2", {c})},
       {},
       {named("Enregistrement 3", {a}), named("Enregistrement 1", {b}), named("Enregistrement 2", {c})}},
      {"other names take a number in brackets",
       {named("Combo", {a}), named("Enregistrement 01", {a})},
       {named("Combo", {b}), named("Combo (2)", {c}), named("Enregistrement 01", {b})},
       {"autre"},
       {named("Combo (3)", {a}), named("Enregistrement 01 (2)", {a}), named("Combo", {b}), named("Combo (2)", {c}),
        named("Enregistrement 01", {b})}},
      {"a name both last synchronised is one macro: the local version",
       {named("X", {a})},
       {named("X", {b})},
       {"X"},
       {named("X", {a})}},
      {"the same macro on both sides is kept once", {named("N", {a})}, {named("N", {a})}, {}, {named("N", {a})}},
      {"renamed by an earlier merge, before the other one",
       {named("Enregistrement 1", {a})},
       {named("Enregistrement 2", {a}), named("Enregistrement 1", {b})},
       {},
       {named("Enregistrement 2", {a}), named("Enregistrement 1", {b})}},
      {"renamed by an earlier merge, after the other one",
       {named("Enregistrement 1", {a})},
       {named("Enregistrement 1", {b}), named("Enregistrement 2", {a})},
       {},
       {named("Enregistrement 2", {a}), named("Enregistrement 1", {b})}},
      {"renamed by an earlier merge to a name synchronised since",
       {named("Enregistrement 1", {a})},
       {named("Enregistrement 1", {b}), named("Enregistrement 2", {a})},
       {"Enregistrement 2"},
       {named("Enregistrement 2", {a}), named("Enregistrement 1", {b})}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NameHashes synced;
    for (const std::string& name : c.synced) synced.push_back(name_hash(name));
    EXPECT_EQ(merge(c.local, c.remote, Synced{name_set(synced), std::nullopt}), c.expected);
  }
}

TEST(MacrosMerge, LocalNamesWinAndNoRemoteMacroIsLost) {
  const Step one{Step::Wait{1}};
  const Step two{Step::Wait{2}};
  struct Case {
    MacroList local, remote, expected;
  };
  const Case cases[] = {
      {{named("A"), named("B", {one})}, {named("B", {two}), named("C"), named("C", {two})},
       {named("A"), named("B", {one}), named("C"), named("C (2)", {two})}},
      {{named("A", {one}), named("A", {two})}, {named("A")}, {named("A", {one}), named("A", {two})}},
      {{}, {named("X"), named("x")}, {named("X"), named("x")}},
      {{named("Y")}, {}, {named("Y")}},
      {{named("é")}, {named("e\xCC\x81")}, {named("é"), named("e\xCC\x81")}},
  };
  for (const Case& c : cases) EXPECT_EQ(merge(c.local, c.remote), c.expected);
}

// The device's push stored a list in which its macro took a free name,
// but the device never kept that list: each later merge of its old list
// with the server's gives the same list again, never a further copy.
TEST(MacrosMerge, RepeatedMergesOfAListNeverKeptReachAFixedPoint) {
  const Step mine{Step::Wait{1}};
  const Step theirs{Step::Wait{2}};
  for (const bool with_prints : {false, true}) {
    SCOPED_TRACE(with_prints ? "prints" : "names only");
    const MacroList last{named("X (2)", {Step{Step::Wait{3}}})};
    const Synced synced = with_prints ? synced_of(last) : Synced{name_hashes(last), std::nullopt};
    const MacroList local{named("X", {mine})};
    MacroList server{named("X", {theirs})};
    const MacroList expected{named("X (3)", {mine}), named("X", {theirs})};
    for (int pass = 0; pass < 3; ++pass) {
      server = merge(local, server, synced);
      EXPECT_EQ(server, expected) << "pass " << pass;
    }
  }
}

// Helpers of their own: this file is compiled with its neighbours.
namespace random_merges {

// Small random lists as two devices make them from the list they last
// synchronised, each macro kept, edited or deleted and a few made at random
// places, out of a few names (free names and recordings among them) and a
// few contents (one wait each), so that names and contents meet often.
class RandomLists {
 public:
  explicit RandomLists(uint32_t seed) : random_(seed), names_(2 + seed % 5), contents_(2 + seed % 7) {}

  MacroList last() {
    MacroList out(random_() % 5);
    for (Macro& m : out) m = named(name(), {Step{Step::Wait{content_in_use()}}});
    return out;
  }
  MacroList changed(const MacroList& last) {
    MacroList out;
    for (const Macro& m : last) {
      const uint32_t roll = random_() % 10;
      if (roll < 5) out.push_back(m);
      if (roll >= 5 && roll < 8) out.push_back(named(m.name, {Step{Step::Wait{other_than(content(m))}}}));
    }
    for (uint32_t made = random_() % 3; made > 0; --made) {
      put_anywhere(out, named(name(), {Step{Step::Wait{content_in_use()}}}));
    }
    return out;
  }
  std::string name() { return kNames.at(random_() % names_); }
  void put_anywhere(MacroList& list, Macro macro) {
    list.insert(list.begin() + static_cast<ptrdiff_t>(random_() % (list.size() + 1)), std::move(macro));
  }

  static uint32_t content(const Macro& m) { return std::get<Step::Wait>(m.steps.at(0).kind).ms; }

 private:
  static constexpr std::array<const char*, 6> kNames{"X", "X (2)", "X (3)", "Enregistrement 1", "Enregistrement 2",
                                                     "Enregistrement 3"};
  uint32_t content_in_use() { return static_cast<uint32_t>(1 + random_() % contents_); }
  uint32_t other_than(uint32_t content) {
    return static_cast<uint32_t>(1 + (content + random_() % (contents_ - 1)) % contents_);
  }

  std::mt19937 random_;
  uint32_t names_;
  uint32_t contents_;
};

constexpr uint32_t kRandomCases = 4000;

size_t count_named(const MacroList& list, std::string_view name) {
  return std::ranges::count_if(list, [&](const Macro& m) { return m.name == name; });
}
size_t count_holding(const MacroList& list, uint32_t content) {
  return std::ranges::count_if(list, [&](const Macro& m) { return RandomLists::content(m) == content; });
}
const Macro& the_one_named(const MacroList& list, std::string_view name) {
  return *std::ranges::find_if(list, [&](const Macro& m) { return m.name == name; });
}
bool last_held(const MacroList& last, const std::string& name, uint32_t content) {
  return std::ranges::any_of(last,
                             [&](const Macro& m) { return m.name == name && RandomLists::content(m) == content; });
}

std::string case_of(uint32_t seed, const MacroList& last, const MacroList& local, const MacroList& remote) {
  return fmt::format("seed {}: last [{}] local [{}] remote [{}]", seed, contents_of(last), contents_of(local),
                     contents_of(remote));
}

// What both sides hold one macro of, and what each holds there.
struct Pair {
  std::string name;
  uint32_t mine = 0, theirs = 0;
};
std::vector<Pair> pairs_of(const MacroList& local, const MacroList& remote) {
  std::vector<Pair> out;
  for (const Macro& m : local) {
    if (count_named(local, m.name) == 1 && count_named(remote, m.name) == 1) {
      out.push_back({m.name, RandomLists::content(m), RandomLists::content(the_one_named(remote, m.name))});
    }
  }
  return out;
}

// The list last synchronised held a name twice, and each side kept one of
// the two versions (contents no other macro holds): neither side changed
// its macro of that name, and the result holds one of them, under that
// name, never the other one beside it under a free name.
TEST(MacrosMergeOfRandomLists, APairUnchangedOnBothSidesIsOneMacro) {
  constexpr uint32_t kMine = 100;
  constexpr uint32_t kTheirs = 101;
  size_t seen = 0;
  for (uint32_t seed = 1; seed <= kRandomCases; ++seed) {
    RandomLists lists(seed);
    MacroList last = lists.last();
    const std::string name = lists.name();
    MacroList kept_here = last;
    MacroList kept_there = last;
    lists.put_anywhere(kept_here, named(name, {Step{Step::Wait{kMine}}}));
    lists.put_anywhere(kept_there, named(name, {Step{Step::Wait{kTheirs}}}));
    last.push_back(named(name, {Step{Step::Wait{kMine}}}));
    last.push_back(named(name, {Step{Step::Wait{kTheirs}}}));
    const MacroList local = lists.changed(kept_here);
    const MacroList remote = lists.changed(kept_there);
    if (count_named(local, name) != 1 || count_named(remote, name) != 1 || count_holding(local, kMine) != 1 ||
        count_holding(remote, kTheirs) != 1) {
      continue;  // edited, deleted or given a second macro meanwhile
    }
    ++seen;
    SCOPED_TRACE(case_of(seed, last, local, remote));
    const MacroList merged = merge(local, remote, synced_of(last));
    EXPECT_EQ(count_holding(merged, kMine) + count_holding(merged, kTheirs), 1u) << contents_of(merged);
    EXPECT_EQ(count_named(merged, name), 1u) << contents_of(merged);
  }
  EXPECT_GE(seen, kRandomCases / 20) << "too few cases to tell";
}

// A macro of one name on each side, one of them the version last
// synchronised: the other side edited it, and the result holds that edit
// under the name, and the version it replaced nowhere (when no other macro
// holds that content).
TEST(MacrosMergeOfRandomLists, AnEditMadeOnOneSideIsNeverUndone) {
  size_t seen = 0;
  for (uint32_t seed = 1; seed <= kRandomCases; ++seed) {
    RandomLists lists(seed);
    const MacroList last = lists.last();
    const MacroList local = lists.changed(last);
    const MacroList remote = lists.changed(last);
    const MacroList merged = merge(local, remote, synced_of(last));
    for (const Pair& p : pairs_of(local, remote)) {
      const bool here = last_held(last, p.name, p.mine);
      const bool there = last_held(last, p.name, p.theirs);
      if (p.mine == p.theirs || here == there) continue;
      ++seen;
      SCOPED_TRACE(case_of(seed, last, local, remote) + ", " + p.name);
      const uint32_t edit = here ? p.theirs : p.mine;
      const uint32_t replaced = here ? p.mine : p.theirs;
      ASSERT_EQ(count_named(merged, p.name), 1u) << contents_of(merged);
      EXPECT_EQ(RandomLists::content(the_one_named(merged, p.name)), edit) << contents_of(merged);
      if (count_holding(local, replaced) + count_holding(remote, replaced) == 1) {
        EXPECT_EQ(count_holding(merged, replaced), 0u) << contents_of(merged);
      }
    }
  }
  EXPECT_GE(seen, 500u) << "too few cases to tell";
}

// A device that never kept its push's answer merges its old list with the
// list that push stored: it gets that list again, with bookkeeping of
// prints or of names only. With two macros of one name on a side, equal
// ones may pair the other way round the second time: the same macros, in
// another order.
TEST(MacrosMergeOfRandomLists, AnOldListMergedWithItsOwnMergeGivesThatMergeAgain) {
  const auto sorted = [](const MacroList& list) {
    std::vector<std::string> out;
    for (const Macro& m : list) out.push_back(fmt::format("{}={}", m.name, RandomLists::content(m)));
    std::ranges::sort(out);
    return out;
  };
  const auto names_once = [](const MacroList& list) {
    std::set<std::string_view> names;
    return std::ranges::all_of(list, [&](const Macro& m) { return names.insert(m.name).second; });
  };
  for (uint32_t seed = 1; seed <= kRandomCases; ++seed) {
    RandomLists lists(seed);
    const MacroList last = lists.last();
    const MacroList local = lists.changed(last);
    const MacroList remote = lists.changed(last);
    for (const Synced& synced : {synced_of(last), Synced{name_hashes(last), std::nullopt}}) {
      SCOPED_TRACE(case_of(seed, last, local, remote) + (synced.prints ? ", prints" : ", names only"));
      const MacroList merged = merge(local, remote, synced);
      const MacroList again = merge(local, merged, synced);
      if (names_once(local) && names_once(remote)) {
        ASSERT_EQ(contents_of(again), contents_of(merged));
      } else {
        ASSERT_EQ(sorted(again), sorted(merged)) << contents_of(merged) << " then " << contents_of(again);
      }
    }
  }
}

}  // namespace random_merges

// 1,000 macros of one name on one side: after the merge on the other and
// its adoption back, every one is on both, once.
TEST(MacrosMerge, AThousandMacrosOfOneNameAllStayAndStayOnce) {
  MacroList theirs;
  for (uint32_t i = 0; i < 1000; ++i) theirs.push_back(named("Combo", {Step{Step::Wait{i}}}));
  const MacroList mine{named("à moi")};
  const MacroList merged = merge(mine, theirs, synced_of(mine));
  ASSERT_EQ(merged.size(), 1001u);
  std::set<std::string> names;
  for (size_t i = 1; i < merged.size(); ++i) {
    EXPECT_EQ(merged[i].steps, theirs[i - 1].steps);
    names.insert(merged[i].name);
  }
  EXPECT_EQ(names.size(), 1000u) << "a name given twice";
  EXPECT_EQ(merged[2].name, "Combo (2)");
  // The other side, which still holds its 1,000 of one name as
  // synchronised, merges that list back: it takes the names, adds nothing
  // but the macro of this side.
  MacroList back(merged.begin() + 1, merged.end());
  back.push_back(merged.front());
  EXPECT_EQ(merge(theirs, merged, synced_of(theirs)), back);
}

}  // namespace
}  // namespace varnel::overlay::macros
