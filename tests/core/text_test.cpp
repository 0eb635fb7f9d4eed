/*
 * Checks the text helpers and the console lines built on them. Bytes from outside are first made
 * valid UTF-8, then cut by bytes or by characters, and escaped so that a terminal shows controls
 * instead of obeying them; print_line does this on a real file. The rest covers trimming, decimals
 * and units. Sizes are in bytes for utf8_prefix but in characters for cut_chars and console lines,
 * so many cases use characters of several bytes.
 */
#include "core/text.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "core/console.h"

namespace varnel::core {
namespace {

// U+FFFD, the replacement character, in UTF-8.
const std::string kFffd = "\xEF\xBF\xBD";

std::string bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

// UTF-8 of one code point, for building test texts.
std::string utf8(char32_t c) {
  // Nothing is checked here: callers pass only code points up to 0x10FFFF outside the surrogates,
  // since others would give invalid UTF-8. Each byte after the first carries six bits, so U+202E
  // becomes E2 80 AE.
  std::string out;
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
  return out;
}

TEST(Utf8, AcceptsWellFormedTextAtEveryBoundary) {
  // The code points stand on both sides of each change of length (0x7F and 0x80, 0x7FF and 0x800,
  // 0xFFFF and 0x10000) and of the surrogate gap from 0xD800 to 0xDFFF. The last text needs its
  // length of 3, or it would end at the NUL.
  for (const std::string& text :
       {std::string(), std::string("ascii"), std::string("déjà vu"), utf8(0x7F), utf8(0x80), utf8(0x7FF),
        utf8(0x800), utf8(0xD7FF), utf8(0xE000), utf8(0xFFFD), utf8(0xFFFF), utf8(0x10000), utf8(0x10FFFF),
        std::string("a\0b", 3)}) {
    EXPECT_TRUE(is_valid_utf8(text)) << testing::PrintToString(text);
    EXPECT_EQ(utf8_lossy(text), text);
  }
}

struct LossyCase {
  const char* what;
  std::string input;
  std::string expected;
};

class Utf8Lossy : public testing::TestWithParam<LossyCase> {};

// Bytes that form a legal start of a character are replaced together: E2 82 gives one mark. E0 80
// is no legal start, because E0 must be followed by A0 to BF, so E0 80 80 gives three.
TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidSubsequenceWithOneReplacementCharacter) {
  const auto& c = GetParam();
  EXPECT_FALSE(is_valid_utf8(c.input)) << c.what;
  EXPECT_EQ(utf8_lossy(c.input), c.expected) << c.what;
  EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.input))) << c.what;
}

// Cases follow the Unicode standard's "U+FFFD substitution of maximal subparts".
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Lossy,
    testing::Values(
        LossyCase{"lone continuation", bytes({'a', 0x80, 'b'}), "a" + kFffd + "b"},
        LossyCase{"two continuations", bytes({0x80, 0xBF}), kFffd + kFffd},
        LossyCase{"C0 and C1 overlong leads", bytes({0xC0, 0xAF, 0xC1, 0x81}), kFffd + kFffd + kFffd + kFffd},
        LossyCase{"F5 to FF leads", bytes({0xF5, 0x80, 0xFF}), kFffd + kFffd + kFffd},
        LossyCase{"truncated 2-byte at end", bytes({'x', 0xC3}), "x" + kFffd},
        LossyCase{"truncated 3-byte is one subpart", bytes({0xE2, 0x82, 'a'}), kFffd + "a"},
        LossyCase{"truncated 4-byte is one subpart", bytes({0xF0, 0x9F, 0x98}), kFffd},
        LossyCase{"overlong 3-byte E0 80", bytes({0xE0, 0x80, 0x80}), kFffd + kFffd + kFffd},
        LossyCase{"surrogate ED A0 80", bytes({0xED, 0xA0, 0x80}), kFffd + kFffd + kFffd},
        LossyCase{"overlong 4-byte F0 80", bytes({0xF0, 0x80, 0x80, 0x80}), kFffd + kFffd + kFffd + kFffd},
        LossyCase{"above U+10FFFF F4 90", bytes({0xF4, 0x90, 0x80, 0x80}), kFffd + kFffd + kFffd + kFffd},
        LossyCase{"valid prefix then new lead", bytes({0xE2, 0x82, 0xE2, 0x82, 0xAC}), kFffd + "\xE2\x82\xAC"},
        // The example of the Unicode standard, table 3-8.
        LossyCase{"table 3-8", bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
                  "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"}),
    [](const testing::TestParamInfo<LossyCase>& info) { return "case" + std::to_string(info.index); });

TEST(Utf8Lossy, RandomBytesAlwaysGiveValidTextAndValidInputIsKept) {
  std::mt19937 rng(99);
  for (int i = 0; i < 5000; ++i) {
    Bytes input(rng() % 32);
    // One byte in four is forced into 80 to FF, which brings more lead and continuation bytes and
    // so more broken sequences.
    for (auto& b : input) b = static_cast<uint8_t>(rng() % 4 == 0 ? 0x80 | (rng() % 0x80) : rng());
    std::string out = utf8_lossy(input);
    EXPECT_TRUE(is_valid_utf8(out));
    if (is_valid_utf8(input)) {
      // The other half of the rule: valid text must come through byte for byte.
      EXPECT_EQ(out, std::string(input.begin(), input.end()));
    }
    (void)trim_unicode(out);
  }
}

TEST(Utf8Prefix, CutsBeforeTheFirstCharacterThatWouldNotFitWhole) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // The limit is in bytes and a character is never split: "a€b" takes 1, 3 and 1 bytes, so a limit
  // of 3 leaves "a" and 4 leaves "a€".
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"aé", 2, "a"},          // é is two bytes
      {"a€b", 3, "a"},         // € is three
      {"a€b", 4, "a€"},
      {"😀x", 3, ""},           // four bytes
      {"x😀", 4, "x"},
      {"ab\xff\xff" "cd", 3, "ab\xff"},  // an invalid byte counts alone
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_prefix(c.text, c.max), c.expected) << c.text << " / " << c.max;
    // The result is a view of the start of the given text, even when empty, so it is valid only as
    // long as that text.
    EXPECT_EQ(utf8_prefix(c.text, c.max).data(), c.text.data());
  }
}

TEST(CutChars, KeepsThatManyCharactersThenAnEllipsisWhenMoreCameAfter) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  };
  // The ellipsis comes on top of the limit: "abcd" cut at 3 is four characters long. It appears
  // only if something was left out, so "ééé" stays whole.
  const std::vector<Case> cases = {
      {"abc", 3, "abc"},
      {"abcd", 3, "abc…"},
      {"", 0, ""},
      {"a", 0, "…"},
      {"ééé", 3, "ééé"},  // six bytes, three characters: whole
      {"éééé", 3, "ééé…"},
      {"a😀b", 2, "a😀…"},
      {"ab\xff\xff" "cd", 3, "ab\xff…"},  // an invalid byte counts as one
  };
  for (const auto& c : cases) EXPECT_EQ(cut_chars(c.text, c.max), c.expected) << c.text << " / " << c.max;
  EXPECT_EQ(cut_chars(std::string(1 << 20, 'x'), 400), std::string(400, 'x') + "…");
}

// Every code point with the White_Space property (Unicode PropList.txt).
const char32_t kWhiteSpace[] = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,   0xA0,   0x1680,
                                0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
                                0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(EscapeControls, ShowsWhatWouldSteerATerminalAndKeepsTheRest) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"hôte « bureau » 日本 🎮", "hôte « bureau » 日本 🎮"},
      {"\x1b[2J\x1b]0;titre\x07", "\\u{1b}[2J\\u{1b}]0;titre\\u{7}"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0fin", 7), "nul\\u{0}fin"},
      {"suppr\x7f", "suppr\\u{7f}"},
      {utf8(0x9B) + "31m" + utf8(0x85), "\\u{9b}31m\\u{85}"},  // C1: CSI and NEL
      {"x" + utf8(0x202E) + "txt.exe" + utf8(0x202C), "x\\u{202e}txt.exe\\u{202c}"},
      {utf8(0x2066) + utf8(0x2069) + utf8(0x202A), "\\u{2066}\\u{2069}\\u{202a}"},
      {"a" + utf8(0x200F) + "b" + utf8(0x200E) + utf8(0x061C), "a\\u{200f}b\\u{200e}\\u{61c}"},  // the marks
      {utf8(0x200D) + utf8(0x2028) + utf8(0xA0), utf8(0x200D) + utf8(0x2028) + utf8(0xA0)},  // no direction
      {bytes({'a', 0x9B, 'b'}), "a" + kFffd + "b"},  // a raw C1 byte is no character
      {bytes({0xC2}), kFffd},
      {"\\u{1b} déjà écrit", "\\u{1b} déjà écrit"},
      {"", ""},
  };
  for (const auto& [text, shown] : rows) {
    EXPECT_EQ(escape_controls(text), shown) << text;
    EXPECT_TRUE(is_valid_utf8(escape_controls(text))) << text;
  }
}

TEST(ConsoleLine, IsWrittenEscapedWithOneLineBreakAndFlushed) {
  // The file has no name and is removed when closed.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  print_line(file, "session acceptée par \x1b[31mrouge\x1b[0m\n(faux)");
  print_line(file, "");
  // Flushed: the descriptor already holds both lines.
  std::string written(200, '\0');
  // pread asks the descriptor and bypasses the FILE buffer, so the lines are seen only if
  // print_line flushed them. It doesn't move the file position either.
  const ssize_t n = ::pread(fileno(file), written.data(), written.size(), 0);
  ASSERT_GE(n, 0);
  written.resize(static_cast<size_t>(n));
  // The break inside the message is shown as \n, so the faked second line stays on the first. Of
  // the two real breaks at the end, one closes the message and one is the empty line.
  EXPECT_EQ(written, "session acceptée par \\u{1b}[31mrouge\\u{1b}[0m\\n(faux)\n\n");
  std::fclose(file);
}

// What came from outside costs the console a bounded line: cut first, by
// characters, then escaped, so a control past the cut is never shown.
TEST(ConsoleLine, IsCutPastTheLongestLineThenEscaped) {
  const std::string e_acute = "\xC3\xA9";
  const size_t n = kLongestLine;
  struct Case {
    const char* what;
    std::string text;
    std::string expected;
  };
  std::string accents;
  // One character past the limit, which makes 2 * (n + 1) bytes; a cut by bytes would keep only
  // half.
  for (size_t i = 0; i < n + 1; ++i) accents += e_acute;
  std::string accents_cut;
  for (size_t i = 0; i < n; ++i) accents_cut += e_acute;
  const std::vector<Case> cases = {
      {"a line of the longest length stays whole", std::string(n, 'x'), std::string(n, 'x')},
      {"one character more is cut", std::string(n + 1, 'x'), std::string(n, 'x') + "…"},
      {"characters, not bytes", accents, accents_cut + "…"},
      {"a control past the cut is gone", std::string(n, 'x') + "\x1b[2J", std::string(n, 'x') + "…"},
      {"a control before the cut is escaped", "\x1b" + std::string(n, 'x'),
       "\\u{1b}" + std::string(n - 1, 'x') + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(console_line(c.text), c.expected) << c.what;
}

TEST(ConsoleLine, AMegabyteNameIsPrintedAsTheStartOfItsLine) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  const std::string line = "Connecté en tant que " + std::string(1 << 20, 'n') + ".";
  print_line(file, line);
  // Larger than the whole uncut line, so a missing cut would be seen in full.
  std::string written(2 << 20, '\0');
  const ssize_t got = ::pread(fileno(file), written.data(), written.size(), 0);
  ASSERT_GE(got, 0);
  written.resize(static_cast<size_t>(got));
  EXPECT_EQ(written, cut_chars(line, kLongestLine) + "\n");
  // Nearly all characters here take one byte, so the byte count stays close to the limit.
  EXPECT_LT(written.size(), 2 * kLongestLine);
  std::fclose(file);
}

TEST(TrimUnicode, RemovesEveryWhiteSpaceCharacterOnBothSides) {
  for (char32_t c : kWhiteSpace) {
    EXPECT_TRUE(is_unicode_space(c)) << std::hex << uint32_t(c);
    std::string s = utf8(c);
    // Spaces go from the ends only: the one between "clé" and "x" stays, and both at the end are
    // removed.
    EXPECT_EQ(trim_unicode(s + "clé" + s + "x" + s + s), "clé" + s + "x") << std::hex << uint32_t(c);
  }
}

TEST(TrimUnicode, KeepsLookAlikesThatAreNotWhiteSpace) {
  // Zero-width space, zero-width joiner, word joiner, BOM, Mongolian vowel separator, NUL.
  for (char32_t c : {char32_t(0x200B), char32_t(0x200D), char32_t(0x2060), char32_t(0xFEFF), char32_t(0x180E),
                     char32_t(0x00), char32_t(0x1F), char32_t(0x2030)}) {
    EXPECT_FALSE(is_unicode_space(c)) << std::hex << uint32_t(c);
    std::string s = utf8(c);
    // The plain blanks outside are removed, and trimming stops at the look-alike.
    EXPECT_EQ(trim_unicode(" " + s + "k" + s + " "), s + "k" + s) << std::hex << uint32_t(c);
  }
}

TEST(TrimUnicode, AllSpaceOrEmptyGivesEmpty) {
  // The spaces take one, two or three bytes in UTF-8, so trimming has to step by character from
  // both ends.
  std::string all;
  for (char32_t c : kWhiteSpace) all += utf8(c);
  EXPECT_EQ(trim_unicode(all), "");
  EXPECT_EQ(trim_unicode(""), "");
  EXPECT_EQ(trim_unicode("a"), "a");
}

TEST(TrimUnicode, ReturnsAViewIntoTheOriginalText) {
  std::string text = "\u3000 key \n";
  std::string_view trimmed = trim_unicode(text);
  EXPECT_EQ(trimmed, "key");
  // U+3000 takes three bytes and the blank one, hence 4. The result points into text and must not
  // outlive it.
  EXPECT_EQ(trimmed.data(), text.data() + 4);
}

TEST(Fixed, WritesItsDecimalsWithTheMarkItIsGiven) {
  struct Case {
    double value;
    int places;
    DecimalMark mark;
    const char* text;
  };
  // The number of places is fixed: 2.04 with one place keeps its zero as "2,0", and 59.9 with none
  // rounds to "60" without a mark.
  for (const Case& c : {Case{12.5, 1, DecimalMark::Comma, "12,5"}, Case{2.04, 1, DecimalMark::Comma, "2,0"},
                        Case{7.15, 2, DecimalMark::Comma, "7,15"}, Case{59.9, 0, DecimalMark::Comma, "60"},
                        Case{-0.25, 2, DecimalMark::Comma, "-0,25"}, Case{0.016, 3, DecimalMark::Point, "0.016"},
                        Case{1234.5, 1, DecimalMark::Point, "1234.5"}}) {
    EXPECT_EQ(fixed(c.value, c.places, c.mark), c.text) << c.value;
  }
  // The same rounding with the comma already chosen: 78.26 becomes "78,3".
  EXPECT_EQ(french_decimal(78.26, 1), "78,3");
}

TEST(UnitsHeld, JoinAFigureToTheUnitAfterItAndNothingElse) {
  const std::string nbsp(kNoBreakSpace);
  struct Case {
    std::string text;
    std::string held;
  };
  // Only the blank between a figure and a whole unit becomes a no-break space, so a line cannot
  // wrap there. In "max 8,1)" no unit follows, and the other blanks stay as they are.
  for (const Case& c : {
           Case{"présentation 4,2 ms (max 8,1)", "présentation 4,2" + nbsp + "ms (max 8,1)"},
           Case{"écran 60 Hz (max 144) · écart p95 0,3 ms", "écran 60" + nbsp + "Hz (max 144) · écart p95 0,3" + nbsp + "ms"},
           Case{"durée 12 ms", "durée 12" + nbsp + "ms"},
           // A count before a word that only starts like a unit, a unit
           // with no figure before it.
           Case{"3 sans image neuve, 2 secondes", "3 sans image neuve, 2 secondes"},
           Case{"en ms · Hz", "en ms · Hz"},
           Case{"", ""},
       }) {
    EXPECT_EQ(units_held(c.text), c.held) << c.text;
  }
}

}  // namespace
}  // namespace varnel::core
