// Fixed-seed garbage and mutated files through every reader: never a
// crash, an invalid file reads as empty or as the defaults with an error
// text that is valid UTF-8, and reading never changes what is stored.

#include <cstdint>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "store/direct_hosts.h"
#include "store/host_profile.h"
#include "core/text.h"
#include "store_fixture.h"

namespace varnel {
namespace {

using testing::read_text;
using testing::TempDir;
using testing::write_text;

// Feeds repeatable garbage and damaged JSON to the parsers of host profiles, stream preferences
// and direct hosts, and holds each file loader to what its parser says. for_each_text draws the
// texts from a seeded generator and hands them one by one to the test's lambda, which parses in
// memory and on some rounds also writes the text into a temporary directory and loads it from
// there. A refused text has to load as the default value, and the file has to hold the same bytes
// afterwards. The last test does without the generator and uses extremely deep nesting instead.
constexpr int kRounds = 1000;
// Has to stay odd: garbage takes the even rounds and mutations the odd ones, so file rounds 0, 7,
// 14, 21 alternate between the two. An even step would only ever write garbage to the file.
constexpr int kFileEvery = 7;

// Random bytes, biased towards JSON's own characters so that the reader
// gets past its first byte often enough.
std::string garbage(std::mt19937& rng) {
  static constexpr std::string_view kJsonish = "{}[]\":,0123456789-.eEtrufalsn \\u\n";
  std::uniform_int_distribution<size_t> length(0, 64);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(length(rng), '\0');
  for (char& c : out) {
    int b = byte(rng);
    // The lower half of the byte values picks from the set, for example 40 % 33 = 7 gives '0'. The
    // upper half goes in unchanged, which makes ill-formed UTF-8 common.
    c = b < 128 ? kJsonish[static_cast<size_t>(b) % kJsonish.size()] : static_cast<char>(b);
  }
  return out;
}

// A valid text with a few bytes flipped, inserted, removed or cut off.
std::string mutated(std::string text, std::mt19937& rng) {
  std::uniform_int_distribution<int> edits(1, 4);
  std::uniform_int_distribution<int> kind(0, 3);
  std::uniform_int_distribution<int> byte(0, 255);
  // The emptiness check has to come before the position is drawn, because size() - 1 would wrap
  // around on an empty text. The range is rebuilt on each pass since the edits change the length.
  for (int e = edits(rng); e > 0 && !text.empty(); --e) {
    std::uniform_int_distribution<size_t> at(0, text.size() - 1);
    size_t i = at(rng);
    switch (kind(rng)) {
      case 0: text[i] = static_cast<char>(byte(rng)); break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(i), static_cast<char>(byte(rng))); break;
      case 2: text.erase(i, 1); break;
      // Keeps the first i bytes; with i = 0 the text becomes empty and the loop ends.
      default: text.resize(i); break;
    }
  }
  return text;
}

// Feeds kRounds texts to `check` (half garbage, half mutations of `valid`);
// every kFileEvery-th round also goes through the file. Stops at the first
// failing round and shows its text.
void for_each_text(uint32_t seed, const std::string& valid,
                   const std::function<void(const std::string&, bool through_file)>& check) {
  std::mt19937 rng(seed);
  for (int round = 0; round < kRounds; ++round) {
    // All texts of a run come from one generator, so a round's text depends on the rounds before
    // it and can only be reproduced by running from the seed.
    const std::string text = round % 2 == 0 ? garbage(rng) : mutated(valid, rng);
    check(text, round % kFileEvery == 0);
    // The checks use EXPECT, which lets the lambda run on, so the failure is picked up here, after
    // the round that caused it.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "round " << round << ", text: " << ::testing::PrintToString(text);
      return;
    }
  }
}

// Fills in nested records and lists so that mutations can land in many kinds of value. The second
// entry is a bare profile under the key that HostsReader later asks load for.
std::string sample_hosts() {
  host_profile::HostProfile p;
  p.name = "Bureau";
  p.device_id = "d-1";
  p.probe = host_profile::ProbeRecord{2500, 1700000000, "direct"};
  p.choices.resolution = "1920x1080";
  p.hardware = host_profile::Hardware{"cpu", 8, 16384, "os", {host_profile::Gpu{"g", "v", 1, {"H.264"}}}, "svc"};
  p.own = true;
  return host_profile::format_profiles({{"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", p}, {"device:d-2", {}}});
}

TEST(Robustness, HostsReader) {
  TempDir dir;
  for_each_text(0x5eed0106, sample_hosts(), [&](const std::string& text, bool through_file) {
    auto parsed = host_profile::parse_profiles(text);
    if (!parsed) {
      EXPECT_TRUE(core::is_valid_utf8(parsed.error().one_line())) << parsed.error().one_line();
    }
    if (!through_file) return;
    write_text(dir / "hosts.json", text);
    host_profile::Profiles read = host_profile::all(dir.path());
    // A mutation can leave the text valid, so the expected value follows the parser: its result if
    // it accepted the text, otherwise no profiles at all.
    EXPECT_EQ(read, parsed ? *parsed : host_profile::Profiles{});
    (void)host_profile::load(dir.path(), "device:d-2");
    // Compared after both all and load have run, so a rewrite by either one shows.
    EXPECT_EQ(read_text(dir / "hosts.json"), text) << "reading changed the file";
  });
}

TEST(Robustness, PrefsReader) {
  TempDir dir;
  host_profile::Prefs sample;
  sample.advanced = true;
  sample.choices.fps = 60;
  sample.paced = false;
  for_each_text(0x5eed0107, sample.format(), [&](const std::string& text, bool through_file) {
    auto parsed = host_profile::Prefs::parse(text);
    if (!parsed) {
      EXPECT_TRUE(core::is_valid_utf8(parsed.error().one_line())) << parsed.error().one_line();
    }
    if (!through_file) return;
    write_text(dir / "stream.json", text);
    // The loader has no error to return here, so a refused text must be indistinguishable from
    // default preferences.
    EXPECT_EQ(host_profile::Prefs::load(dir.path()), parsed ? *parsed : host_profile::Prefs{});
    EXPECT_EQ(read_text(dir / "stream.json"), text) << "reading changed the file";
  });
}

TEST(Robustness, DirectHostsReader) {
  TempDir dir;
  const std::string sample = direct_hosts::format({{"Bureau", "10.0.0.2", "k1"}, {"Salon", "salon.local:9", "k2"}});
  for_each_text(0x5eed0108, sample, [&](const std::string& text, bool through_file) {
    auto parsed = direct_hosts::parse(text);
    if (!parsed) {
      EXPECT_TRUE(core::is_valid_utf8(parsed.error().one_line())) << parsed.error().one_line();
    }
    if (!through_file) return;
    write_text(dir / "direct_hosts.json", text);
    EXPECT_EQ(direct_hosts::load(dir.path()), parsed ? *parsed : std::vector<direct_hosts::DirectHost>{});
    EXPECT_EQ(read_text(dir / "direct_hosts.json"), text) << "reading changed the file";
  });
}

// The brackets are never closed, so a refusal is certain for any parser that returns. The point is
// that it returns: one stack frame per level, a million deep, would exhaust the stack and end the
// test program.
TEST(Robustness, DeepNestingIsRefusedNotRecursedInto) {
  const std::string deep_array(1'000'000, '[');
  const std::string deep_object = [] {
    std::string s;
    for (int i = 0; i < 200'000; ++i) s += "{\"a\":";
    return s;
  }();
  // The prefix opens the outer object and one entry, so the depth sits in a field's value instead
  // of at the top of the text.
  EXPECT_FALSE(host_profile::parse_profiles("{\"k\": {\"x\": " + deep_array).has_value());
  EXPECT_FALSE(host_profile::parse_profiles("{\"k\": {\"x\": " + deep_object).has_value());
  EXPECT_FALSE(host_profile::Prefs::parse(deep_array).has_value());
  EXPECT_FALSE(direct_hosts::parse(deep_array).has_value());
}

}  // namespace
}  // namespace varnel
