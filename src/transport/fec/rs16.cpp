#include "transport/fec/rs16.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>

#include "transport/fec/gf16.h"
#include "transport/fec/kernels.h"
#include "transport/fec/transform.h"

namespace varnel::transport::fec {

// Every message this module can show.
namespace text {
inline constexpr char kOriginalCount[] = "nombre de fragments de données {} hors limites (1 à {})";
inline constexpr char kRecoveryCount[] = "nombre de fragments de parité {} hors limites (1 à {})";
inline constexpr char kShardLength[] = "longueur de fragment {} invalide (paire et au moins 2)";
inline constexpr char kOriginalsGiven[] = "{} fragments de données fournis, {} attendus";
inline constexpr char kRecoveryGiven[] = "{} fragments de parité à écrire, {} attendus";
inline constexpr char kOriginalLength[] = "fragment de données {} de {} octets, {} attendus";
inline constexpr char kRecoveryLength[] = "fragment de parité {} de {} octets, {} attendus";
inline constexpr char kRecoveryIndex[] = "indice de parité {} hors limites ({} fragments de parité)";
inline constexpr char kRecoveryTwice[] = "fragment de parité {} fourni deux fois";
inline constexpr char kTooFew[] = "{} fragments de données manquants pour {} fragments de parité";
}  // namespace text

namespace {

using detail::kBlockBytes;
using detail::Kernels;
using detail::MulTable;
using detail::Points;

size_t next_pow2(size_t x) { return std::bit_ceil(x); }

// Where each shard sits among the points of the transforms. High rate: the
// recovery chunk at 0..n-1 (n = next_pow2(m); points m..n-1 are never sent),
// originals from n on, zeros up to the end. Low rate: originals at 0..k-1,
// zeros up to n = next_pow2(k), recovery from n on, unsent points at the end.
struct Layout {
  Layout(size_t k, size_t m) : k(k), m(m), rate(rate_for(k, m)) {
    chunk = next_pow2(rate == Rate::kHigh ? m : k);
    points = next_pow2(chunk + (rate == Rate::kHigh ? k : m));
  }
  size_t original_at(size_t i) const { return rate == Rate::kHigh ? chunk + i : i; }
  size_t recovery_at(size_t j) const { return rate == Rate::kHigh ? j : chunk + j; }
  // Points no one sends: erased in every decode.
  bool unsent(size_t x) const { return rate == Rate::kHigh ? (x >= m && x < chunk) : x >= chunk + m; }

  size_t k, m;
  Rate rate;
  size_t chunk;
  size_t points;
};

size_t blocks_for(size_t shard_len) { return (shard_len + kBlockBytes - 1) / kBlockBytes; }

// A final partial block of t bytes keeps its t / 2 low bytes and t / 2 high
// bytes together; in the work buffers it is widened to a whole block.
void widen_tail(uint8_t* block, const uint8_t* tail, size_t t) {
  std::memset(block, 0, kBlockBytes);
  std::memcpy(block, tail, t / 2);
  std::memcpy(block + 32, tail + t / 2, t / 2);
}

void narrow_tail(uint8_t* tail, const uint8_t* block, size_t t) {
  std::memcpy(tail, block, t / 2);
  std::memcpy(tail + t / 2, block + 32, t / 2);
}

// Runs op(dst, src, blocks) from a shard in its sent form: straight from the
// whole blocks, through a widened copy for the tail.
template <class Op>
void from_shard(uint8_t* dst, const uint8_t* shard, size_t shard_len, Op op) {
  const size_t whole = shard_len / kBlockBytes;
  if (whole) op(dst, shard, whole);
  if (const size_t t = shard_len % kBlockBytes) {
    alignas(64) uint8_t block[kBlockBytes];
    widen_tail(block, shard + whole * kBlockBytes, t);
    op(dst + whole * kBlockBytes, block, 1);
  }
}

void load_shard(uint8_t* dst, const uint8_t* shard, size_t shard_len) {
  from_shard(dst, shard, shard_len,
             [](uint8_t* d, const uint8_t* s, size_t blocks) { std::memcpy(d, s, blocks * kBlockBytes); });
}

void store_shard(uint8_t* shard, const uint8_t* src, size_t shard_len) {
  const size_t whole = shard_len / kBlockBytes;
  std::memcpy(shard, src, whole * kBlockBytes);
  if (const size_t t = shard_len % kBlockBytes) narrow_tail(shard + whole * kBlockBytes, src + whole * kBlockBytes, t);
}

// dst = shard * element, or a copy when the element is one.
void mul_from(const Kernels& k, uint8_t* dst, const uint8_t* shard, size_t shard_len, uint16_t log_element) {
  if (log_element == 0) {
    load_shard(dst, shard, shard_len);
    return;
  }
  const MulTable c = detail::make_mul_table(gf16::exp(log_element));
  from_shard(dst, shard, shard_len, [&](uint8_t* d, const uint8_t* s, size_t blocks) { k.mul(d, s, blocks, c); });
}

// dst ^= shard * element.
void mul_add_from(const Kernels& k, uint8_t* dst, const uint8_t* shard, size_t shard_len, uint16_t log_element) {
  if (log_element == 0) {
    from_shard(dst, shard, shard_len, [&](uint8_t* d, const uint8_t* s, size_t blocks) { k.add(d, s, blocks); });
    return;
  }
  const MulTable c = detail::make_mul_table(gf16::exp(log_element));
  from_shard(dst, shard, shard_len, [&](uint8_t* d, const uint8_t* s, size_t blocks) { k.mul_add(d, s, blocks, c); });
}

uint16_t log_or_zero(size_t x) { return x == 0 ? 0 : gf16::log(static_cast<uint16_t>(x)); }

struct AlignedFree {
  void operator()(uint8_t* p) const { ::operator delete[](p, std::align_val_t(kBlockBytes)); }
};

}  // namespace

Rate rate_for(size_t k, size_t m) {
  const size_t pk = next_pow2(k);
  const size_t pm = next_pow2(m);
  return (pk < pm || (pk == pm && k > m)) ? Rate::kLow : Rate::kHigh;
}

core::Status check_code(size_t k, size_t m, size_t shard_len) {
  if (k < 1 || k > kMaxOriginalCount) return core::fail(text::kOriginalCount, k, kMaxOriginalCount);
  if (m < 1 || m > kMaxRecoveryCount) return core::fail(text::kRecoveryCount, m, kMaxRecoveryCount);
  if (shard_len < 2 || shard_len % 2 != 0) return core::fail(text::kShardLength, shard_len);
  return {};
}

struct Codec::Work {
  // Point buffers, `count` of `blocks` blocks each, from one aligned store.
  uint8_t* const* points(size_t count, size_t blocks) {
    const size_t bytes = count * blocks * kBlockBytes;
    if (bytes > capacity) {
      storage.reset(static_cast<uint8_t*>(::operator new[](bytes, std::align_val_t(kBlockBytes))));
      capacity = bytes;
    }
    at.resize(count);
    for (size_t i = 0; i < count; ++i) at[i] = storage.get() + i * blocks * kBlockBytes;
    return at.data();
  }

  std::unique_ptr<uint8_t[], AlignedFree> storage;
  size_t capacity = 0;
  std::vector<uint8_t*> at;
  std::vector<uint8_t> zero, other_zero, wanted, erased, seen;
  std::vector<const uint8_t*> source;
  std::vector<uint16_t> logs, locator_scratch;
};

Codec::Codec() = default;
Codec::~Codec() = default;
Codec::Codec(Codec&&) noexcept = default;
Codec& Codec::operator=(Codec&&) noexcept = default;

Codec::Work& Codec::work() {
  if (!work_) work_ = std::make_unique<Work>();
  return *work_;
}

namespace {

void clear_zero_points(Points w, std::span<uint8_t> zero) {
  for (size_t i = 0; i < zero.size(); ++i) {
    if (zero[i]) std::memset(w.at[i], 0, w.blocks * kBlockBytes);
    zero[i] = 0;
  }
}

}  // namespace

core::Status Codec::encode(size_t k, size_t m, size_t shard_len, std::span<const core::ByteView> originals,
                           std::span<const std::span<uint8_t>> recovery) {
  if (auto ok = check_code(k, m, shard_len); !ok) return ok;
  if (originals.size() != k) return core::fail(text::kOriginalsGiven, originals.size(), k);
  if (recovery.size() != m) return core::fail(text::kRecoveryGiven, recovery.size(), m);
  for (size_t i = 0; i < k; ++i) {
    if (originals[i].size() != shard_len) return core::fail(text::kOriginalLength, i, originals[i].size(), shard_len);
  }
  for (size_t j = 0; j < m; ++j) {
    if (recovery[j].size() != shard_len) return core::fail(text::kRecoveryLength, j, recovery[j].size(), shard_len);
  }

  const Kernels& kern = detail::kernels();
  const Layout layout(k, m);
  const size_t n = layout.chunk;
  const size_t blocks = blocks_for(shard_len);
  Work& w = work();

  // Loads originals first .. first + n (those that exist) into `at`.
  auto load_chunk = [&](uint8_t* const* at, std::span<uint8_t> zero, size_t first) {
    for (size_t i = 0; i < n; ++i) {
      const bool exists = first + i < k;
      if (exists) load_shard(at[i], originals[first + i].data(), shard_len);
      zero[i] = exists ? 0 : 1;
    }
  };

  if (layout.rate == Rate::kHigh) {
    const bool several = k > n;
    uint8_t* const* work = w.points(several ? 2 * n : n, blocks);
    uint8_t* const* chunk = work + n;
    w.zero.assign(n, 0);
    w.other_zero.assign(n, 0);
    // Chunk c of the originals sits at points (c + 1) n onwards; the recovery
    // chunk is what makes the chunk coefficients sum to zero.
    load_chunk(work, w.zero, 0);
    detail::ifft(kern, {work, blocks}, n, n, w.zero);
    for (size_t first = n; first < k; first += n) {
      load_chunk(chunk, w.other_zero, first);
      detail::ifft(kern, {chunk, blocks}, n, first + n, w.other_zero);
      for (size_t i = 0; i < n; ++i) {
        if (w.other_zero[i]) continue;
        if (w.zero[i]) {
          std::memcpy(work[i], chunk[i], blocks * kBlockBytes);
          w.zero[i] = 0;
        } else {
          kern.add(work[i], chunk[i], blocks);
        }
      }
    }
    clear_zero_points({work, blocks}, w.zero);
    w.wanted.assign(n, 0);
    std::fill(w.wanted.begin(), w.wanted.begin() + static_cast<ptrdiff_t>(m), 1);
    detail::fft(kern, {work, blocks}, n, 0, w.wanted);
    for (size_t j = 0; j < m; ++j) store_shard(recovery[j].data(), work[j], shard_len);
    return {};
  }

  // Low rate: the originals' coefficients, evaluated on each recovery chunk.
  const bool several = m > n;
  uint8_t* const* coefficients = w.points(several ? 2 * n : n, blocks);
  uint8_t* const* chunk = coefficients + n;
  w.zero.assign(n, 0);
  load_chunk(coefficients, w.zero, 0);
  detail::ifft(kern, {coefficients, blocks}, n, 0, w.zero);
  clear_zero_points({coefficients, blocks}, w.zero);
  for (size_t first = 0; first < m; first += n) {
    const size_t count = std::min(n, m - first);
    const bool last = first + n >= m;
    // The last chunk may use the coefficients themselves.
    uint8_t* const* target = last ? coefficients : chunk;
    if (!last) {
      for (size_t i = 0; i < n; ++i) std::memcpy(chunk[i], coefficients[i], blocks * kBlockBytes);
    }
    w.wanted.assign(n, 0);
    std::fill(w.wanted.begin(), w.wanted.begin() + static_cast<ptrdiff_t>(count), 1);
    detail::fft(kern, {target, blocks}, n, n + first, w.wanted);
    for (size_t j = 0; j < count; ++j) store_shard(recovery[first + j].data(), target[j], shard_len);
  }
  return {};
}

core::Result<size_t> Codec::decode(size_t k, size_t m, size_t shard_len, std::span<const OriginalSlot> originals,
                                   std::span<const RecoveryShard> recovery, DecodePath path) {
  if (auto ok = check_code(k, m, shard_len); !ok) return std::unexpected(std::move(ok.error()));
  if (originals.size() != k) return core::fail(text::kOriginalsGiven, originals.size(), k);
  for (size_t i = 0; i < k; ++i) {
    const size_t got = originals[i].bytes.size();
    if (got != shard_len) return core::fail(text::kOriginalLength, i, got, shard_len);
  }
  Work& w = work();
  w.seen.assign(m, 0);
  for (const RecoveryShard& r : recovery) {
    if (r.index >= m) return core::fail(text::kRecoveryIndex, r.index, m);
    if (w.seen[r.index]) return core::fail(text::kRecoveryTwice, r.index);
    if (r.bytes.size() != shard_len) return core::fail(text::kRecoveryLength, r.index, r.bytes.size(), shard_len);
    w.seen[r.index] = 1;
  }
  const size_t missing =
      static_cast<size_t>(std::count_if(originals.begin(), originals.end(), [](const OriginalSlot& s) { return !s.present; }));
  if (missing > recovery.size()) return core::fail(text::kTooFew, missing, recovery.size());
  if (missing == 0) return size_t{0};

  // From here on nothing fails.
  const Kernels& kern = detail::kernels();
  const Layout layout(k, m);
  const size_t points = layout.points;
  const size_t blocks = blocks_for(shard_len);

  // Each point is erased (unknown), known zero (no source), or has a source.
  w.erased.assign(points, 0);
  w.source.assign(points, nullptr);
  for (size_t x = 0; x < points; ++x) w.erased[x] = layout.unsent(x) ? 1 : 0;
  for (size_t j = 0; j < m; ++j) {
    if (!w.seen[j]) w.erased[layout.recovery_at(j)] = 1;
  }
  for (const RecoveryShard& r : recovery) w.source[layout.recovery_at(r.index)] = r.bytes.data();
  for (size_t i = 0; i < k; ++i) {
    const size_t x = layout.original_at(i);
    if (originals[i].present) {
      w.source[x] = originals[i].bytes.data();
    } else {
      w.erased[x] = 1;
    }
  }
  const size_t sources = k - missing + recovery.size();

  // With l the erasure locator and f the code polynomial, l f is known at
  // every point (zero where erased) and (l f)' = l' f at the erased points,
  // so a missing value is (l f)'(e) / l'(e).
  w.logs.resize(points);
  w.locator_scratch.resize(points);
  detail::erasure_locator_logs(w.erased, w.logs, w.locator_scratch);

  if (path == DecodePath::kAuto) {
    // In passes over a shard: the direct path makes one per source and
    // missing original; the full one about as many as the butterflies of one
    // transform (the second is truncated, the derivative only XORs), plus the
    // scaling of its inputs and outputs.
    const size_t levels = static_cast<size_t>(std::countr_zero(points));
    const size_t full = points * levels / 2 + sources + missing;
    path = missing * sources <= full ? DecodePath::kDirect : DecodePath::kFull;
  }

  if (path == DecodePath::kDirect) {
    // (l f)'(e) = sum over the points x with a source of l(x) f(x) / (x + e):
    // each missing value is a fixed combination of the present shards.
    uint8_t* acc = w.points(1, blocks)[0];
    for (size_t i = 0; i < k; ++i) {
      if (originals[i].present) continue;
      const size_t e = layout.original_at(i);
      bool first = true;
      for (size_t x = 0; x < points; ++x) {
        const uint8_t* src = w.source[x];
        if (!src) continue;
        const uint16_t coefficient =
            gf16::canonical(gf16::sub_mod(gf16::sub_mod(w.logs[x], log_or_zero(x ^ e)), w.logs[e]));
        if (first) {
          mul_from(kern, acc, src, shard_len, coefficient);
        } else {
          mul_add_from(kern, acc, src, shard_len, coefficient);
        }
        first = false;
      }
      store_shard(originals[i].bytes.data(), acc, shard_len);
    }
    return missing;
  }

  uint8_t* const* at = w.points(points, blocks);
  w.zero.assign(points, 1);
  for (size_t x = 0; x < points; ++x) {
    if (!w.source[x]) continue;
    mul_from(kern, at[x], w.source[x], shard_len, w.logs[x]);
    w.zero[x] = 0;
  }
  detail::ifft(kern, {at, blocks}, points, 0, w.zero);
  clear_zero_points({at, blocks}, w.zero);
  detail::add_formal_derivative(kern, {at, blocks}, points);
  w.wanted.assign(points, 0);
  for (size_t i = 0; i < k; ++i) {
    if (!originals[i].present) w.wanted[layout.original_at(i)] = 1;
  }
  detail::fft(kern, {at, blocks}, points, 0, w.wanted);
  for (size_t i = 0; i < k; ++i) {
    if (originals[i].present) continue;
    const size_t x = layout.original_at(i);
    if (const uint16_t inverse = gf16::canonical(gf16::sub_mod(0, w.logs[x]))) {
      kern.mul(at[x], at[x], blocks, detail::make_mul_table(gf16::exp(inverse)));
    }
    store_shard(originals[i].bytes.data(), at[x], shard_len);
  }
  return missing;
}

core::Result<std::vector<core::Bytes>> encode(size_t k, size_t m, size_t shard_len,
                                              std::span<const core::ByteView> originals) {
  if (auto ok = check_code(k, m, shard_len); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<core::Bytes> out(m, core::Bytes(shard_len));
  std::vector<std::span<uint8_t>> views(out.begin(), out.end());
  Codec codec;
  if (auto ok = codec.encode(k, m, shard_len, originals, views); !ok) return std::unexpected(std::move(ok.error()));
  return out;
}

core::Result<size_t> decode(size_t k, size_t m, size_t shard_len, std::span<const OriginalSlot> originals,
                            std::span<const RecoveryShard> recovery) {
  Codec codec;
  return codec.decode(k, m, shard_len, originals, recovery);
}

}  // namespace varnel::transport::fec
