// Hex byte strings for the codec tests, so a failure shows the bytes.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bytes.h"

namespace varnel::codec {

// "00 00 01 65" -> bytes; spaces are ignored.
inline core::Bytes hex(std::string_view text) {
  core::Bytes out;
  std::string digits;
  for (char c : text)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string to_hex(core::ByteView bytes) { return fmt::format("{:02X}", fmt::join(bytes, " ")); }

}  // namespace varnel::codec
