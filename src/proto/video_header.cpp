/*
 * Reads the fixed 32-byte header of a video fragment into a struct, then refuses values that
 * contradict each other or fall outside their range.
 */
#include "proto/video_header.h"

namespace varnel::proto::wire {

namespace {

constexpr uint16_t kMaxDataShards = 64;

std::unexpected<WireError> invalid(const char* field, uint64_t value) {
  return std::unexpected(WireError::invalid(field, value));
}

}  // namespace

WireResult<VideoFragmentHeader> VideoFragmentHeader::decode(core::ByteView payload) {
  // This one test covers all the fixed offsets read below.
  if (payload.size() < kSize) return std::unexpected(WireError::short_of(kSize, payload.size()));
  const uint8_t* p = payload.data();
  VideoFragmentHeader h;
  h.channel = p[0];
  h.flags = p[1];
  h.generation = p[2];
  h.stream_id = p[3];
  h.frame_id = core::load_u32le(p + 4);
  h.timestamp = core::load_u64le(p + 8);
  h.size = core::load_u32le(p + 16);
  h.block_index = core::load_u16le(p + 20);
  h.block_count = core::load_u16le(p + 22);
  h.shard_index = core::load_u16le(p + 24);
  h.k = core::load_u16le(p + 26);
  h.m = core::load_u16le(p + 28);
  h.shard_len = core::load_u16le(p + 30);

  if (h.channel != kChannel) return invalid("channel", h.channel);
  if (h.k < 1 || h.k > kMaxDataShards) return invalid("k", h.k);
  // The host sums in 16 bits, so a huge m wraps round to a small bound.
  const auto shard_bound = static_cast<uint16_t>(h.k + h.m);
  if (h.shard_index >= shard_bound) return invalid("shard_index", h.shard_index);
  // Also refuses a block_count of 0, as no index is below it.
  if (h.block_index >= h.block_count) return invalid("block_index", h.block_index);
  return h;
}

}  // namespace varnel::proto::wire
