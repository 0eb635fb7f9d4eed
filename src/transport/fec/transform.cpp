#include "transport/fec/transform.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>
#include <vector>

#include "transport/fec/gf16.h"

namespace varnel::transport::fec::detail {
namespace {

bool any_set(std::span<const uint8_t> flags, size_t first, size_t count) {
  if (flags.empty()) return true;
  const uint8_t* p = flags.data() + first;
  return std::any_of(p, p + count, [](uint8_t f) { return f != 0; });
}

// Depth first, so that once a sub-transform fits in the cache all its levels
// run there.
void ifft_range(const Kernels& k, Points w, size_t first, size_t n, size_t beta, std::span<uint8_t> zero) {
  if (n == 1) return;
  const size_t half = n / 2;
  ifft_range(k, w, first, half, beta, zero);
  ifft_range(k, w, first + half, half, beta, zero);
  MulTable spare;
  const MulTable* c = skew_table(gf16::skew(beta + first, half), spare);
  const size_t bytes = w.blocks * kBlockBytes;
  for (size_t i = first; i < first + half; ++i) {
    uint8_t* a = w.at[i];
    uint8_t* b = w.at[i + half];
    const bool a_zero = !zero.empty() && zero[i];
    const bool b_zero = !zero.empty() && zero[i + half];
    if (a_zero && b_zero) continue;
    if (a_zero) {
      // b stays; a becomes b * c.
      if (c) {
        k.mul(a, b, w.blocks, *c);
        zero[i] = 0;
      }
    } else if (b_zero) {
      // b becomes a; a becomes a + a * c.
      std::memcpy(b, a, bytes);
      zero[i + half] = 0;
      if (c) k.mul_add(a, b, w.blocks, *c);
    } else if (c) {
      k.ifft(a, b, w.blocks, *c);
    } else {
      k.add(b, a, w.blocks);
    }
  }
}

void fft_range(const Kernels& k, Points w, size_t first, size_t n, size_t beta, std::span<const uint8_t> wanted) {
  if (n == 1) return;
  const size_t half = n / 2;
  const bool want_low = any_set(wanted, first, half);
  const bool want_high = any_set(wanted, first + half, half);
  if (!want_low && !want_high) return;
  MulTable spare;
  const MulTable* c = skew_table(gf16::skew(beta + first, half), spare);
  for (size_t i = first; i < first + half; ++i) {
    uint8_t* a = w.at[i];
    uint8_t* b = w.at[i + half];
    if (want_high) {
      if (c) {
        k.fft(a, b, w.blocks, *c);
      } else {
        k.add(b, a, w.blocks);
      }
    } else if (c) {
      k.mul_add(a, b, w.blocks, *c);
    }
  }
  if (want_low) fft_range(k, w, first, half, beta, wanted);
  if (want_high) fft_range(k, w, first + half, half, beta, wanted);
}

// The transform of the log table over the first 2^levels points (log 0
// counted as 0), divided by 2^levels: two n-point transforms scale by n, and
// dividing by 2^levels modulo 2^16 - 1 is multiplying by 2^(16 - levels), a
// 16-bit rotation. Built once per size.
std::span<const uint16_t> scaled_log_walsh(unsigned levels) {
  static std::array<std::once_flag, 17> once;
  static std::array<std::vector<uint16_t>, 17> tables;
  std::call_once(once[levels], [levels] {
    const size_t n = size_t{1} << levels;
    std::vector<uint16_t>& t = tables[levels];
    t.resize(n);
    for (size_t x = 0; x < n; ++x) t[x] = x == 0 ? 0 : gf16::log(static_cast<uint16_t>(x));
    gf16::fwht(t);
    const unsigned shift = (16 - levels) % 16;
    for (auto& v : t) v = static_cast<uint16_t>((v << shift) | (v >> ((16 - shift) % 16)));
  });
  return tables[levels];
}

}  // namespace

void ifft(const Kernels& k, Points w, size_t n, size_t beta, std::span<uint8_t> zero) {
  ifft_range(k, w, 0, n, beta, zero);
}

void fft(const Kernels& k, Points w, size_t n, size_t beta, std::span<const uint8_t> wanted) {
  fft_range(k, w, 0, n, beta, wanted);
}

void add_formal_derivative(const Kernels& k, Points w, size_t n) {
  // The basis polynomial X_i is the product of the subspace polynomials whose
  // bits i has, each of derivative one, so X_i' is the sum of X_(i - 2^j) over
  // the bits j of i: coefficient t of the derivative is the sum of the
  // coefficients t + 2^j over the bits j that t lacks. Every term comes from a
  // higher index, so walking t upwards works in place.
  for (size_t t = 0; t < n; ++t) {
    for (size_t bit = 1; t + bit < n; bit <<= 1) {
      if ((t & bit) == 0) k.add(w.at[t], w.at[t + bit], w.blocks);
    }
  }
}

void erasure_locator_logs(std::span<const uint8_t> erased, std::span<uint16_t> out, std::span<uint16_t> scratch,
                          LocatorMethod method) {
  const size_t n = erased.size();
  const gf16::Tables& t = gf16::tables();
  // log(0) counts as 0: at an erased point its own factor is left out.
  auto log_or_zero = [&t](size_t x) -> uint32_t { return x == 0 ? 0 : t.log[x]; };
  const size_t count = static_cast<size_t>(std::count_if(erased.begin(), erased.end(), [](uint8_t f) { return f; }));
  const unsigned levels = static_cast<unsigned>(std::countr_zero(n));
  if (method == LocatorMethod::kAuto) {
    // The direct sums cost n per erasure, the two transforms n log n.
    method = count <= levels + 1 ? LocatorMethod::kDirect : LocatorMethod::kTransform;
  }
  if (method == LocatorMethod::kDirect) {
    std::fill(out.begin(), out.begin() + static_cast<ptrdiff_t>(n), 0);
    for (size_t e = 0; e < n; ++e) {
      if (!erased[e]) continue;
      for (size_t x = 0; x < n; ++x) out[x] = gf16::canonical(gf16::add_mod(out[x], log_or_zero(x ^ e)));
    }
    return;
  }
  std::span<uint16_t> indicator = scratch.first(n);
  for (size_t x = 0; x < n; ++x) indicator[x] = erased[x] ? 1 : 0;
  gf16::fwht(indicator);
  const std::span<const uint16_t> logs = scaled_log_walsh(levels);
  for (size_t x = 0; x < n; ++x) out[x] = gf16::mul_mod(indicator[x], logs[x]);
  gf16::fwht(out.first(n));
  for (size_t x = 0; x < n; ++x) out[x] = gf16::canonical(out[x]);
}

}  // namespace varnel::transport::fec::detail
