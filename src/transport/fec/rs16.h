// Reed-Solomon erasure code over GF(2^16) in the additive-FFT construction of
// Lin, Chung and Han: k original shards protected by m recovery shards, any k
// of the k + m restoring the originals. It produces and accepts exactly the
// recovery shards the host's encoder sends with video blocks.
//
// Shard bytes: each 64-byte block holds 32 field elements, bytes 0..31 their
// low bytes and 32..63 their high bytes; a final partial block of t bytes (t
// even) holds t / 2 elements, low bytes first, then high bytes. Any even
// shard length of at least 2 works.
//
// Two layouts of the code exist and give different recovery shards; the one
// for (k, m) is fixed by rate_for(), on both sides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace varnel::transport::fec {

// The field has 65536 points; these bounds keep every layout within it.
inline constexpr size_t kMaxOriginalCount = 32768;
inline constexpr size_t kMaxRecoveryCount = 32768;

enum class Rate : uint8_t {
  // Originals in chunks of next_pow2(m), folded into one chunk of recovery.
  kHigh,
  // Originals in one chunk of next_pow2(k), recovery chunks after it.
  kLow,
};

// Low rate when next_pow2(k) < next_pow2(m), or when they are equal and k > m
// (where both layouts give the same shards); high rate otherwise.
[[nodiscard]] Rate rate_for(size_t k, size_t m);

// Whether the code takes k originals, m recovery shards of shard_len bytes.
[[nodiscard]] core::Status check_code(size_t k, size_t m, size_t shard_len);

// One original shard as the decoder sees it: read when present, written with
// the restored bytes when missing. Either way it spans shard_len bytes, so the
// shards can stay at their final place in a larger buffer.
struct OriginalSlot {
  std::span<uint8_t> bytes;
  bool present = false;
};

// A recovery shard that arrived: its index among the m (0-based) and bytes.
struct RecoveryShard {
  size_t index = 0;
  core::ByteView bytes;
};

// How decode() restores the missing originals; the bytes are the same either
// way. The full decode runs the transforms over all points; the direct one
// sums the present shards with the coefficients of the same solution for each
// missing original, cheaper when few are missing.
enum class DecodePath : uint8_t { kAuto, kFull, kDirect };

// Encoder and decoder with their working memory, reused from call to call so
// a steady stream of blocks allocates nothing once it has seen its largest.
// Not for use by two threads at once.
class Codec {
 public:
  Codec();
  ~Codec();
  Codec(Codec&&) noexcept;
  Codec& operator=(Codec&&) noexcept;

  // Writes the m recovery shards of the k originals into `recovery` (m spans
  // of shard_len bytes each). Fails, writing nothing, on bad counts or sizes.
  [[nodiscard]] core::Status encode(size_t k, size_t m, size_t shard_len, std::span<const core::ByteView> originals,
                                    std::span<const std::span<uint8_t>> recovery);

  // Restores the missing originals from the present ones and the recovery
  // shards, writing each into its slot (which must not overlap any shard
  // read); returns how many it restored (0 when none was missing). Fails,
  // touching nothing, when the counts or shard_len are refused, when
  // originals.size() != k, when any shard is not shard_len long, when a
  // recovery index is out of range or repeated, or when fewer recovery shards
  // are present than originals are missing.
  [[nodiscard]] core::Result<size_t> decode(size_t k, size_t m, size_t shard_len,
                                            std::span<const OriginalSlot> originals,
                                            std::span<const RecoveryShard> recovery,
                                            DecodePath path = DecodePath::kAuto);

 private:
  struct Work;
  Work& work();
  std::unique_ptr<Work> work_;  // made on first use
};

// One-off forms that allocate their working memory.
[[nodiscard]] core::Result<std::vector<core::Bytes>> encode(size_t k, size_t m, size_t shard_len,
                                                            std::span<const core::ByteView> originals);
[[nodiscard]] core::Result<size_t> decode(size_t k, size_t m, size_t shard_len,
                                          std::span<const OriginalSlot> originals,
                                          std::span<const RecoveryShard> recovery);

}  // namespace varnel::transport::fec
