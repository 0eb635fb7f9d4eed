/*
 * Cuts text into lines with the toolkit's own font measures. Both functions walk the text
 * paragraph by paragraph, split at line ends, and keep no state between calls. One puts line ends
 * in place of blanks so that words stay whole; the other asks the toolkit where it would wrap and
 * returns those pieces.
 */
#include "overlay/text_lines.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>

namespace varnel::overlay {
namespace {

float width_of(const ImFont& font, float size, std::string_view text) {
  // An empty view may carry a null pointer, which the toolkit would read as "no end given".
  if (text.empty()) return 0;
  return font.CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

}  // namespace

std::string broken_at_blanks(const ImFont& font, float size, std::string_view text, float wrap_width) {
  if (wrap_width <= 0) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view paragraph = text.substr(start, end - start);
    // The line being filled, from `line` in the paragraph; a word joins it
    // with the blanks before it, or starts the next line in their place.
    size_t line = 0;
    size_t at = 0;
    while (at < paragraph.size()) {
      const size_t word = paragraph.find_first_not_of(' ', at);
      // Only blanks are left; they stay with the last line, appended below.
      if (word == std::string_view::npos) break;
      const size_t word_end = std::min(paragraph.find(' ', word), paragraph.size());
      // The first word of a line is never moved, however wide. With "aa bb" too wide, "aa" is
      // written, the blank dropped, and "bb" starts the next line.
      if (at > line && width_of(font, size, paragraph.substr(line, word_end - line)) > wrap_width) {
        out += paragraph.substr(line, at - line);
        out += '\n';
        line = word;
      }
      at = word_end;
    }
    out += paragraph.substr(line);
    // The last paragraph gets no line end of its own; a text ending in one goes round once more
    // with an empty paragraph.
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

std::vector<std::string> drawn_lines(const ImFont& font, float size, std::string_view text, float wrap_width) {
  const float scale = size / font.FontSize;
  const float width = wrap_width > 0 ? wrap_width : FLT_MAX;
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const char* s = text.data() + start;
    const char* paragraph_end = text.data() + end;
    do {
      const char* cut = font.CalcWordWrapPositionA(scale, s, paragraph_end, width);
      // When not even one character fits, a byte is taken all the same, or the loop would never
      // end. The next line then completes a UTF-8 character cut after its first byte, such as the
      // two-byte "é".
      if (cut <= s) cut = std::min(s + 1, paragraph_end);
      while (cut < paragraph_end && (static_cast<unsigned char>(*cut) & 0xC0) == 0x80) ++cut;
      lines.emplace_back(s, cut);
      s = cut;
      while (s < paragraph_end && (*s == ' ' || *s == '\t')) ++s;
    } while (s < paragraph_end);
    // Past the text's size after the last paragraph, which ends the loop. An empty text has by
    // then given one empty line.
    start = end + 1;
  }
  return lines;
}

}  // namespace varnel::overlay
