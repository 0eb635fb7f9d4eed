#include "transport/video/recover.h"

#include <array>
#include <vector>

#include "transport/video/texts.h"

namespace varnel::transport::video {

core::Result<size_t> recover(const Block& block, std::span<uint8_t> region, size_t shard_len, fec::Codec& codec) {
  const size_t k = block.k;
  // The bitmap of present shards has room for 64.
  if (k == 0 || k > kShardsPerBlock) return core::fail(text::kDataShardCount, k);
  if (shard_len == 0 || region.size() / shard_len < k) {
    return core::fail(text::kRegionTooShort, region.size(), k * shard_len);
  }

  std::array<fec::OriginalSlot, kShardsPerBlock> slots;
  for (size_t s = 0; s < k; ++s) {
    slots[s] = {region.subspan(s * shard_len, shard_len), ((block.received >> s) & 1) != 0};
  }
  std::vector<fec::RecoveryShard> recovery;
  recovery.reserve(block.parity.size());
  for (const auto& p : block.parity) {
    if (p.index < k) return core::fail(text::kParityIndex, p.index, k);
    recovery.push_back({p.index - k, p.bytes});
  }
  return codec.decode(k, block.m, shard_len, std::span(slots).first(k), recovery);
}

}  // namespace varnel::transport::video
