// UTF-8 checks and Unicode white-space trimming for text that comes from
// the network, files or the user, and the writing of numbers with decimals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"

namespace varnel::core {

bool is_valid_utf8(std::string_view text);
inline bool is_valid_utf8(ByteView bytes) {
  return is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

// Decodes UTF-8, replacing each maximal invalid subsequence with U+FFFD
// (the substitution practice of the Unicode standard, chapter 3).
std::string utf8_lossy(ByteView bytes);
inline std::string utf8_lossy(std::string_view text) {
  return utf8_lossy(ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// The text itself when it is valid UTF-8, else its utf8_lossy form.
std::string valid_utf8(std::string text);

// The text as a terminal may show it: valid UTF-8 (as utf8_lossy makes
// it), with the characters that steer a terminal or the reading order
// shown escaped rather than obeyed: the C0 controls and DEL (line feed,
// carriage return and tab as \n, \r, \t, the others as \u{1b}), the C1
// controls (U+0080 to U+009F), the direction marks (U+061C, U+200E, U+200F)
// and the bidirectional embeddings, overrides and isolates (U+202A to
// U+202E, U+2066 to U+2069), each as \u{hex}.
std::string escape_controls(std::string_view text);

// The longest start of `text` of at most `max_bytes` bytes that does not cut
// a UTF-8 character in two.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

// The first `max_chars` characters of `text` (an invalid byte counts as
// one), followed by "…" when more came after them: what a view lays out of
// a text from outside, whatever its length.
std::string cut_chars(std::string_view text, size_t max_chars);

// Whether a code point has the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode white space; the text must be valid UTF-8.
std::string_view trim_unicode(std::string_view text);

// How a number's decimals are marked: with a point where programs read
// the text (the console's "@ui" lines, logs, what the host keeps), with a
// comma where a French reader does.
enum class DecimalMark : uint8_t { Point, Comma };

// `value` with `places` decimals (rounded as the formatting library
// rounds), its decimals marked as given.
[[nodiscard]] std::string fixed(double value, int places, DecimalMark mark);

// `value` with `places` decimals as French writes it to a reader: "12,5".
// Every figure with decimals that a view shows is written here.
[[nodiscard]] inline std::string french_decimal(double value, int places) {
  return fixed(value, places, DecimalMark::Comma);
}

// French joins a figure to the unit after it with a no-break space, so that
// no line of a wrapped text ends on the figure and the next begins with its
// unit. The texts of the views carry it where they are written.
inline constexpr std::string_view kNoBreakSpace = "\u00A0";

// `text` with each blank between a figure and a unit after it ("4,2 ms",
// "60 Hz") made a no-break space: for a line composed for the console that
// a view shows as well.
[[nodiscard]] std::string units_held(std::string_view text);

}  // namespace varnel::core
