// The French texts that the host views show: the relative age of a moment
// and the one-line summary of a profile.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "store/host_profile.h"

namespace varnel::host_profile {
namespace {

// Pins down the French wording of describe_age and summary, comparing whole strings so that
// spacing, order and separators count too. The tests build a HostProfile by hand and pass it with
// this fixed present moment, which keeps expected ages stable; a single test reads the real clock.
// Parameterised suites walk the edges of ages, rates and single choices, while plain tests cover
// how the probe, the own flag and the choices combine.
constexpr uint64_t kNow = 1'700'000'000;

struct AgeCase {
  int64_t elapsed;  // negative: a moment in the future
  const char* expected;
};
// GoogleTest finds this overload by argument type and uses it to show the parameter; without it
// the struct would be printed as raw bytes.
void PrintTo(const AgeCase& c, std::ostream* os) { *os << c.elapsed << " s"; }

class DescribeAge : public ::testing::TestWithParam<AgeCase> {};

TEST_P(DescribeAge, AtTheEdgesOfEachUnit) {
  const AgeCase& c = GetParam();
  // The subtraction is signed so that a negative elapsed time moves forward: -3600 gives kNow +
  // 3600. The largest case, elapsed equal to kNow, gives moment 0.
  const uint64_t at = static_cast<uint64_t>(static_cast<int64_t>(kNow) - c.elapsed);
  EXPECT_EQ(describe_age(at, kNow), c.expected) << "elapsed " << c.elapsed << " s";
}

// A unit takes over at one and a half of itself, and halves round up. So 5'399 s is still 90 min
// while 5'400 s, 1.5 h, reads 2 h; 9'000 s, 2.5 h, reads 3 h; 129'600 s, 1.5 days, reads 2 days.
// The number and its unit are joined by a no-break space.
INSTANTIATE_TEST_SUITE_P(Edges, DescribeAge,
                         ::testing::Values(AgeCase{0, "à l'instant"}, AgeCase{89, "à l'instant"},
                                           AgeCase{-3600, "à l'instant"},  // in the future
                                           AgeCase{90, "il y a 2\u00A0min"}, AgeCase{149, "il y a 2\u00A0min"},
                                           AgeCase{150, "il y a 3\u00A0min"}, AgeCase{600, "il y a 10\u00A0min"},
                                           AgeCase{5'399, "il y a 90\u00A0min"}, AgeCase{5'400, "il y a 2\u00A0h"},
                                           AgeCase{8'999, "il y a 2\u00A0h"}, AgeCase{9'000, "il y a 3\u00A0h"},
                                           AgeCase{129'599, "il y a 36\u00A0h"}, AgeCase{129'600, "il y a 2\u00A0jours"},
                                           AgeCase{216'000, "il y a 3\u00A0jours"},
                                           AgeCase{static_cast<int64_t>(kNow), "il y a 19676\u00A0jours"}));

// The parameterised cases run under the name Edges/DescribeAge, so this plain test can share the
// bare suite name.
TEST(DescribeAge, CountsFromTheWallClock) {
  EXPECT_EQ(describe_age(unix_now()), "à l'instant");
  // Tolerates a slow run: ages from 600 to 629 s all round to 10 minutes.
  EXPECT_EQ(describe_age(unix_now() - 600), "il y a 10\u00A0min");
}

// Leaves own and the choices as HostProfile creates them, so the summary holds the probe alone
// until a test adds more.
HostProfile probed(uint32_t kbps, const char* path, uint64_t seconds_ago) {
  HostProfile p;
  p.probe = ProbeRecord{kbps, kNow - seconds_ago, path};
  return p;
}

struct RoundCase {
  uint32_t kbps;
  const char* mbps;
};
void PrintTo(const RoundCase& c, std::ostream* os) { *os << c.kbps << " kbit/s"; }

class SummaryRounding : public ::testing::TestWithParam<RoundCase> {};

TEST_P(SummaryRounding, HalvesGoToTheEvenNeighbour) {
  EXPECT_EQ(summary(probed(GetParam().kbps, "direct", 600), kNow),
            std::string("test de débit : ") + GetParam().mbps + "\u00A0Mbit/s (direct, il y a 10\u00A0min)")
      << GetParam().kbps << " kbit/s";
}

// Exact halves go to the even number: 500 gives 0, 1'500 and 2'500 both give 2, 3'500 gives 4. One
// kbit/s above the half goes up. The last value is the largest uint32_t, where adding 500 in 32
// bits before dividing would wrap around.
INSTANTIATE_TEST_SUITE_P(Edges, SummaryRounding,
                         ::testing::Values(RoundCase{0, "0"}, RoundCase{499, "0"}, RoundCase{500, "0"},
                                           RoundCase{501, "1"}, RoundCase{1'500, "2"}, RoundCase{2'500, "2"},
                                           RoundCase{2'501, "3"}, RoundCase{3'499, "3"}, RoundCase{3'500, "4"},
                                           RoundCase{4'294'967'295u, "4294967"}));

TEST(Summary, IsEmptyWithoutProbeOrOwnChoices) {
  EXPECT_EQ(summary(HostProfile{}, kNow), "");
  HostProfile p;
  p.choices.fps = 60;
  // A choice is set, yet with own false it must not produce any text.
  p.own = false;
  EXPECT_EQ(summary(p, kNow), "");
}

// Called first with own untouched and then with own set to false; the text must be the same, with
// no trace of the choices.
TEST(Summary, IgnoresTheChoicesUnlessOwnIsTrue) {
  HostProfile p = probed(2'500, "relais", 30);
  p.choices = Choices{"auto", 60, 2, 20, "444", 50, true, "fps"};
  EXPECT_EQ(summary(p, kNow), "test de débit : 2\u00A0Mbit/s (relais, à l'instant)");
  p.own = false;
  EXPECT_EQ(summary(p, kNow), "test de débit : 2\u00A0Mbit/s (relais, à l'instant)");
}

TEST(Summary, ListsOwnChoicesAtTheirDefaultsAsTheModeAlone) {
  HostProfile p;
  p.own = true;
  EXPECT_EQ(summary(p, kNow), "réglages propres (mode avancé)");
}

TEST(Summary, ListsOwnChoicesAfterTheProbe) {
  HostProfile p = probed(3'500, "direct", 600);
  p.own = true;
  p.choices.resolution = "1920x1080";
  p.choices.fps = 60;
  p.choices.codec = 2;
  p.choices.ten_bit = true;
  EXPECT_EQ(summary(p, kNow),
            "test de débit : 4\u00A0Mbit/s (direct, il y a 10\u00A0min) · "
            "réglages propres (mode avancé), 1920x1080, 60\u00A0img/s, H.265, 10 bits");
}

TEST(Summary, ListsEveryOwnChoiceInItsOrder) {
  HostProfile p;
  p.own = true;
  // Initialised by position, so the order of the fields in Choices matters here. The text follows
  // another order: priority and scale come right after the resolution, ahead of the frame rate.
  p.choices = Choices{"auto", 60, 3, 20, "420", 50, true, "fps"};
  EXPECT_EQ(summary(p, kNow),
            "réglages propres (mode avancé), résolution selon le débit, fréquence d'abord, rendu 50\u00A0%, "
            "60\u00A0img/s, AV1, 20\u00A0Mbit/s max, 4:2:0, 10 bits");
}

// One choice, or none, and the exact text it adds.
struct ChoiceCase {
  const char* what;
  Choices choices;
  const char* items;  // what follows the mode's own text
};
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.what; }

class SummaryChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SummaryChoice, AddsOnlyWhatIsSet) {
  HostProfile p;
  p.own = true;
  p.choices = GetParam().choices;
  EXPECT_EQ(summary(p, kNow), std::string("réglages propres (mode avancé)") + GetParam().items) << GetParam().what;
}

// This helper and the next ones start from default choices and change only what they are given, so
// any extra text in the summary has a single cause.
Choices with_resolution(const char* r) {
  Choices c;
  c.resolution = r;
  return c;
}
Choices with_codec(int32_t codec) {
  Choices c;
  c.codec = codec;
  return c;
}
Choices with_scale(uint32_t scale) {
  Choices c;
  c.scale = scale;
  return c;
}
// Sets both texts at once; the cases pass an empty string for the one they don't test.
Choices with_texts(const char* chroma, const char* priority) {
  Choices c;
  c.chroma = chroma;
  c.priority = priority;
  return c;
}

// Unknown values are treated in two ways: a resolution is repeated as it stands ("8K"), while
// codecs 4 and -1 and chroma 422 add nothing. A scale of 100 is silent as well, but 99 is shown.
INSTANTIATE_TEST_SUITE_P(
    Items, SummaryChoice,
    ::testing::Values(ChoiceCase{"native", with_resolution("native"), ", résolution native"},
                      ChoiceCase{"client", with_resolution("client"), ""},
                      ChoiceCase{"empty resolution counts as client", with_resolution(""), ""},
                      ChoiceCase{"other text as it stands", with_resolution("8K"), ", 8K"},
                      ChoiceCase{"H.264", with_codec(1), ", H.264"}, ChoiceCase{"codec 4", with_codec(4), ""},
                      ChoiceCase{"codec -1", with_codec(-1), ""}, ChoiceCase{"scale 1", with_scale(1), ", rendu 1\u00A0%"},
                      ChoiceCase{"scale 99", with_scale(99), ", rendu 99\u00A0%"},
                      ChoiceCase{"scale 100", with_scale(100), ""},
                      ChoiceCase{"chroma 444", with_texts("444", ""), ", 4:4:4"},
                      ChoiceCase{"chroma 422", with_texts("422", ""), ""},
                      ChoiceCase{"priority resolution", with_texts("", "resolution"), ""}));

}  // namespace
}  // namespace varnel::host_profile
