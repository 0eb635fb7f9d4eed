// A frame under reassembly: its parts, their blocks, and the shards stored so
// far. Data shards go straight to their final place in the part's buffer;
// parity shards wait in the part's parity store until their block completes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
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
// What a reassembler may hold in all, across its frames and the spare
// storage it keeps for the next ones: twice what one part may claim, far
// above any real frame. Beyond it the oldest incomplete frames go first.
inline constexpr uint64_t kMaxHeldBytes = 2 * kMaxPartBytes;  // 256 MiB

// A part's bytes. Shards are written into it one by one and only shards
// written are ever read (the gaps an odd layout leaves are cleared when the
// frame is joined), so nothing clears it on the way. Its storage is one of
// two kinds:
// - a whole buffer from unit_buffers(), whose bytes exist already (it held
//   an earlier frame): the part's data is written straight into what will
//   be the frame's data, and the buffer leaves with the frame, uncopied;
// - room allocated and never cleared, so that a part declaring far more
//   than arrives costs the pages its fragments write, not the clearing of
//   all it declared; the frame's data is copied out of it.
// Room allocated is kept while a whole buffer is in use, so that a part
// that later finds no whole buffer to hold it needs no new storage.
class ShardBuffer {
 public:
  using value_type = uint8_t;

  // Bytes in use: the started blocks' data shards.
  size_t size() const { return size_; }
  // Bytes that can be used without new storage.
  size_t room() const { return whole_.empty() ? room_ : whole_.size(); }
  // Bytes of storage held, of both kinds.
  size_t capacity() const { return room_ + whole_.capacity(); }
  // Bytes of storage held in the whole buffer.
  size_t whole_capacity() const { return whole_.capacity(); }
  // Whether the storage is a whole buffer, which release() hands on.
  bool whole() const { return !whole_.empty(); }
  uint8_t* data() { return whole_.empty() ? bytes_.get() : whole_.data(); }
  const uint8_t* data() const { return whole_.empty() ? bytes_.get() : whole_.data(); }
  std::span<uint8_t> span() { return {data(), size_}; }
  core::ByteView view() const { return {data(), size_}; }

  // Room for `n` bytes; the first size() bytes are kept. Beyond a whole
  // buffer's bytes the storage becomes the room allocated (anew when too
  // small), and the whole buffer goes back to unit_buffers().
  void reserve(size_t n);
  // The new bytes are whatever the storage held.
  void resize(size_t n) {
    reserve(n);
    size_ = n;
  }
  void clear() { size_ = 0; }

  // Takes `buffer` (not empty) as its storage, its bytes as the room, in
  // place of the whole buffer it had (the room allocated stays).
  void adopt(core::Bytes&& buffer);
  // Hands the whole buffer on as its first `n` bytes (at most room()),
  // leaving this one with the room allocated.
  [[nodiscard]] core::Bytes release(size_t n);

 private:
  std::unique_ptr<uint8_t[]> bytes_;
  size_t room_ = 0;  // of bytes_
  core::Bytes whole_;
  size_t size_ = 0;
};

// A parity shard waiting for its block to complete. Its bytes sit in the
// part's parity store, so that storing one allocates nothing once the store
// has grown to what a stream needs.
struct ParityShard {
  uint16_t block = 0;   // block index in the part
  uint16_t index = 0;   // shard index in the block: k..k+m-1
  uint32_t offset = 0;  // where its shard_len bytes start in Part::parity_bytes
};

struct Block {
  std::optional<uint64_t> nacked_at;  // time of the last NACK for this block
  uint16_t k = 0;                     // 0 until the block's first fragment
  uint16_t m = 0;
  uint64_t received = 0;              // bit s: data shard s is present
  uint64_t parity = 0;                // bit j: parity shard k + j is stored
  uint32_t count = 0;                 // data shards present
  uint8_t parity_stored = 0;          // bits set in `parity`
  bool done = false;                  // all data present or rebuilt

  // Parity shards stored for this block.
  size_t parity_count() const { return parity_stored; }
};

struct Part {
  std::optional<uint64_t> nacked_at;  // time of the last NACK for the whole part
  std::vector<Block> blocks;          // block_count long once started
  // Data shard (b, s) sits at (b x 64 + s) x shard_len. Room for the
  // part's data is made when it starts; the size covers the started
  // blocks' data shards.
  ShardBuffer buffer;
  // The parity shards of blocks not done yet, in arrival order, and their
  // bytes.
  std::vector<ParityShard> parity;
  core::Bytes parity_bytes;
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
