/*
 * Percent-encodes values for URLs and reads query strings back into decoded pairs; query_params()
 * runs each key and value through dec(). The two directions differ on spaces, enc() writing "%20"
 * and dec() also taking "+", yet UTF-8 text survives the round trip because enc() turns a real "+"
 * into "%2B".
 */
#include "server/sso/sso.h"

#include "core/text.h"

namespace varnel::sso {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string enc(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::optional<std::string> dec(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Needs the "%" and two more characters: "%4" at the end leaves 2 and fails.
      if (text.size() - i < 3) return std::nullopt;
      const int hi = hex_value(text[i + 1]);
      const int lo = hex_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  // Checked on the whole result, as one character may span several escapes: "%C3%A9" is a single
  // "é".
  if (!core::is_valid_utf8(out)) return std::nullopt;
  return out;
}

std::vector<std::pair<std::string, std::string>> query_params(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop; start equal to size still yields a
  // valid empty piece.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    auto key = dec(piece.substr(0, eq));
    auto value = dec(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

}  // namespace varnel::sso
