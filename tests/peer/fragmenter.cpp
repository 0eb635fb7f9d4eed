/*
 * Cuts an access unit into parts, shards and blocks and returns the payloads a host would send,
 * parity included. fragment fills one header per part, updates its block and shard fields as it
 * goes, and encodes parity over the padded data shards. The header writer and raw_fragment check
 * nothing, so tests can also build malformed payloads with them.
 */
#include "peer/fragmenter.h"

#include <algorithm>
#include <limits>
#include <span>

#include "transport/fec/rs16.h"

namespace varnel::peer {

namespace text {
constexpr char kParts[] = "{} parties (1 à 8)";
constexpr char kShardLength[] = "longueur de fragment {} (paire, au moins 2)";
constexpr char kFrameSize[] = "trame de {} octets";
constexpr char kBlocks[] = "{} blocs dans une partie (au plus 65 535)";
constexpr char kParity[] = "{} fragments de parité (au plus 64)";
}  // namespace text

namespace {

using proto::wire::VideoFragmentHeader;

constexpr size_t kMaxParts = 8;
constexpr size_t kShardsPerBlock = 64;
constexpr size_t kMaxParity = 64;
// The header's block count is a 16-bit field.
constexpr size_t kMaxBlocks = 65535;

// The frame's flags common to all its fragments of one part.
uint8_t part_flags(const FrameLayout& layout, size_t part) {
  uint8_t flags = 0;
  if (layout.keyframe) flags |= VideoFragmentHeader::kKeyFrame;
  if (layout.recovery_point) flags |= VideoFragmentHeader::kRecoveryPoint;
  // A single-part frame carries neither a part index nor the last-part flag. With three parts,
  // part 2 gets the multi-part flag, its index 2 shifted into place, and the last-part flag.
  if (layout.parts > 1) {
    flags |= VideoFragmentHeader::kMultiPart;
    flags |= static_cast<uint8_t>(part << VideoFragmentHeader::kPartIndexShift);
    if (part + 1 == layout.parts) flags |= VideoFragmentHeader::kLastPart;
  }
  return flags;
}

Fragment make(const VideoFragmentHeader& header, core::ByteView shard) {
  return Fragment{header, raw_fragment(header, shard)};
}

}  // namespace

std::array<uint8_t, VideoFragmentHeader::kSize> encode_header(const VideoFragmentHeader& h) {
  // Written field by field in little-endian order, so the bytes depend neither on the struct's
  // padding nor on the machine's byte order.
  std::array<uint8_t, VideoFragmentHeader::kSize> out{};
  uint8_t* p = out.data();
  p[0] = h.channel;
  p[1] = h.flags;
  p[2] = h.generation;
  p[3] = h.stream_id;
  core::store_u32le(p + 4, h.frame_id);
  core::store_u64le(p + 8, h.timestamp);
  core::store_u32le(p + 16, h.size);
  core::store_u16le(p + 20, h.block_index);
  core::store_u16le(p + 22, h.block_count);
  core::store_u16le(p + 24, h.shard_index);
  core::store_u16le(p + 26, h.k);
  core::store_u16le(p + 28, h.m);
  core::store_u16le(p + 30, h.shard_len);
  return out;
}

core::Bytes raw_fragment(const VideoFragmentHeader& header, core::ByteView shard) {
  const auto head = encode_header(header);
  core::Bytes out;
  out.reserve(head.size() + shard.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), shard.begin(), shard.end());
  return out;
}

core::Result<std::vector<Fragment>> fragment(core::ByteView access_unit, const FrameLayout& layout) {
  if (layout.parts < 1 || layout.parts > kMaxParts) return core::fail(text::kParts, layout.parts);
  const size_t len = layout.shard_len;
  if (len < 2 || len % 2 != 0) return core::fail(text::kShardLength, len);
  // The part size goes into a 32-bit header field; this bound on the whole unit makes the
  // narrowing below lossless.
  if (access_unit.size() > std::numeric_limits<uint32_t>::max()) {
    return core::fail(text::kFrameSize, access_unit.size());
  }

  transport::fec::Codec codec;
  std::vector<Fragment> out;
  size_t offset = 0;
  for (size_t p = 0; p < layout.parts; ++p) {
    // The remainder goes to the first parts, one byte each: 10 bytes in 3 parts give 4, 3 and 3.
    const size_t size = access_unit.size() / layout.parts + (p < access_unit.size() % layout.parts ? 1 : 0);
    const core::ByteView data = access_unit.subspan(offset, size);
    offset += size;
    // Rounds up, with one shard for an empty part: 2500 bytes at 1024 per shard give 3, and 0
    // bytes still give 1.
    const size_t shards = std::max<size_t>(1, (size + len - 1) / len);
    const size_t blocks = (shards + kShardsPerBlock - 1) / kShardsPerBlock;
    if (blocks > kMaxBlocks) return core::fail(text::kBlocks, blocks);

    VideoFragmentHeader h;
    h.flags = part_flags(layout, p);
    h.generation = layout.generation;
    h.stream_id = layout.stream_id;
    h.frame_id = layout.frame_id;
    h.timestamp = layout.timestamp;
    h.size = static_cast<uint32_t>(size);
    h.block_count = static_cast<uint16_t>(blocks);
    h.shard_len = layout.shard_len;

    for (size_t b = 0; b < blocks; ++b) {
      // 130 shards make 3 blocks with k of 64, 64 and 2.
      const size_t k = std::min(kShardsPerBlock, shards - b * kShardsPerBlock);
      const size_t m = layout.parity_for ? layout.parity_for(p, b, k) : layout.parity;
      if (m > kMaxParity) return core::fail(text::kParity, m);
      h.block_index = static_cast<uint16_t>(b);
      h.k = static_cast<uint16_t>(k);
      h.m = static_cast<uint16_t>(m);

      // The block's data shards, the last one of the part padded with zeros.
      std::vector<core::Bytes> originals(k, core::Bytes(len, 0));
      for (size_t s = 0; s < k; ++s) {
        // Position within the part: block 1, shard 2 at 1024 bytes is shard 66, from byte 67,584.
        // Only an empty part has a shard starting at or past the end, and that shard stays all
        // zeros.
        const size_t from = (b * kShardsPerBlock + s) * len;
        if (from < size) {
          const size_t n = std::min(len, size - from);
          std::copy_n(data.begin() + static_cast<ptrdiff_t>(from), n, originals[s].begin());
        }
        h.shard_index = static_cast<uint16_t>(s);
        out.push_back(make(h, originals[s]));
      }
      if (m == 0) continue;

      std::vector<core::ByteView> views(originals.begin(), originals.end());
      std::vector<core::Bytes> recovery(m, core::Bytes(len));
      std::vector<std::span<uint8_t>> targets(recovery.begin(), recovery.end());
      // Parity covers the zero padding too, since the codec is given shards that all have the
      // length `len`.
      if (auto ok = codec.encode(k, m, len, views, targets); !ok) return std::unexpected(ok.error());
      // A copy, so that the parity flag does not stay set for the next block's data shards.
      VideoFragmentHeader ph = h;
      ph.flags |= VideoFragmentHeader::kParity;
      for (size_t j = 0; j < m; ++j) {
        // Parity indexes follow the data: k = 2 and m = 3 give 2, 3 and 4.
        ph.shard_index = static_cast<uint16_t>(k + j);
        out.push_back(make(ph, recovery[j]));
      }
    }
  }
  return out;
}

}  // namespace varnel::peer
