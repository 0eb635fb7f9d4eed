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

}  // namespace
}  // namespace varnel::overlay::macros
