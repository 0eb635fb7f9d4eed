#include "transport/fec/kernels.h"

#include <array>
#include <atomic>
#include <cstring>
#include <memory>

#include "transport/fec/gf16.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace varnel::transport::fec {
namespace detail {

namespace {

// Logs of the elements with a single bit set, the basis the nibbles span.
const std::array<uint16_t, 16>& basis_logs() {
  static const std::array<uint16_t, 16> logs = [] {
    std::array<uint16_t, 16> out;
    for (unsigned i = 0; i < 16; ++i) out[i] = gf16::log(static_cast<uint16_t>(1u << i));
    return out;
  }();
  return logs;
}

}  // namespace

MulTable make_mul_table(uint16_t c) {
  const gf16::Tables& t = gf16::tables();
  const uint16_t lc = t.log[c];
  // Multiplication by c is linear, so each nibble table follows from the
  // products of c with the four basis elements that nibble spans.
  const std::array<uint16_t, 16>& basis = basis_logs();
  std::array<uint16_t, 16> p;
  for (unsigned i = 0; i < 16; ++i) p[i] = t.exp[gf16::add_mod(basis[i], lc)];
  MulTable out;
  out.log = lc;
#if defined(__SSE2__)
  // Entry v of a nibble table is the XOR of the products its bits select:
  // entries 0..7 from the first three, 8..15 the same plus the fourth.
  const __m128i bit0 = _mm_setr_epi16(0, -1, 0, -1, 0, -1, 0, -1);
  const __m128i bit1 = _mm_setr_epi16(0, 0, -1, -1, 0, 0, -1, -1);
  const __m128i bit2 = _mm_setr_epi16(0, 0, 0, 0, -1, -1, -1, -1);
  const __m128i low_byte = _mm_set1_epi16(0x00FF);
  for (unsigned q = 0; q < 4; ++q) {
    const uint16_t* b = &p[4 * q];
    const __m128i first = _mm_xor_si128(
        _mm_xor_si128(_mm_and_si128(bit0, _mm_set1_epi16(static_cast<short>(b[0]))),
                      _mm_and_si128(bit1, _mm_set1_epi16(static_cast<short>(b[1])))),
        _mm_and_si128(bit2, _mm_set1_epi16(static_cast<short>(b[2]))));
    const __m128i second = _mm_xor_si128(first, _mm_set1_epi16(static_cast<short>(b[3])));
    const __m128i lo = _mm_packus_epi16(_mm_and_si128(first, low_byte), _mm_and_si128(second, low_byte));
    const __m128i hi = _mm_packus_epi16(_mm_srli_epi16(first, 8), _mm_srli_epi16(second, 8));
    _mm_store_si128(reinterpret_cast<__m128i*>(out.lo[q]), lo);
    _mm_store_si128(reinterpret_cast<__m128i*>(out.hi[q]), hi);
  }
#else
  for (unsigned q = 0; q < 4; ++q) {
    const uint16_t* b = &p[4 * q];
    for (unsigned v = 0; v < 16; ++v) {
      uint16_t e = 0;
      for (unsigned bit = 0; bit < 4; ++bit) {
        if (v & (1u << bit)) e ^= b[bit];
      }
      out.lo[q][v] = static_cast<uint8_t>(e);
      out.hi[q][v] = static_cast<uint8_t>(e >> 8);
    }
  }
#endif
  return out;
}

namespace {

constexpr size_t kCachedSkews = 256;

std::unique_ptr<std::array<MulTable, kCachedSkews>> build_skew_tables() {
  auto tables = std::make_unique<std::array<MulTable, kCachedSkews>>();
  for (size_t e = 1; e < kCachedSkews; ++e) (*tables)[e] = make_mul_table(static_cast<uint16_t>(e));
  return tables;
}

}  // namespace

const MulTable* skew_table(uint16_t element, MulTable& spare) {
  if (element == 0) return nullptr;
  if (element < kCachedSkews) {
    static const std::unique_ptr<std::array<MulTable, kCachedSkews>> cached = build_skew_tables();
    return &(*cached)[element];
  }
  spare = make_mul_table(element);
  return &spare;
}

namespace {

// The portable kernels multiply through the log and exp tables, a route
// independent of the nibble tables the vector kernels use, so comparing the
// two checks both.
inline uint16_t mul_element(uint16_t a, uint16_t log_c, const gf16::Tables& t) {
  if (a == 0) return 0;
  return t.exp[gf16::add_mod(t.log[a], log_c)];
}

void portable_add(uint8_t* dst, const uint8_t* src, size_t blocks) {
  const size_t words = blocks * kBlockBytes / 8;
  for (size_t i = 0; i < words; ++i) {
    uint64_t a;
    uint64_t b;
    std::memcpy(&a, dst + 8 * i, 8);
    std::memcpy(&b, src + 8 * i, 8);
    a ^= b;
    std::memcpy(dst + 8 * i, &a, 8);
  }
}

template <class Combine>
void portable_each(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c, Combine combine) {
  const gf16::Tables& t = gf16::tables();
  for (size_t b = 0; b < blocks; ++b) {
    uint8_t* d = dst + b * kBlockBytes;
    const uint8_t* s = src + b * kBlockBytes;
    for (size_t i = 0; i < kBlockElements; ++i) {
      uint16_t x = static_cast<uint16_t>(s[i] | (s[i + 32] << 8));
      uint16_t p = mul_element(x, c.log, t);
      combine(d + i, d + i + 32, p);
    }
  }
}

void portable_mul(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c) {
  portable_each(dst, src, blocks, c, [](uint8_t* lo, uint8_t* hi, uint16_t p) {
    *lo = static_cast<uint8_t>(p);
    *hi = static_cast<uint8_t>(p >> 8);
  });
}

void portable_mul_add(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c) {
  portable_each(dst, src, blocks, c, [](uint8_t* lo, uint8_t* hi, uint16_t p) {
    *lo ^= static_cast<uint8_t>(p);
    *hi ^= static_cast<uint8_t>(p >> 8);
  });
}

void portable_fft(uint8_t* a, uint8_t* b, size_t blocks, const MulTable& c) {
  portable_mul_add(a, b, blocks, c);
  portable_add(b, a, blocks);
}

void portable_ifft(uint8_t* a, uint8_t* b, size_t blocks, const MulTable& c) {
  portable_add(b, a, blocks);
  portable_mul_add(a, b, blocks, c);
}

constexpr Kernels kPortable = {portable_add, portable_mul, portable_mul_add, portable_fft, portable_ifft};

Isa best_isa() {
  static const Isa best = [] {
    if (avx2_kernels()) return Isa::kAvx2;
    if (ssse3_kernels()) return Isa::kSsse3;
    return Isa::kPortable;
  }();
  return best;
}

const Kernels& kernels_for(Isa isa) {
  switch (isa) {
    case Isa::kAvx2: return *avx2_kernels();
    case Isa::kSsse3: return *ssse3_kernels();
    case Isa::kPortable: break;
  }
  return kPortable;
}

// Kept as the Isa value so a limit set before first use is honoured.
std::atomic<int> g_limit{static_cast<int>(Isa::kAvx2)};

Isa effective(Isa limit) {
  Isa best = best_isa();
  if (limit >= best) return best;
  // A level between portable and the best is only there if the processor has it.
  if (limit == Isa::kSsse3 && !ssse3_kernels()) return Isa::kPortable;
  return limit;
}

}  // namespace

const Kernels& kernels() { return kernels_for(effective(static_cast<Isa>(g_limit.load(std::memory_order_relaxed)))); }

}  // namespace detail

Isa current_isa() {
  return detail::effective(static_cast<Isa>(detail::g_limit.load(std::memory_order_relaxed)));
}

Isa use_isa(Isa wanted) {
  detail::g_limit.store(static_cast<int>(wanted), std::memory_order_relaxed);
  return current_isa();
}

}  // namespace varnel::transport::fec
