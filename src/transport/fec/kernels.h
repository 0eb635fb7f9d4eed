// The loops over shard data that the transforms are made of, in a portable
// form and in SSSE3 and AVX2 forms chosen at run time. All of them work on
// whole 64-byte blocks of 32 elements (low bytes first, then high bytes) and
// give the same bytes whichever form runs.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::transport::fec {

enum class Isa : uint8_t { kPortable, kSsse3, kAvx2 };

// The instruction set the kernels use now: the best the processor has unless
// limited by use_isa().
Isa current_isa();
// Limits the kernels to `wanted` (or less, if the processor lacks it) for the
// whole process and returns what is in effect; tests use it to compare the
// portable path with the vector ones.
Isa use_isa(Isa wanted);

namespace detail {

inline constexpr size_t kBlockBytes = 64;
inline constexpr size_t kBlockElements = 32;

// Multiplication by a constant c != 0 as nibble tables: for an element whose
// nibbles are n0..n3 (low to high), the product is the XOR over q of
// lo[q][n_q] | hi[q][n_q] << 8.
struct alignas(64) MulTable {
  uint8_t lo[4][16];
  uint8_t hi[4][16];
  uint16_t log;  // log of c, for the portable kernels
};

MulTable make_mul_table(uint16_t c);

// Table of an FFT skew factor; nullptr for zero (a butterfly without the
// multiplication). Small factors, which are all a code of up to 256 points
// uses, come from a table built once; others are built into `spare`.
const MulTable* skew_table(uint16_t element, MulTable& spare);

struct Kernels {
  // dst ^= src
  void (*add)(uint8_t* dst, const uint8_t* src, size_t blocks);
  // dst = src * c (dst may be src)
  void (*mul)(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c);
  // dst ^= src * c
  void (*mul_add)(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c);
  // FFT butterfly: a ^= b * c; b ^= a
  void (*fft)(uint8_t* a, uint8_t* b, size_t blocks, const MulTable& c);
  // Inverse FFT butterfly: b ^= a; a ^= b * c
  void (*ifft)(uint8_t* a, uint8_t* b, size_t blocks, const MulTable& c);
};

const Kernels& kernels();

// The vector kernels, null where the processor (or the build target) lacks
// the instructions.
const Kernels* ssse3_kernels();
const Kernels* avx2_kernels();

}  // namespace detail
}  // namespace varnel::transport::fec
