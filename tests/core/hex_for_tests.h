// Hex text to bytes and back, for writing known answers in tests.
#pragma once

#include <string>
#include <string_view>

#include "core/bytes.h"

namespace varnel::core::testing_hex {

// Digits are taken in pairs, so "0aFF" gives 0x0A then 0xFF. The text must hold hex digits only,
// without spaces or prefix; an odd last digit is left out.
inline Bytes from_hex(std::string_view hex) {
  auto nibble = [](char c) -> uint8_t {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
    return static_cast<uint8_t>(c - 'A' + 10);
  };
  Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// Two lower-case digits a byte, high half first: 0x0A gives "0a".
inline std::string to_hex(ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

}  // namespace varnel::core::testing_hex
