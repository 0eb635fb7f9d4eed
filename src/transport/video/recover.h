// Rebuilding the missing data shards of one video block from its parity
// shards (Reed-Solomon over GF(2^16), the host's code).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "core/error.h"
#include "transport/fec/rs16.h"
#include "transport/video/partial.h"

namespace varnel::transport::video {

// A stored parity shard as recover reads it.
struct ParityView {
  uint16_t index = 0;  // shard index in the block: k..k+m-1
  core::ByteView bytes;
};

// `region` is the block's k x shard_len bytes of the part's buffer: present
// data shards are read from it and the missing ones written into it at
// index x shard_len. Parity shard k + j is recovery shard j. Returns how
// many shards were rebuilt. Fails, writing nothing, when the code refuses
// (k, m, shard_len), when the region is too short, or when a parity shard
// has an index out of range, a repeated index or the wrong length, or
// there are too few of them (at most 64 are read). `codec` lends its
// working memory.
[[nodiscard]] core::Result<size_t> recover(const Block& block, std::span<const ParityView> parity,
                                           std::span<uint8_t> region, size_t shard_len, fec::Codec& codec);

}  // namespace varnel::transport::video
