// Negative acknowledgements of video shards: what the reassembler proposes to
// ask the host for again.
//
// Payload on channel 6, little-endian:
//   0   1  channel, 6
//   1   1  subtype: 2 for the main stream, 3 for an extra display's stream
//   2   1  stream id, only with subtype 3
//   .   1  count: entries, at most 64
//   .   14 × count  per entry: frame id u32, block u16, bitmap u64
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/bytes.h"
#include "proto/wire.h"

namespace varnel::transport::nack {

// One request: some data shards of one block, or a whole part.
struct NackEntry {
  // Bit s asks for data shard s of the block; all 64 bits ask for the whole part.
  uint64_t bitmap = 0;
  uint32_t frame_id = 0;
  // The block index; for a multi-part frame the part index sits in bits 12-15.
  uint16_t block = 0;

  friend bool operator==(const NackEntry&, const NackEntry&) = default;
};

// Asks for every shard of a part.
inline constexpr uint64_t kWholePart = ~uint64_t{0};

inline constexpr uint8_t kChannel = static_cast<uint8_t>(proto::wire::Channel::Feedback);
inline constexpr uint8_t kMainSubtype = 2;
inline constexpr uint8_t kExtraSubtype = 3;
// Entries in one payload; a longer list goes out in several.
inline constexpr size_t kMaxEntries = 64;
inline constexpr size_t kEntrySize = 14;

// Clears `out` and writes the NACK payload of the first 64 entries. Stream id
// 0 is the main stream; any other id names an extra display's stream.
void encode(uint8_t stream_id, std::span<const NackEntry> entries, core::Bytes& out);

}  // namespace varnel::transport::nack
