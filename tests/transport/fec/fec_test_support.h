// Shared pieces of the parity-code tests: the seeded byte generator of the
// known-answer file, blocks of shards, and a decode call that names its losses.
#pragma once

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "transport/fec/rs16.h"

namespace varnel::transport::fec::testing {

// SplitMix64, as the known-answer file describes its data.
class SplitMix64 {
 public:
  explicit SplitMix64(uint64_t seed) : state_(seed) {}
  uint64_t next() {
    state_ += 0x9E3779B97F4A7C15ull;
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

 private:
  uint64_t state_;
};

inline std::string to_hex(core::ByteView bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

inline std::vector<core::ByteView> views_of(const std::vector<core::Bytes>& shards) {
  return {shards.begin(), shards.end()};
}

inline std::vector<core::Bytes> random_shards(std::mt19937_64& rng, size_t count, size_t shard_len) {
  std::vector<core::Bytes> out(count, core::Bytes(shard_len));
  for (auto& s : out) {
    for (auto& b : s) b = static_cast<uint8_t>(rng());
  }
  return out;
}

// An encoded block: originals and the recovery shards the code gives them.
struct Block {
  size_t k = 0;
  size_t m = 0;
  size_t shard_len = 0;
  std::vector<core::Bytes> originals;
  std::vector<core::Bytes> recovery;
};

inline Block encoded_block(std::mt19937_64& rng, size_t k, size_t m, size_t shard_len) {
  Block b{k, m, shard_len, random_shards(rng, k, shard_len), {}};
  auto recovery = encode(k, m, shard_len, views_of(b.originals));
  if (recovery) b.recovery = std::move(*recovery);
  return b;
}

// Lost shards are numbered as on the wire: 0..k-1 originals, k.. recovery.
using Losses = std::set<size_t>;

inline Losses random_losses(std::mt19937_64& rng, size_t total, size_t count) {
  std::vector<size_t> all(total);
  for (size_t i = 0; i < total; ++i) all[i] = i;
  std::shuffle(all.begin(), all.end(), rng);
  return {all.begin(), all.begin() + static_cast<ptrdiff_t>(std::min(count, total))};
}

// The receiver's side of a block after `lost`: originals in place with the
// lost ones filled with a marker byte, recovery shards that arrived apart.
struct Received {
  std::vector<core::Bytes> originals;
  std::vector<OriginalSlot> slots;
  std::vector<RecoveryShard> recovery;
};

inline constexpr uint8_t kMarker = 0xA5;

inline Received receive(const Block& b, const Losses& lost) {
  Received r;
  r.originals = b.originals;
  for (size_t i = 0; i < b.k; ++i) {
    if (lost.count(i)) std::fill(r.originals[i].begin(), r.originals[i].end(), kMarker);
  }
  for (size_t i = 0; i < b.k; ++i) r.slots.push_back({r.originals[i], !lost.count(i)});
  for (size_t j = 0; j < b.recovery.size(); ++j) {
    if (!lost.count(b.k + j)) r.recovery.push_back({j, b.recovery[j]});
  }
  return r;
}

inline core::Result<size_t> decode_received(Codec& codec, const Block& b, Received& r,
                                            DecodePath path = DecodePath::kAuto) {
  return codec.decode(b.k, b.m, b.shard_len, r.slots, r.recovery, path);
}

inline std::string describe(const Block& b, const Losses& lost) {
  std::string s = "k=" + std::to_string(b.k) + " m=" + std::to_string(b.m) + " shard_len=" +
                  std::to_string(b.shard_len) + " lost={";
  for (size_t x : lost) s += (x < b.k ? "d" + std::to_string(x) : "p" + std::to_string(x - b.k)) + " ";
  return s + "}";
}

}  // namespace varnel::transport::fec::testing
