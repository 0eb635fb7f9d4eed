// Order of u32 counters that wrap (video frame ids, reliable sequence
// numbers): two values are ordered by their wrapping difference read as a
// signed 32-bit number, so 0 comes right after 4,294,967,295. Call sites use
// these names instead of raw subtraction, which is easy to get subtly wrong.
#pragma once

#include <cstdint>

namespace varnel::core {

// a - b read as a signed number: positive when a is ahead of b by less than
// 2^31 steps. Exactly 2^31 apart gives INT32_MIN, so neither is ahead.
[[nodiscard]] constexpr int32_t wrap_diff(uint32_t a, uint32_t b) { return static_cast<int32_t>(a - b); }

// Whether a comes after b (by 1 to 2^31 - 1 steps).
[[nodiscard]] constexpr bool ahead_of(uint32_t a, uint32_t b) { return wrap_diff(a, b) > 0; }

// How many steps forward lead from b to a, counting round the wrap.
[[nodiscard]] constexpr uint32_t forward_diff(uint32_t a, uint32_t b) { return a - b; }

}  // namespace varnel::core
