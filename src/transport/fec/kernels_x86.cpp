// SSSE3 and AVX2 kernels. Each function carries its own target attribute, so
// the rest of the build needs no -mssse3/-mavx2 and these run only where the
// processor reports the instructions.
#include "transport/fec/kernels.h"

#if defined(__x86_64__) || defined(__i386__)

#include <immintrin.h>

// The target attribute lets a function use these intrinsics although the rest of the build lacks
// the instruction set. The _INLINE helpers pass vectors around and must be inlined, which the
// compiler accepts only when the caller has the same target, so call an SSSE3 helper from SSSE3
// functions and an AVX2 helper from AVX2 ones.
#define VARNEL_SSSE3 __attribute__((target("ssse3")))
#define VARNEL_SSSE3_INLINE __attribute__((target("ssse3"), always_inline)) static inline
#define VARNEL_AVX2 __attribute__((target("avx2")))
#define VARNEL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) static inline

namespace varnel::transport::fec::detail {
namespace {

// ---- SSSE3: a block is two 16-element halves, each a low-byte vector at
// offset h and a high-byte vector at offset 32 + h.

struct Ssse3Table {
  // lo[q] and hi[q] hold the low and high product bytes for the 16 values of nibble q. Each kernel
  // loads them once, before its block loop.
  __m128i lo[4];
  __m128i hi[4];
};

// Aligned loads work here because MulTable is alignas(64) and its rows are 16 bytes each, so every
// row starts on a multiple of 16. A table placed in misaligned storage would fault.
VARNEL_SSSE3_INLINE void ssse3_load(const MulTable& c, Ssse3Table& t) {
  for (int q = 0; q < 4; ++q) {
    t.lo[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(c.lo[q]));
    t.hi[q] = _mm_load_si128(reinterpret_cast<const __m128i*>(c.hi[q]));
  }
}

// Multiplies 16 elements at once by looking up each nibble and XORing the four partial products,
// which is valid because multiplication by a constant is linear over XOR. For the element 0x1234,
// x_lo holds 0x34 and x_hi 0x12, so n0..n3 are 4, 3, 2, 1 and the low result byte is lo[0][4] ^
// lo[1][3] ^ lo[2][2] ^ lo[3][1].
VARNEL_SSSE3_INLINE void ssse3_product(const Ssse3Table& t, __m128i x_lo, __m128i x_hi, __m128i& p_lo,
                                       __m128i& p_hi) {
  const __m128i mask = _mm_set1_epi8(0x0F);
  const __m128i n0 = _mm_and_si128(x_lo, mask);
  // There is no per-byte shift, so the 64-bit shift drags bits of the neighbouring byte into the
  // upper nibble and the mask removes them. It also keeps indices within 0 to 15; the shuffle
  // would give zero for an index byte with its top bit set.
  const __m128i n1 = _mm_and_si128(_mm_srli_epi64(x_lo, 4), mask);
  const __m128i n2 = _mm_and_si128(x_hi, mask);
  const __m128i n3 = _mm_and_si128(_mm_srli_epi64(x_hi, 4), mask);
  p_lo = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t.lo[0], n0), _mm_shuffle_epi8(t.lo[1], n1)),
                       _mm_xor_si128(_mm_shuffle_epi8(t.lo[2], n2), _mm_shuffle_epi8(t.lo[3], n3)));
  p_hi = _mm_xor_si128(_mm_xor_si128(_mm_shuffle_epi8(t.hi[0], n0), _mm_shuffle_epi8(t.hi[1], n1)),
                       _mm_xor_si128(_mm_shuffle_epi8(t.hi[2], n2), _mm_shuffle_epi8(t.hi[3], n3)));
}

// Shard data is read and written unaligned, so unlike the tables it needs no particular alignment.
VARNEL_SSSE3_INLINE __m128i ssse3_load_at(const uint8_t* p) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}
VARNEL_SSSE3_INLINE void ssse3_store_at(uint8_t* p, __m128i v) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
}

// XOR ignores the split into low and high bytes, so the block is simply walked in four 16-byte
// steps. Zero blocks leave dst untouched.
VARNEL_SSSE3 void ssse3_add(uint8_t* dst, const uint8_t* src, size_t blocks) {
  for (size_t i = 0; i < blocks * kBlockBytes; i += 16) {
    ssse3_store_at(dst + i, _mm_xor_si128(ssse3_load_at(dst + i), ssse3_load_at(src + i)));
  }
}

// With h = 0 a pass covers bytes 0-15 and 32-47 of the block, with h = 16 bytes 16-31 and 48-63.
// Both source vectors are loaded before either store, which is what allows dst to equal src.
VARNEL_SSSE3 void ssse3_mul(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c) {
  Ssse3Table t;
  ssse3_load(c, t);
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t h = 0; h < 32; h += 16) {
      const uint8_t* s = src + b * kBlockBytes + h;
      uint8_t* d = dst + b * kBlockBytes + h;
      __m128i p_lo, p_hi;
      ssse3_product(t, ssse3_load_at(s), ssse3_load_at(s + 32), p_lo, p_hi);
      ssse3_store_at(d, p_lo);
      ssse3_store_at(d + 32, p_hi);
    }
  }
}

VARNEL_SSSE3 void ssse3_mul_add(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c) {
  Ssse3Table t;
  ssse3_load(c, t);
  for (size_t b = 0; b < blocks; ++b) {
    for (size_t h = 0; h < 32; h += 16) {
      const uint8_t* s = src + b * kBlockBytes + h;
      uint8_t* d = dst + b * kBlockBytes + h;
      __m128i p_lo, p_hi;
      ssse3_product(t, ssse3_load_at(s), ssse3_load_at(s + 32), p_lo, p_hi);
      ssse3_store_at(d, _mm_xor_si128(ssse3_load_at(d), p_lo));
      ssse3_store_at(d + 32, _mm_xor_si128(ssse3_load_at(d + 32), p_hi));
    }
  }
}

// Does both butterfly steps in one pass, holding the old b in registers. The product must come
// from the old b, while b is then XORed with the new a, so the new b equals a ^ b ^ b * c. The
// ranges a and b must not overlap.
VARNEL_SSSE3 void ssse3_fft(uint8_t* a, uint8_t* b, size_t blocks, const MulTable& c) {
  Ssse3Table t;
  ssse3_load(c, t);
  for (size_t i = 0; i < blocks; ++i) {
    for (size_t h = 0; h < 32; h += 16) {
      uint8_t* pa = a + i * kBlockBytes + h;
      uint8_t* pb = b + i * kBlockBytes + h;
      __m128i b_lo = ssse3_load_at(pb);
      __m128i b_hi = ssse3_load_at(pb + 32);
      __m128i p_lo, p_hi;
      ssse3_product(t, b_lo, b_hi, p_lo, p_hi);
      __m128i a_lo = _mm_xor_si128(ssse3_load_at(pa), p_lo);
      __m128i a_hi = _mm_xor_si128(ssse3_load_at(pa + 32), p_hi);
      ssse3_store_at(pa, a_lo);
      ssse3_store_at(pa + 32, a_hi);
      ssse3_store_at(pb, _mm_xor_si128(b_lo, a_lo));
      ssse3_store_at(pb + 32, _mm_xor_si128(b_hi, a_hi));
    }
  }
}

// Undoes ssse3_fft for the same c by running its steps backwards: XORing a into b brings back the
// old b, and only then does b * c cancel what was added to a.
VARNEL_SSSE3 void ssse3_ifft(uint8_t* a, uint8_t* b, size_t blocks, const MulTable& c) {
  Ssse3Table t;
  ssse3_load(c, t);
  for (size_t i = 0; i < blocks; ++i) {
    for (size_t h = 0; h < 32; h += 16) {
      uint8_t* pa = a + i * kBlockBytes + h;
      uint8_t* pb = b + i * kBlockBytes + h;
      __m128i a_lo = ssse3_load_at(pa);
      __m128i a_hi = ssse3_load_at(pa + 32);
      // The product below needs this updated b, not the one in memory at entry.
      __m128i b_lo = _mm_xor_si128(ssse3_load_at(pb), a_lo);
      __m128i b_hi = _mm_xor_si128(ssse3_load_at(pb + 32), a_hi);
      ssse3_store_at(pb, b_lo);
      ssse3_store_at(pb + 32, b_hi);
      __m128i p_lo, p_hi;
      ssse3_product(t, b_lo, b_hi, p_lo, p_hi);
      ssse3_store_at(pa, _mm_xor_si128(a_lo, p_lo));
      ssse3_store_at(pa + 32, _mm_xor_si128(a_hi, p_hi));
    }
  }
}

// ---- AVX2: a block is one low-byte vector and one high-byte vector.

struct Avx2Table {
  // The 256-bit byte shuffle looks up separately within each 128-bit lane, so each 16-byte table
  // has to be present in both lanes.
  __m256i lo[4];
  __m256i hi[4];
};

VARNEL_AVX2_INLINE void avx2_load(const MulTable& c, Avx2Table& t) {
  for (int q = 0; q < 4; ++q) {
    t.lo[q] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.lo[q])));
    t.hi[q] = _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(c.hi[q])));
  }
}

// Same nibble scheme as ssse3_product for 32 elements. Every result byte stays at the position of
// its source byte, so no step has to move data across lanes.
VARNEL_AVX2_INLINE void avx2_product(const Avx2Table& t, __m256i x_lo, __m256i x_hi, __m256i& p_lo,
                                     __m256i& p_hi) {
  const __m256i mask = _mm256_set1_epi8(0x0F);
  const __m256i n0 = _mm256_and_si256(x_lo, mask);
  const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(x_lo, 4), mask);
  const __m256i n2 = _mm256_and_si256(x_hi, mask);
  const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(x_hi, 4), mask);
  p_lo = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.lo[0], n0), _mm256_shuffle_epi8(t.lo[1], n1)),
                          _mm256_xor_si256(_mm256_shuffle_epi8(t.lo[2], n2), _mm256_shuffle_epi8(t.lo[3], n3)));
  p_hi = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.hi[0], n0), _mm256_shuffle_epi8(t.hi[1], n1)),
                          _mm256_xor_si256(_mm256_shuffle_epi8(t.hi[2], n2), _mm256_shuffle_epi8(t.hi[3], n3)));
}

VARNEL_AVX2_INLINE __m256i avx2_load_at(const uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}
VARNEL_AVX2_INLINE void avx2_store_at(uint8_t* p, __m256i v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

VARNEL_AVX2 void avx2_add(uint8_t* dst, const uint8_t* src, size_t blocks) {
  for (size_t i = 0; i < blocks * kBlockBytes; i += 32) {
    avx2_store_at(dst + i, _mm256_xor_si256(avx2_load_at(dst + i), avx2_load_at(src + i)));
  }
}

// One pass handles a whole block, since 32 low bytes fill one vector and 32 high bytes the other.
// As in ssse3_mul, both loads precede the stores, so dst may be src.
VARNEL_AVX2 void avx2_mul(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c) {
  Avx2Table t;
  avx2_load(c, t);
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* s = src + b * kBlockBytes;
    uint8_t* d = dst + b * kBlockBytes;
    __m256i p_lo, p_hi;
    avx2_product(t, avx2_load_at(s), avx2_load_at(s + 32), p_lo, p_hi);
    avx2_store_at(d, p_lo);
    avx2_store_at(d + 32, p_hi);
  }
}

VARNEL_AVX2 void avx2_mul_add(uint8_t* dst, const uint8_t* src, size_t blocks, const MulTable& c) {
  Avx2Table t;
  avx2_load(c, t);
  for (size_t b = 0; b < blocks; ++b) {
    const uint8_t* s = src + b * kBlockBytes;
    uint8_t* d = dst + b * kBlockBytes;
    __m256i p_lo, p_hi;
    avx2_product(t, avx2_load_at(s), avx2_load_at(s + 32), p_lo, p_hi);
    avx2_store_at(d, _mm256_xor_si256(avx2_load_at(d), p_lo));
    avx2_store_at(d + 32, _mm256_xor_si256(avx2_load_at(d + 32), p_hi));
  }
}

// Keeps the order of ssse3_fft: product from the old b, then a, then b from the new a.
VARNEL_AVX2 void avx2_fft(uint8_t* a, uint8_t* b, size_t blocks, const MulTable& c) {
  Avx2Table t;
  avx2_load(c, t);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* pa = a + i * kBlockBytes;
    uint8_t* pb = b + i * kBlockBytes;
    __m256i b_lo = avx2_load_at(pb);
    __m256i b_hi = avx2_load_at(pb + 32);
    __m256i p_lo, p_hi;
    avx2_product(t, b_lo, b_hi, p_lo, p_hi);
    __m256i a_lo = _mm256_xor_si256(avx2_load_at(pa), p_lo);
    __m256i a_hi = _mm256_xor_si256(avx2_load_at(pa + 32), p_hi);
    avx2_store_at(pa, a_lo);
    avx2_store_at(pa + 32, a_hi);
    avx2_store_at(pb, _mm256_xor_si256(b_lo, a_lo));
    avx2_store_at(pb + 32, _mm256_xor_si256(b_hi, a_hi));
  }
}

// Inverse of avx2_fft for the same c; b has to be restored before it is multiplied.
VARNEL_AVX2 void avx2_ifft(uint8_t* a, uint8_t* b, size_t blocks, const MulTable& c) {
  Avx2Table t;
  avx2_load(c, t);
  for (size_t i = 0; i < blocks; ++i) {
    uint8_t* pa = a + i * kBlockBytes;
    uint8_t* pb = b + i * kBlockBytes;
    __m256i a_lo = avx2_load_at(pa);
    __m256i a_hi = avx2_load_at(pa + 32);
    __m256i b_lo = _mm256_xor_si256(avx2_load_at(pb), a_lo);
    __m256i b_hi = _mm256_xor_si256(avx2_load_at(pb + 32), a_hi);
    avx2_store_at(pb, b_lo);
    avx2_store_at(pb + 32, b_hi);
    __m256i p_lo, p_hi;
    avx2_product(t, b_lo, b_hi, p_lo, p_hi);
    avx2_store_at(pa, _mm256_xor_si256(a_lo, p_lo));
    avx2_store_at(pa + 32, _mm256_xor_si256(a_hi, p_hi));
  }
}

// The entries are matched to the Kernels fields by position. mul and mul_add share a signature, as
// do fft and ifft, so swapping them would compile and silently give wrong data.
constexpr Kernels kSsse3 = {ssse3_add, ssse3_mul, ssse3_mul_add, ssse3_fft, ssse3_ifft};
constexpr Kernels kAvx2 = {avx2_add, avx2_mul, avx2_mul_add, avx2_fft, avx2_ifft};

}  // namespace

// The processor is probed once, on the first call, and later calls reuse the answer. The init call
// makes the feature data ready even if this runs before the program's constructors have. The
// returned pointer refers to a static table and is never to be freed.
const Kernels* ssse3_kernels() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return supported ? &kSsse3 : nullptr;
}

// best_isa() asks for this set first and falls back to ssse3_kernels() when it gets null.
const Kernels* avx2_kernels() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return supported ? &kAvx2 : nullptr;
}

}  // namespace varnel::transport::fec::detail

#else

namespace varnel::transport::fec::detail {

// With both sets null, best_isa() settles on kPortable and effective() lowers every requested
// level to it, so kernels_for() does not reach the branches that dereference these pointers.
const Kernels* ssse3_kernels() { return nullptr; }
const Kernels* avx2_kernels() { return nullptr; }

}  // namespace varnel::transport::fec::detail

#endif
