// A frame under reassembly: its parts, their blocks, and the shards stored so
// far. Data shards go straight to their final place in the part's buffer;
// parity shards wait beside their block until it completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/bytes.h"

namespace varnel::transport::video {

inline constexpr size_t kShardsPerBlock = 64;
inline constexpr size_t kMaxParityShards = 64;
inline constexpr size_t kMaxParts = 8;
// What one part may claim: its buffer, block_count x 64 x shard_len bytes...
inline constexpr uint64_t kMaxPartBytes = 0x8000000;  // 128 MiB
// ...and, in a multi-part frame, its number of blocks (so the block field
// of a NACK keeps 4 bits for the part index).
inline constexpr size_t kMaxMultiPartBlocks = 4096;

// A parity shard waiting for its block to complete.
struct ParityShard {
  uint16_t index = 0;  // shard index in the block: k..k+m-1
  core::Bytes bytes;
};

struct Block {
  std::optional<uint64_t> nacked_at;  // time of the last NACK for this block
  std::vector<ParityShard> parity;    // in arrival order
  uint16_t k = 0;                     // 0 until the block's first fragment
  uint16_t m = 0;
  uint64_t received = 0;              // bit s: data shard s is present
  uint32_t count = 0;                 // data shards present
  bool done = false;                  // all data present or rebuilt
};

struct Part {
  std::optional<uint64_t> nacked_at;  // time of the last NACK for the whole part
  std::vector<Block> blocks;          // block_count long once started
  // Zero-filled; data shard (b, s) sits at (b x 64 + s) x shard_len. It
  // holds the whole shards that cover `size`, or all block_count x 64 x
  // shard_len bytes once a started block's data shards reach beyond that.
  core::Bytes buffer;
  uint32_t size = 0;                  // bytes of the part's data
  uint16_t shard_len = 0;             // 0 until the part's first fragment
  uint32_t blocks_done = 0;

  bool started() const { return shard_len != 0; }
};

struct Partial {
  std::optional<uint8_t> last_part;  // index of the frame's last part, once known
  std::vector<Part> parts;           // by part index
  uint64_t timestamp = 0;            // from the fragment that created the entry
  uint64_t first_seen = 0;           // µs since start
  // Progress: the largest (part x 2^32 + shard index + 1) + block x 128 of
  // the fragments stored, which bounds what a NACK asks of the newest frame.
  uint64_t mark = 0;
  uint32_t parts_done = 0;
  uint32_t rebuilt = 0;              // data shards rebuilt from parity
  bool keyframe = false;
  bool recovery_point = false;
  bool multi_part = false;
  uint8_t generation = 0;
  uint8_t stream_id = 0;
};

}  // namespace varnel::transport::video
