// Arithmetic of GF(2^16) as the parity code needs it. Elements are written in
// a Cantor basis (v0 = 1, v_i^2 + v_i = v_{i-1}): in that basis the subspace
// polynomials of the additive FFT map an element to its bits shifted right and
// all have derivative one, which is what keeps the transforms and the formal
// derivative free of extra constants.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace varnel::transport::fec::gf16 {

inline constexpr uint32_t kOrder = 65536;
// Order of the multiplicative group; also the value log() gives for zero.
inline constexpr uint16_t kModulus = 65535;

struct Tables {
  std::array<uint16_t, kOrder> log;  // log[0] = kModulus
  std::array<uint16_t, kOrder> exp;  // exp[kModulus] = exp[0] = 1
};

// Built on first use, safe to call from any thread.
const Tables& tables();

inline uint16_t log(uint16_t a) { return tables().log[a]; }
inline uint16_t exp(uint32_t e) { return tables().exp[e % kModulus]; }

// (a + b) mod 65535 for residues in [0, 65535]; the result is in [0, 65535]
// too (65535 stands for zero), which exp() and the tables accept as is.
inline uint16_t add_mod(uint32_t a, uint32_t b) {
  uint32_t s = a + b;
  return static_cast<uint16_t>(s + (s >> 16));
}
// (a - b) mod 65535, same range convention as add_mod.
inline uint16_t sub_mod(uint32_t a, uint32_t b) {
  uint32_t d = a - b;
  return static_cast<uint16_t>(d + (d >> 16));
}
// a * b mod 65535 for residues in [0, 65535].
inline uint16_t mul_mod(uint32_t a, uint32_t b) {
  uint32_t p = a * b;
  p = (p & 0xFFFF) + (p >> 16);
  p = (p & 0xFFFF) + (p >> 16);
  return static_cast<uint16_t>(p);
}
// Reduces a residue to [0, 65534].
inline uint16_t canonical(uint16_t r) { return r == kModulus ? 0 : r; }

uint16_t mul(uint16_t a, uint16_t b);

// The element a butterfly group of the FFT multiplies by: the group at
// `offset` (a multiple of 2 * dist, the shift of the transform included)
// joining halves `dist` apart uses the subspace polynomial of its level at
// the group's first point, which in the Cantor basis is `offset / dist`.
inline uint16_t skew(size_t offset, size_t dist) { return static_cast<uint16_t>(offset / dist); }

// Walsh-Hadamard transform of log-domain values, modulo 65535, in place;
// values.size() is a power of two. Applied twice to n values it multiplies
// them by n; since 2^16 = 1 mod 65535 the 65536-point transform is its own
// inverse. Results are in [0, 65535].
void fwht(std::span<uint16_t> values);

}  // namespace varnel::transport::fec::gf16
