// Hex byte strings for the codec tests, so a failure shows the bytes.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/bytes.h"
#include "support/hex.h"

namespace varnel::codec {

// "00 00 01 65" -> bytes; spaces are ignored.
using test_support::hex;
inline std::string to_hex(core::ByteView bytes) { return test_support::to_spaced_hex(bytes); }

}  // namespace varnel::codec
