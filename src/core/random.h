// Bytes from the system's cryptographically secure random source, for keys,
// nonces, transaction ids and connection ids. A failure of the source is an
// error value: no caller may fall back to a weaker generator.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"

namespace varnel::core {

// Fills `out` completely or fails.
[[nodiscard]] Status fill_random(std::span<uint8_t> out);

[[nodiscard]] Result<Bytes> random_bytes(size_t n);

template <size_t N>
[[nodiscard]] Result<std::array<uint8_t, N>> random_array() {
  std::array<uint8_t, N> out;
  if (auto st = fill_random(out); !st) return std::unexpected(std::move(st.error()));
  return out;
}

// A uniformly random 64-bit value.
[[nodiscard]] Result<uint64_t> random_u64();

}  // namespace varnel::core
