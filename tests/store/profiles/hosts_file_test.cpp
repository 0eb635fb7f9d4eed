// The text form of "hosts.json": what the strict reader accepts and
// refuses, and the exact bytes the writer produces.

#include <cctype>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "store/host_profile.h"

namespace varnel::host_profile {
namespace {

// Checks the text form of the host profiles in both directions. A table of refused texts goes
// through parse_profiles, where one fault anywhere loses the whole file, and the tests after it
// fix what is accepted: defaults, nulls, unknown members, array forms and number limits. The
// writer's tests compare format_profiles with complete expected texts, so member order, indent and
// escapes all count. The last ones feed the writer's output back to the reader.
const std::string kKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// A file with one profile under kKey whose members are `members`.
std::string one_profile(const std::string& members) { return "{\"" + kKey + "\": {" + members + "}}"; }

// Depth 2 gives "[[]]". The value is valid JSON at any depth, so only the reader's own nesting
// limit can refuse it.
std::string deeply_nested(size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// "fps -1" -> "fps__1": a case's description as a test name.
std::string test_name(std::string_view what) {
  std::string out;
  // gtest wants letters, digits and underscores in these names, and each name once: "a b" and
  // "a-b" would both become "a_b" and clash. The cast is needed because isalnum is undefined for
  // negative char values, which UTF-8 bytes can be.
  for (char c : what) out += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return out;
}

// The text is an owned string because many cases are put together at run time by one_profile; the
// description only points at a literal.
struct RejectCase {
  const char* what;
  std::string text;
};
// Prints the description alone, since some of the texts are far too long or hold bytes that do not
// print.
void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.what; }

class HostsReaderRejects : public ::testing::TestWithParam<RejectCase> {};

TEST_P(HostsReaderRejects, TheWholeFile) {
  auto parsed = parse_profiles(GetParam().text);
  // The size is asked for only when the text was wrongly accepted.
  EXPECT_FALSE(parsed.has_value()) << GetParam().what << "\n" << GetParam().text << "\nread "
                                   << (parsed ? parsed->size() : 0) << " profiles";
}

// Number cases sit one step outside their type: 4294967296 is one past the largest 32-bit unsigned
// value, and 2147483648 and -2147483649 lie just beyond either end of the signed one. 60.0 and 6e1
// are whole numbers but are refused for how they are written. A profile and its choices have eight
// members each, so arrays of nine have one too many. A new case needs a description that is still
// unique after test_name.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostsReaderRejects,
    ::testing::Values(
        // Structure.
        RejectCase{"empty text", ""}, RejectCase{"only white space", " \n\t"},
        RejectCase{"top level is an array", "[]"}, RejectCase{"top level is null", "null"},
        RejectCase{"top level is a string", "\"{}\""}, RejectCase{"a profile is a string", R"({"k": "x"})"},
        RejectCase{"profile value is a number", "{\"" + kKey + "\": 5}"},
        RejectCase{"profile value is null", "{\"" + kKey + "\": null}"},
        RejectCase{"text after the object", "{} x"}, RejectCase{"two objects", "{}{}"},
        RejectCase{"trailing comma", "{\"a\": {},}"}, RejectCase{"comment", "{} // note"},
        RejectCase{"byte order mark", "\xEF\xBB\xBF{}"}, RejectCase{"unterminated", "{\"a\": {"},
        RejectCase{"form feed is not white space", "{}\f"},
        // Duplicates inside a record.
        RejectCase{"name twice", one_profile(R"("name": "a", "name": "b")")},
        RejectCase{"own twice, first null", one_profile(R"("own": null, "own": true)")},
        RejectCase{"fps twice in choices", one_profile(R"("choices": {"fps": 1, "fps": 1})")},
        RejectCase{"vendor twice in a gpu", one_profile(R"("hardware": {"gpus": [{"vendor": "a", "vendor": "a"}]})")},
        RejectCase{"at twice in probe",
                   one_profile(R"("probe": {"usable_kbps": 1, "at": 2, "at": 2, "path": "direct"})")},
        // Required members of the probe record.
        RejectCase{"probe without at", one_profile(R"("probe": {"usable_kbps": 2500, "path": "direct"})")},
        RejectCase{"probe without path", one_profile(R"("probe": {"usable_kbps": 2500, "at": 1})")},
        RejectCase{"probe as empty object", one_profile(R"("probe": {})")},
        RejectCase{"probe as a two-element array", one_profile(R"("probe": [2500, 1])")},
        // Null only where the record allows it.
        RejectCase{"name null", one_profile(R"("name": null)")},
        RejectCase{"choices null", one_profile(R"("choices": null)")},
        RejectCase{"launch null", one_profile(R"("launch": null)")},
        RejectCase{"last_used null", one_profile(R"("last_used": null)")},
        RejectCase{"fps null", one_profile(R"("choices": {"fps": null})")},
        RejectCase{"gpus null", one_profile(R"("hardware": {"gpus": null})")},
        RejectCase{"encoder null", one_profile(R"("hardware": {"gpus": [{"encoders": [null]}]})")},
        RejectCase{"probe path null", one_profile(R"("probe": {"usable_kbps": 1, "at": 2, "path": null})")},
        // Types and ranges.
        RejectCase{"fps -1", one_profile(R"("choices": {"fps": -1})")},
        RejectCase{"fps 4294967296", one_profile(R"("choices": {"fps": 4294967296})")},
        RejectCase{"fps with a fraction", one_profile(R"("choices": {"fps": 29.97})")},
        RejectCase{"fps written as 60.0", one_profile(R"("choices": {"fps": 60.0})")},
        RejectCase{"fps with an exponent", one_profile(R"("choices": {"fps": 6e1})")},
        RejectCase{"fps as text", one_profile(R"("choices": {"fps": "60"})")},
        RejectCase{"codec 2147483648", one_profile(R"("choices": {"codec": 2147483648})")},
        RejectCase{"codec -2147483649", one_profile(R"("choices": {"codec": -2147483649})")},
        RejectCase{"last_used 2^64", one_profile(R"("last_used": 18446744073709551616)")},
        RejectCase{"ram_mb -1", one_profile(R"("hardware": {"ram_mb": -1})")},
        RejectCase{"usable_kbps 2^32", one_profile(R"("probe": {"usable_kbps": 4294967296, "at": 1, "path": "d"})")},
        RejectCase{"ten_bit as 1", one_profile(R"("choices": {"ten_bit": 1})")},
        RejectCase{"own as text", one_profile(R"("own": "true")")},
        RejectCase{"name as a number", one_profile(R"("name": 5)")},
        RejectCase{"gpus as an object", one_profile(R"("hardware": {"gpus": {}})")},
        // Array forms.
        RejectCase{"profile array of nine", R"({"k": ["n", null, null, {}, null, {}, 0, null, 1]})"},
        RejectCase{"choices array of nine", one_profile(R"("choices": ["", 0, 0, 0, "", 0, false, "", 1])")},
        // Text that is not JSON text.
        RejectCase{"invalid UTF-8 in a name", one_profile("\"name\": \"\xC3\x28\"")},
        RejectCase{"lone surrogate escape", one_profile(R"("name": "\ud800")")},
        RejectCase{"raw control character in a string", one_profile("\"name\": \"a\x01\"")},
        RejectCase{"nesting deeper than allowed", one_profile("\"x\": " + deeply_nested(100000))},
        // One bad profile hides the others.
        RejectCase{"one bad profile among good ones",
                   R"({"a": {"name": "bon"}, "b": {"choices": {"fps": -1}}, "c": {"name": "bon"}})"}),
    [](const ::testing::TestParamInfo<RejectCase>& info) { return test_name(info.param.what); });

TEST(HostsReader, NamesTheRepeatedOrMissingField) {
  // These texts reach the caller as they are, so a change of wording in the reader shows up here.
  EXPECT_EQ(parse_profiles(one_profile(R"("name": "a", "name": "b")")).error().one_line(), "duplicate field `name`");
  EXPECT_EQ(parse_profiles(one_profile(R"("probe": {"usable_kbps": 2500, "path": "direct"})")).error().one_line(),
            "missing field `at`");
}

TEST(HostsReader, ReadsAnEmptyObjectAsNoProfiles) {
  // Space, tab, carriage return and newline are the only white space JSON knows, and they may
  // stand on both sides of the object. The form feed in the table above is refused.
  auto parsed = parse_profiles(" \t\r\n{}\r\n ");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  EXPECT_TRUE(parsed->empty());
}

TEST(HostsReader, GivesMissingMembersTheirDefaults) {
  auto parsed = parse_profiles(one_profile(R"("name": "Bureau")"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  HostProfile expected;
  expected.name = "Bureau";
  EXPECT_EQ(parsed->at(kKey), expected);
  // An absent "own" is a state of its own, different from false; the writer gives null for it.
  EXPECT_FALSE(expected.own.has_value());
}

TEST(HostsReader, ReadsNullAsAbsentWhereAllowed) {
  // These four members are optional in the record, and null means the same as leaving them out.
  // The others, such as "name" or "last_used", refuse null.
  auto parsed = parse_profiles(one_profile(R"("device_id": null, "probe": null, "hardware": null, "own": null)"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  EXPECT_EQ(parsed->at(kKey), HostProfile{});
}

TEST(HostsReader, SkipsUnknownMembersAtEveryLevel) {
  // "port" comes twice with different types and still passes: the check for repeats covers known
  // members only. Unknown values are skipped whole, nested ones included, and the known members
  // after them are still read.
  auto parsed = parse_profiles(one_profile(R"(
      "port": 47800, "port": [1, {"x": null}],
      "choices": {"fps": 30, "hdr": {"a": [true, false, null, -1.5e3]}},
      "hardware": {"gpus": [{"name": "RTX", "pcie": 4}], "bios": "x"},
      "launch": {"windowed": true, "monitor": null},
      "name": "Bureau")"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  const HostProfile& p = parsed->at(kKey);
  EXPECT_EQ(p.name, "Bureau");
  EXPECT_EQ(p.choices.fps, 30u);
  // Stops here if the hardware is absent, since the lines below dereference it; the same goes for
  // the count of GPUs.
  ASSERT_TRUE(p.hardware.has_value());
  ASSERT_EQ(p.hardware->gpus.size(), 1u);
  EXPECT_EQ(p.hardware->gpus[0].name, "RTX");
  EXPECT_TRUE(p.launch.windowed);
}

TEST(HostsReader, KeepsTheLaterOfTwoProfilesUnderOneKey) {
  auto parsed = parse_profiles(R"({"k": {"name": "ancien"}, "j": {}, "k": {"name": "nouveau"}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  // Three entries are written but "k" comes twice, so two are left. Profile keys are map keys,
  // where the later one wins, while a repeated member inside a record refuses the file.
  EXPECT_EQ(parsed->size(), 2u);
  EXPECT_EQ(parsed->at("k").name, "nouveau");
}

TEST(HostsReader, ReadsTheArrayFormInDeclaredOrder) {
  // Values are taken by position: name, device_id, probe, choices, hardware, launch. The array
  // stops after launch, so last_used and own keep their defaults, and so do the choices after
  // "fps". The probe record cannot be cut short this way: the table above refuses it with two
  // elements.
  auto parsed = parse_profiles(R"({"k": ["Bureau", "d-1", [2500, 1700000000, "relais"], ["auto", 30], null, [true]]})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  HostProfile expected;
  expected.name = "Bureau";
  expected.device_id = "d-1";
  expected.probe = ProbeRecord{2500, 1700000000, "relais"};
  expected.choices.resolution = "auto";
  expected.choices.fps = 30;
  expected.launch.windowed = true;
  EXPECT_EQ(parsed->at("k"), expected);
}

TEST(HostsReader, AcceptsTheLimitsOfEachNumberType) {
  // The accepted side of the limits whose other side is in the table: 4294967295 passes and
  // 4294967296 does not. The 64-bit values must be read as integers, because a double would round
  // 18446744073709551615 up to 2^64.
  auto parsed = parse_profiles(one_profile(R"(
      "choices": {"fps": 4294967295, "codec": -2147483648, "max_mbps": 0},
      "last_used": 18446744073709551615,
      "hardware": {"ram_mb": 18446744073709551615, "cpu_threads": 4294967295})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  const HostProfile& p = parsed->at(kKey);
  EXPECT_EQ(p.choices.fps, 4294967295u);
  EXPECT_EQ(p.choices.codec, INT32_MIN);
  EXPECT_EQ(p.last_used, UINT64_MAX);
  EXPECT_EQ(p.hardware->ram_mb, UINT64_MAX);
}

TEST(HostsReader, KeepsUnknownChoiceTextsAsTheyStand) {
  // The reader checks the type of a choice and not its vocabulary, so a value it does not know
  // survives reading instead of costing the user the whole file.
  auto parsed = parse_profiles(one_profile(R"("choices": {"resolution": "8K", "chroma": "422", "priority": "x"})"));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  EXPECT_EQ(parsed->at(kKey).choices.resolution, "8K");
  EXPECT_EQ(parsed->at(kKey).choices.chroma, "422");
  EXPECT_EQ(parsed->at(kKey).choices.priority, "x");
}

TEST(HostsReader, OrdersKeysByteWise) {
  auto parsed = parse_profiles(R"({"z": {}, "\u00e9": {}, "ab": {}, "b": {}, "a": {}, "B": {}})");
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  std::string order;
  for (const auto& [key, profile] : *parsed) order += key + " ";
  // Bytes compare as unsigned values: "B" is 0x42, "a" 0x61 and "z" 0x7A, while "é" begins with
  // 0xC3 and comes last. "a" stands before "ab" because it is its prefix.
  EXPECT_EQ(order, "B a ab b z \u00e9 ");
}

// ---- Written form

TEST(HostsWriter, WritesAnEmptyMapAsBraces) { EXPECT_EQ(format_profiles({}), "{}"); }

TEST(HostsWriter, WritesAnEmptyProfileWithEveryMemberInOrder) {
  // Nothing is left out for being at its default. Absent optional members are written as null,
  // while choices and launch are plain records and appear in full.
  EXPECT_EQ(format_profiles({{kKey, HostProfile{}}}), R"({
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=": {
    "name": "",
    "device_id": null,
    "probe": null,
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
    "hardware": null,
    "launch": {
      "windowed": false,
      "priority": "",
      "ladder": "",
      "no_probe": false,
      "all_displays": false,
      "relay": false,
      "no_audio": false,
      "bot": ""
    },
    "last_used": 0,
    "own": null
  }
})");
}

// Fills nearly every field with something other than its default, so that a member that is dropped
// or swapped changes the text. The operating system, the decoders and hevc444_decode stay empty or
// false.
HostProfile full_profile() {
  HostProfile p;
  // One character for each way of writing: a quote, a backslash, a newline, a control character
  // without a short escape, and a letter outside ASCII.
  p.name = "Bur\"eau\\\n\x01\u00e9";
  p.device_id = "0b0e5c1e-7d2a-4f3b-9c1d-2e3f4a5b6c7d";
  p.probe = ProbeRecord{2500, 1700000000, "direct"};
  // Filled by position, so the order must follow the struct: resolution, fps, codec, max_mbps,
  // chroma, scale, ten_bit, priority. The -1 shows that the codec is signed.
  p.choices = Choices{"1920x1080", 60, -1, 20, "444", 75, true, "fps"};
  Gpu gpu;
  gpu.name = "RTX";
  gpu.vendor = "NVIDIA";
  gpu.vram_mb = 8192;
  gpu.encoders = {"H.264", "H.265"};
  gpu.hevc444 = true;
  gpu.streaming = true;
  p.hardware = Hardware{"Ryzen", 16, 32768, "", {gpu}, "service"};
  p.launch = Launch{true, "fps", "l", true, true, true, true, "recette"};
  // The largest value, whose digits would change if the writer went through a double.
  p.last_used = UINT64_MAX;
  // False and not absent, so that the writer has to tell the two apart.
  p.own = false;
  return p;
}

TEST(HostsWriter, WritesEveryFieldEscapedAndInDeclaredOrder) {
  HostProfile bare;
  // Present but empty: it must come out as an object with all its members and "gpus" as [], not as
  // the null of an absent one.
  bare.hardware = Hardware{};
  bare.own = true;
  EXPECT_EQ(format_profiles({{"device:x", bare}, {kKey, full_profile()}}), R"({
  "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=": {
    "name": "Bur\"eau\\\n\u0001é",
    "device_id": "0b0e5c1e-7d2a-4f3b-9c1d-2e3f4a5b6c7d",
    "probe": {
      "usable_kbps": 2500,
      "at": 1700000000,
      "path": "direct"
    },
    "choices": {
      "resolution": "1920x1080",
      "fps": 60,
      "codec": -1,
      "max_mbps": 20,
      "chroma": "444",
      "scale": 75,
      "ten_bit": true,
      "priority": "fps"
    },
    "hardware": {
      "cpu": "Ryzen",
      "cpu_threads": 16,
      "ram_mb": 32768,
      "os": "",
      "gpus": [
        {
          "name": "RTX",
          "vendor": "NVIDIA",
          "vram_mb": 8192,
          "encoders": [
            "H.264",
            "H.265"
          ],
          "hevc444": true,
          "streaming": true,
          "decoders": [],
          "hevc444_decode": false
        }
      ],
      "run_as": "service"
    },
    "launch": {
      "windowed": true,
      "priority": "fps",
      "ladder": "l",
      "no_probe": true,
      "all_displays": true,
      "relay": true,
      "no_audio": true,
      "bot": "recette"
    },
    "last_used": 18446744073709551615,
    "own": false
  },
  "device:x": {
    "name": "",
    "device_id": null,
    "probe": null,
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
    "hardware": {
      "cpu": "",
      "cpu_threads": 0,
      "ram_mb": 0,
      "os": "",
      "gpus": [],
      "run_as": ""
    },
    "launch": {
      "windowed": false,
      "priority": "",
      "ladder": "",
      "no_probe": false,
      "all_displays": false,
      "relay": false,
      "no_audio": false,
      "bot": ""
    },
    "last_used": 0,
    "own": true
  }
})");
}

TEST(HostsWriter, WhatItWritesReadsBackEqual) {
  // One profile with nearly everything set and one with nothing, so that escapes, extreme numbers
  // and nulls all make the trip both ways.
  Profiles profiles{{kKey, full_profile()}, {"device:x", HostProfile{}}};
  auto parsed = parse_profiles(format_profiles(profiles));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().one_line();
  EXPECT_EQ(*parsed, profiles);
}

TEST(HostsWriter, ReplacesBytesThatAreNotUtf8RatherThanFailing) {
  HostProfile p;
  // The literal is split because "b" is a hex digit and would otherwise be taken into the \xFF
  // escape.
  p.name = "a\xFF" "b";
  std::string text = format_profiles({{"k", p}});
  // EF BF BD is U+FFFD, the replacement character: the one bad byte becomes one of them, and its
  // neighbours stay.
  EXPECT_NE(text.find("\"name\": \"a\xEF\xBF\xBD" "b\""), std::string::npos) << text;
  // The name is changed, but the file still reads. Written through unchanged, the byte would make
  // the strict reader refuse every profile in it.
  EXPECT_TRUE(parse_profiles(text).has_value());
}

}  // namespace
}  // namespace varnel::host_profile
