/*
 * Describes a block's shards to the Reed-Solomon decoder as spans over the caller's memory, so no
 * shard is copied here.
 */
#include "transport/video/recover.h"

#include <algorithm>
#include <array>

#include "transport/video/texts.h"

namespace varnel::transport::video {

core::Result<size_t> recover(const Block& block, std::span<const ParityView> parity, std::span<uint8_t> region,
                             size_t shard_len, fec::Codec& codec) {
  const size_t k = block.k;
  // The bitmap of present shards has room for 64.
  if (k == 0 || k > kShardsPerBlock) return core::fail(text::kDataShardCount, k);
  // Dividing avoids the overflow that k * shard_len could hit; the zero test must come first, as
  // it guards the division.
  if (shard_len == 0 || region.size() / shard_len < k) {
    return core::fail(text::kRegionTooShort, region.size(), k * shard_len);
  }

  std::array<fec::OriginalSlot, kShardsPerBlock> slots;
  for (size_t s = 0; s < k; ++s) {
    // A missing shard's slot still spans its place in the region, where the decoder writes it.
    slots[s] = {region.subspan(s * shard_len, shard_len), ((block.received >> s) & 1) != 0};
  }
  // A block has at most 64 parity shards; the code refuses any beyond m.
  std::array<fec::RecoveryShard, kMaxParityShards> recovery;
  const size_t given = std::min(parity.size(), recovery.size());
  for (size_t i = 0; i < given; ++i) {
    // Tested before the unsigned subtraction, which would wrap: with k = 10, index 12 gives
    // recovery shard 2 and 9 is refused.
    if (parity[i].index < k) return core::fail(text::kParityIndex, parity[i].index, k);
    recovery[i] = {parity[i].index - k, parity[i].bytes};
  }
  return codec.decode(k, block.m, shard_len, std::span(slots).first(k), std::span(recovery).first(given));
}

}  // namespace varnel::transport::video
