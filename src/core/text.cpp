/*
 * Validates, repairs, escapes, cuts and trims UTF-8 text, and formats figures for display. The
 * UTF-8 functions walk the bytes with sequence_length, which gives either the length of a
 * well-formed character or how many bad bytes to step over, so their loops always advance.
 * decode_at is used only on sequences already found well formed. Functions returning a string_view
 * point into the caller's text, which must outlive the result.
 */
#include "core/text.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace varnel::core {

namespace {

// Length of the well-formed sequence at p (Unicode table 3-7), or 0 when the
// bytes there start an ill-formed one; `bad` then gets the length of the
// maximal prefix of a well-formed sequence, at least 1.
size_t sequence_length(const uint8_t* p, size_t n, size_t& bad) {
  // Read without a check, so n must be at least 1; callers test their index against the end first.
  uint8_t b0 = p[0];
  bad = 1;
  if (b0 < 0x80) return 1;
  size_t need;
  // Bounds for the second byte only. The narrower ones below refuse overlong forms (E0, F0),
  // surrogates (ED) and values above U+10FFFF (F4).
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1, or F5 and above: no sequence starts with these, so `bad`
    // stays 1.
    return 0;
  }
  for (size_t i = 1; i < need; ++i) {
    if (i >= n) return 0;
    uint8_t b = p[i];
    uint8_t l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
    if (b < l || b > h) return 0;
    // Bytes accepted so far form one bad unit: E2 82 41 gives 2, so the 41 is read afresh as "A".
    bad = i + 1;
  }
  return need;
}

// Joins the payload bits of a sequence whose length came from sequence_length; E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC.
char32_t decode_at(const uint8_t* p, size_t len) {
  switch (len) {
    case 1: return p[0];
    case 2: return ((p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3: return ((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    default: return ((p[0] & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) | (p[3] & 0x3F);
  }
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
  auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size(), i = 0, bad;
  while (i < n) {
    size_t len = sequence_length(p + i, n - i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::string utf8_lossy(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  const uint8_t* p = bytes.data();
  size_t n = bytes.size(), i = 0, bad;
  while (i < n) {
    size_t len = sequence_length(p + i, n - i, bad);
    if (len == 0) {
      // U+FFFD in UTF-8, one for each bad unit rather than each bad byte.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      out.append(reinterpret_cast<const char*>(p + i), len);
      i += len;
    }
  }
  return out;
}

std::string valid_utf8(std::string text) {
  if (is_valid_utf8(text)) return text;
  return utf8_lossy(std::string_view(text));
}

std::string escape_controls(std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c >= 0x20 && c < 0x7F;
  });
  // Printable ASCII needs neither repair nor decoding.
  if (plain) return std::string(text);
  // Repairing first ensures that `len` is never 0 below; a zero would stall the loop and mislead
  // decode_at.
  const std::string valid = valid_utf8(std::string(text));
  auto* p = reinterpret_cast<const uint8_t*>(valid.data());
  const size_t n = valid.size();
  std::string out;
  out.reserve(n + 8);
  size_t i = 0, bad;
  while (i < n) {
    const size_t len = sequence_length(p + i, n - i, bad);
    const char32_t c = decode_at(p + i, len);
    // Covers the C0 and C1 controls and DEL, which a terminal may obey, and the bidirectional
    // controls, which can reorder the text shown.
    const bool steers = c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E ||
                        c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
    if (!steers) {
      out.append(valid, i, len);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      out += "\\u{";
      char digits[8];
      int k = 0;
      for (char32_t v = c; v != 0 || k == 0; v >>= 4) digits[k++] = "0123456789abcdef"[v & 0xF];
      while (k > 0) out += digits[--k];
      out += '}';
    }
    i += len;
  }
  return out;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t end = 0, bad;
  while (end < text.size()) {
    const size_t len = sequence_length(p + end, text.size() - end, bad);
    const size_t step = len ? len : bad;
    // Stops before a character that would not fit whole: "é€" is 2 + 3 bytes, so a limit of 4
    // keeps only the "é".
    if (end + step > max_bytes) break;
    end += step;
  }
  return text.substr(0, end);
}

std::string cut_chars(std::string_view text, size_t max_chars) {
  // Never more characters than bytes: a short text is taken whole unread.
  if (text.size() <= max_chars) return std::string(text);
  auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t end = 0, bad;
  for (size_t chars = 0; chars < max_chars && end < text.size(); ++chars) {
    const size_t len = sequence_length(p + end, text.size() - end, bad);
    end += len ? len : bad;
  }
  // More bytes than max_chars need not mean more characters: "éé" has 4 bytes and fits a limit of
  // 2, so it gets no ellipsis.
  if (end == text.size()) return std::string(text);
  std::string out(text.substr(0, end));
  // The ellipsis comes on top of the limit, so a cut text has max_chars + 1 characters.
  out += "…";
  return out;
}

// No-break spaces (U+00A0, U+202F) count as space; the zero-width space U+200B does not.
bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_unicode(std::string_view text) {
  auto* p = reinterpret_cast<const uint8_t*>(text.data());
  size_t n = text.size(), start = 0, bad;
  while (start < n) {
    size_t len = sequence_length(p + start, n - start, bad);
    if (len == 0 || !is_unicode_space(decode_at(p + start, len))) break;
    start += len;
  }
  // UTF-8 is walked forwards only: `end` moves past each character that is not a space, so inner
  // spaces are kept and trailing ones fall outside. For "a b  " it stops at 3.
  size_t end = start, i = start;
  while (i < n) {
    size_t len = sequence_length(p + i, n - i, bad);
    if (len == 0) {
      // Ill-formed bytes count as content and are not trimmed.
      i += bad;
      end = i;
      continue;
    }
    if (!is_unicode_space(decode_at(p + i, len))) end = i + len;
    i += len;
  }
  return text.substr(start, end - start);
}

std::string fixed(double value, int places, DecimalMark mark) {
  // A negative precision would make fmt throw, hence the floor of 0.
  std::string out = fmt::format("{:.{}f}", value, std::max(places, 0));
  if (mark == DecimalMark::Comma) std::ranges::replace(out, '.', ',');
  return out;
}

std::string units_held(std::string_view text) {
  static constexpr std::string_view kUnits[] = {"ms", "s", "min", "h", "Hz", "img/s", "Mbit/s", "kbit/s", "Mo", "Go", "%"};
  auto unit_at = [&](size_t at) {
    const std::string_view rest = text.substr(at);
    for (std::string_view unit : kUnits) {
      if (!rest.starts_with(unit)) continue;
      // The unit must end the text or be followed by one of these marks, so "5 min" matches but "5
      // minutes" does not.
      if (rest.size() == unit.size() || std::string_view(" ),.;:").find(rest[unit.size()]) != std::string_view::npos)
        return true;
    }
    return false;
  };
  std::string out;
  out.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size(); ++i) {
    const bool after_figure = i > 0 && text[i - 1] >= '0' && text[i - 1] <= '9';
    // For a space at the very end, i + 1 equals the size; substr then gives an empty rest, which
    // matches no unit.
    if (text[i] == ' ' && after_figure && unit_at(i + 1)) {
      out += kNoBreakSpace;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace varnel::core
