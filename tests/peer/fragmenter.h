// The host's side of video fragmentation, for tests: cuts an access unit
// into parts, shards and blocks with the 32-byte fragment header, and adds
// the Reed-Solomon parity the host sends. What comes out are channel-1
// payloads, ready to be sealed or pushed straight into a reassembler.
//
// Layout, as the host does it: a part of `size` bytes is cut into
// ceil(size / shard_len) shards (at least one; the last padded with zeros);
// data shard j lies in block j / 64 at index j mod 64, so every block holds
// 64 data shards but the part's last one. Each block then gets its m parity
// shards at indexes k..k+m-1.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "proto/video_header.h"

namespace varnel::peer {

// How to cut one frame.
struct FrameLayout {
  uint32_t frame_id = 0;
  uint64_t timestamp = 0;
  bool keyframe = false;
  bool recovery_point = false;
  uint8_t generation = 0;
  uint8_t stream_id = 0;
  // 1 to 8. More than one makes a multi-part frame: the access unit is split
  // into parts as equal as can be (the first ones one byte longer), each
  // fragment carries its part index, and the last part's carry the
  // last-part flag.
  size_t parts = 1;
  uint16_t shard_len = 1024;  // even, at least 2
  uint16_t parity = 0;        // m of every block, 0 to 64
  // When set, gives the m of each block instead: (part, block, k of the block).
  std::function<uint16_t(size_t part, size_t block, size_t k)> parity_for;
};

struct Fragment {
  proto::wire::VideoFragmentHeader header;  // what the payload's header says
  core::Bytes payload;                      // header and shard, as sent

  size_t part() const { return header.multi_part() ? header.part_bits() : 0; }
  bool is_parity() const { return header.parity(); }
};

// The fragments of one frame in the host's sending order: part by part,
// block by block, each block's data shards and then its parity shards.
// Fails on a layout the format cannot carry (parts outside 1..8, an odd or
// too short shard length, m above 64, more than 65,535 blocks in a part).
[[nodiscard]] core::Result<std::vector<Fragment>> fragment(core::ByteView access_unit, const FrameLayout& layout);

// The 32 header bytes for any field values, valid or not.
[[nodiscard]] std::array<uint8_t, proto::wire::VideoFragmentHeader::kSize> encode_header(
    const proto::wire::VideoFragmentHeader& header);

// Raw mode, for negative tests: the header as given, followed by `shard`
// whatever its length.
[[nodiscard]] core::Bytes raw_fragment(const proto::wire::VideoFragmentHeader& header, core::ByteView shard);

}  // namespace varnel::peer
