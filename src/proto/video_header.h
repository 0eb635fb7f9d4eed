// The 32-byte header at the start of every video fragment (payload channel
// 1 of a sealed packet). The host cuts each encoded frame into up to eight
// parts, each part into equal shards, groups the shards into blocks of at
// most 64 data shards and adds up to 64 parity shards per block; this header
// says where one shard belongs. Integers are little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "proto/wire.h"

namespace varnel::proto::wire {

struct VideoFragmentHeader {
  static constexpr size_t kSize = 32;
  static constexpr uint8_t kChannel = 1;

  // Bits of `flags`.
  static constexpr uint8_t kKeyFrame = 0x01;
  // The first frame the host encodes after a reference invalidation.
  static constexpr uint8_t kRecoveryPoint = 0x02;
  static constexpr uint8_t kParity = 0x04;
  static constexpr uint8_t kMultiPart = 0x08;
  static constexpr uint8_t kLastPart = 0x10;
  // Bits 5-7: the part index, meaningful only with kMultiPart.
  static constexpr int kPartIndexShift = 5;

  uint8_t channel = kChannel;
  uint8_t flags = 0;
  uint8_t generation = 0;   // low 8 bits of the stream configuration's generation
  uint8_t stream_id = 0;    // 0 the main display, others an extra display stream
  uint32_t frame_id = 0;    // +1 per frame, wrapping
  uint64_t timestamp = 0;   // host clock, carried unchanged to the frame
  uint32_t size = 0;        // bytes of this part's data (the frame's, single-part)
  uint16_t block_index = 0;
  uint16_t block_count = 0;  // blocks of the part
  uint16_t shard_index = 0;  // 0..k-1 data, k..k+m-1 parity
  uint16_t k = 0;            // data shards of this block, 1 to 64
  uint16_t m = 0;            // parity shards of this block, 0 to 64
  uint16_t shard_len = 0;    // bytes of every shard of the part

  bool keyframe() const { return flags & kKeyFrame; }
  bool recovery_point() const { return flags & kRecoveryPoint; }
  bool parity() const { return flags & kParity; }
  bool multi_part() const { return flags & kMultiPart; }
  bool last_part() const { return flags & kLastPart; }
  // Bits 5-7 as they are, whether or not the frame is multi-part.
  uint8_t part_bits() const { return static_cast<uint8_t>(flags >> kPartIndexShift); }

  // Reads the header at the start of a channel-1 payload; the shard after it
  // is not looked at. Checks in this order, n the payload length: n < 32
  // Short{32, n}; channel not 1 Invalid{"channel"}; k outside 1..64
  // Invalid{"k"}; shard_index not below k + m taken in 16 bits (as the host
  // computes it) Invalid{"shard_index"}; block_index not below block_count
  // Invalid{"block_index"}.
  [[nodiscard]] static WireResult<VideoFragmentHeader> decode(core::ByteView payload);

  friend bool operator==(const VideoFragmentHeader&, const VideoFragmentHeader&) = default;
};

}  // namespace varnel::proto::wire
