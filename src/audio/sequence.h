// Audio sequence numbers are u32 and wrap; two of them are ordered by their
// wrapping difference read as a signed 32-bit number.
#pragma once

#include <cstdint>

namespace varnel::audio {

// a - b, wrapped to 32 bits and read as signed: negative when a comes before b.
constexpr int32_t seq_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Whether a comes strictly before b.
constexpr bool seq_before(uint32_t a, uint32_t b) { return seq_diff(a, b) < 0; }

}  // namespace varnel::audio
