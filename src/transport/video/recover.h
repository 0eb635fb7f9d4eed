// Rebuilding the missing data shards of one video block from its parity
// shards (Reed-Solomon over GF(2^16), the host's code).
#pragma once

#include <cstddef>
#include <span>

#include "core/error.h"
#include "transport/fec/rs16.h"
#include "transport/video/partial.h"

namespace varnel::transport::video {

// `region` is the block's k x shard_len bytes of the part's buffer: present
// data shards are read from it and the missing ones written into it at
// index x shard_len. The block's stored parity shard k + j is recovery shard
// j. Returns how many shards were rebuilt. Fails, writing nothing, when the
// code refuses (k, m, shard_len), when the region is too short, or when a
// parity shard has an index out of range, a repeated index or the wrong
// length, or there are too few of them. `codec` lends its working memory.
[[nodiscard]] core::Result<size_t> recover(const Block& block, std::span<uint8_t> region, size_t shard_len,
                                           fec::Codec& codec);

}  // namespace varnel::transport::video
