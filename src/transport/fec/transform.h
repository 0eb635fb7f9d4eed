// The additive FFT of Lin, Chung and Han over shard buffers, its inverse, the
// formal derivative in the same polynomial basis, and the erasure locator.
// A transform of n points (a power of two) at shift beta (a multiple of n)
// maps the n coefficients of a polynomial in the novel basis to its values at
// the elements beta, beta + 1, ..., beta + n - 1 (Cantor-basis bit patterns).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/fec/kernels.h"

namespace varnel::transport::fec::detail {

// The buffers of a transform's points, each `blocks` 64-byte blocks long.
struct Points {
  uint8_t* const* at;
  size_t blocks;
};

// Values to coefficients, in place. A set flag in `zero` (one per point, may
// be empty) says that point's value is zero and its buffer need not hold it;
// on return a flag still set means that coefficient is zero.
void ifft(const Kernels& k, Points w, size_t n, size_t beta, std::span<uint8_t> zero);

// Coefficients to values, in place. Only the outputs flagged in `wanted` (one
// flag per point; empty means all) are computed; the other buffers are left
// with intermediate values.
void fft(const Kernels& k, Points w, size_t n, size_t beta, std::span<const uint8_t> wanted);

// Adds to a polynomial's n coefficients those of its formal derivative. The
// decoder evaluates the result only where the polynomial itself is zero, so
// the sum serves as the derivative there, and it is computed in place with
// one XOR per term and no copies.
void add_formal_derivative(const Kernels& k, Points w, size_t n);

enum class LocatorMethod : uint8_t { kAuto, kDirect, kTransform };

// For each of the n points x (n = erased.size(), a power of two), the log of
// the product of (x + e) over the erased points e != x, mod 65535 in
// [0, 65534]: the erasure locator at the kept points and its derivative at the
// erased ones. The transform method computes the sums as a dyadic convolution
// with the log table through the Walsh-Hadamard transform, in n log n steps
// whatever the number of erasures; `scratch` holds n values.
void erasure_locator_logs(std::span<const uint8_t> erased, std::span<uint16_t> out, std::span<uint16_t> scratch,
                          LocatorMethod method = LocatorMethod::kAuto);

}  // namespace varnel::transport::fec::detail
