#include "transport/video/reassembler.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "core/wrap.h"
#include "proto/video_header.h"
#include "transport/video/recover.h"
#include "transport/video/salvage.h"

namespace varnel::transport::video {

namespace {

using proto::wire::VideoFragmentHeader;

// Position of data shard s of block b in part p, in the units of
// Partial::mark (which adds one to the shard index of what it records).
uint64_t position(size_t part, size_t block, size_t shard) {
  return (uint64_t{part} << 32) + uint64_t{block} * 128 + shard;
}

size_t round_up(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

uint64_t age(uint64_t now, uint64_t then) { return now > then ? now - then : 0; }

bool asked_within(const std::optional<uint64_t>& nacked_at, uint64_t now, uint64_t interval) {
  return nacked_at && age(now, *nacked_at) < interval;
}

// The fields a fragment may carry at all, whatever is stored.
bool fits_limits(const VideoFragmentHeader& h, size_t shard_bytes) {
  if (shard_bytes < h.shard_len || h.shard_len % 2 != 0 || h.shard_len < 2) return false;
  if (h.block_index >= h.block_count || h.m > kMaxParityShards || h.k < 1 || h.k > kShardsPerBlock) return false;
  if (h.parity() ? (h.shard_index < h.k || h.shard_index >= h.k + h.m) : h.shard_index >= h.k) return false;
  const uint64_t part_bytes = uint64_t{h.block_count} * h.shard_len * kShardsPerBlock;
  if (part_bytes > kMaxPartBytes || part_bytes < h.size) return false;
  if (h.multi_part() && h.block_count > kMaxMultiPartBlocks) return false;
  return true;
}

// The access unit: each part's buffer cut to its size, in part order. A
// single part hands its buffer over without a copy.
core::Bytes join_parts(std::vector<Part>& parts) {
  if (parts.size() == 1) {
    core::Bytes data = std::move(parts.front().buffer);
    data.resize(parts.front().size);
    return data;
  }
  size_t total = 0;
  for (const Part& p : parts) total += p.size;
  core::Bytes data;
  data.reserve(total);
  for (const Part& p : parts) data.insert(data.end(), p.buffer.begin(), p.buffer.begin() + p.size);
  return data;
}

// The `count` largest ids (plain unsigned order) of the ids from `from` to
// `to` inclusive, going forward round the wrap; largest first.
void largest_of_range(uint32_t from, uint32_t to, size_t count, std::vector<uint32_t>& out) {
  auto take_down = [&](uint32_t top, uint32_t bottom) {
    // top >= bottom; at most `count` ids from top downwards.
    const uint64_t available = uint64_t{top} - bottom + 1;
    const uint64_t n = std::min<uint64_t>(available, count);
    for (uint64_t i = 0; i < n; ++i) out.push_back(static_cast<uint32_t>(top - i));
    count -= static_cast<size_t>(n);
  };
  if (from <= to) {
    take_down(to, from);
  } else {
    take_down(std::numeric_limits<uint32_t>::max(), from);
    if (count > 0) take_down(to, 0);
  }
}

}  // namespace

std::optional<Completed> Reassembler::push(core::ByteView payload, uint64_t now) {
  const auto decoded = VideoFragmentHeader::decode(payload);
  if (!decoded) {
    ++counters_.malformed;
    return std::nullopt;
  }
  const VideoFragmentHeader& h = *decoded;
  if (last_ && !core::ahead_of(h.frame_id, *last_)) {
    ++counters_.late;
    return std::nullopt;
  }
  const core::ByteView shard = payload.subspan(VideoFragmentHeader::kSize);
  if (!fits_limits(h, shard.size())) {
    ++counters_.malformed;
    return std::nullopt;
  }
  const bool multi = h.multi_part();
  const uint8_t part_index = multi ? h.part_bits() : 0;
  auto inconsistent = [&] {
    ++counters_.inconsistent;
    return std::nullopt;
  };

  auto [entry, created] = frames_.try_emplace(h.frame_id);
  Partial& frame = entry->second;
  if (created) {
    frame.timestamp = h.timestamp;
    frame.first_seen = now;
    frame.keyframe = h.keyframe();
    frame.recovery_point = h.recovery_point();
    frame.multi_part = multi;
    frame.generation = h.generation;
    frame.stream_id = h.stream_id;
  } else if (frame.multi_part != multi) {
    return inconsistent();
  }

  // Only a fragment marked last (or of a single-part frame) says where the
  // frame ends, and every fragment must agree with it.
  if (multi && !h.last_part()) {
    if (frame.last_part && *frame.last_part <= part_index) return inconsistent();
  } else {
    if (frame.last_part ? *frame.last_part != part_index : frame.parts.size() > size_t{part_index} + 1) {
      return inconsistent();
    }
    frame.last_part = part_index;
  }

  if (frame.parts.size() <= part_index) frame.parts.resize(size_t{part_index} + 1);
  frame.mark = std::max(frame.mark, position(part_index, h.block_index, size_t{h.shard_index} + 1));

  Part& part = frame.parts[part_index];
  if (!part.started()) {
    part.size = h.size;
    part.shard_len = h.shard_len;
    part.blocks.resize(h.block_count);
    // The shards that hold the data, not the whole block_count x 64 the
    // part could claim: most frames fill a few shards of one block.
    part.buffer.assign(round_up(h.size, h.shard_len), 0);
  } else if (part.shard_len != h.shard_len || part.size != h.size || part.blocks.size() != h.block_count) {
    return inconsistent();
  }

  Block& block = part.blocks[h.block_index];
  if (block.done) {
    ++counters_.unneeded;
    return std::nullopt;
  }
  const size_t shard_len = h.shard_len;
  const size_t block_offset = size_t{h.block_index} * kShardsPerBlock * shard_len;
  if (block.k == 0) {
    block.k = h.k;
    block.m = h.m;
    // A block whose data shards reach beyond the part's size (an odd
    // sender's layout) gets the whole part's room at once, as much as the
    // part may claim and no more, and growing never happens twice.
    if (block_offset + size_t{block.k} * shard_len > part.buffer.size()) {
      const size_t whole = part.blocks.size() * kShardsPerBlock * shard_len;
      part.buffer.reserve(whole);
      part.buffer.resize(whole, 0);
    }
  } else if (block.k != h.k || block.m != h.m) {
    return inconsistent();
  }

  if (!h.parity()) {
    const uint64_t bit = uint64_t{1} << h.shard_index;
    if (block.received & bit) {
      ++counters_.duplicate;
      return std::nullopt;
    }
    block.received |= bit;
    ++block.count;
    std::memcpy(part.buffer.data() + block_offset + size_t{h.shard_index} * shard_len, shard.data(), shard_len);
  } else {
    auto same_index = [&](const ParityShard& p) { return p.index == h.shard_index; };
    if (std::ranges::any_of(block.parity, same_index)) {
      ++counters_.duplicate;
      return std::nullopt;
    }
    const core::ByteView bytes = shard.first(shard_len);
    block.parity.push_back({h.shard_index, core::Bytes(bytes.begin(), bytes.end())});
  }

  if (block.count + block.parity.size() < block.k) return std::nullopt;
  if (block.count < block.k) {
    auto region = std::span(part.buffer).subspan(block_offset, size_t{block.k} * shard_len);
    auto rebuilt = recover(block, region, shard_len, codec_);
    // The block stays open with its parity; the next fragment tries again.
    if (!rebuilt) return std::nullopt;
    frame.rebuilt += static_cast<uint32_t>(*rebuilt);
  }
  block.done = true;
  std::vector<ParityShard>().swap(block.parity);
  if (++part.blocks_done < part.blocks.size()) return std::nullopt;

  ++frame.parts_done;
  if (!frame.last_part || frame.parts_done <= *frame.last_part) return std::nullopt;
  return complete(entry);
}

Completed Reassembler::complete(std::map<uint32_t, Partial>::iterator done) {
  const uint32_t id = done->first;
  Partial frame = std::move(done->second);
  frames_.erase(done);

  Completed out;
  AssembledFrame& f = out.frame;
  f.parts = static_cast<uint8_t>(frame.parts.size());
  f.data = join_parts(frame.parts);
  f.timestamp = frame.timestamp;
  f.first_seen = frame.first_seen;
  f.frame_id = id;
  f.rebuilt = frame.rebuilt;
  f.keyframe = frame.keyframe;
  f.recovery_point = frame.recovery_point;
  f.generation = frame.generation;
  f.stream_id = frame.stream_id;

  // Every older frame still here will never complete: rescue what it can.
  std::vector<uint32_t> abandoned;
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (!core::ahead_of(id, it->first)) {
      ++it;
      continue;
    }
    abandoned.push_back(it->first);
    if (auto rescued = salvage(it->first, it->second)) out.salvaged.push_back(std::move(*rescued));
    it = frames_.erase(it);
  }
  std::ranges::sort(out.salvaged, std::greater{}, &AssembledFrame::frame_id);

  // Every id between the last delivered frame and this one was skipped too.
  // That gap can span up to 2^31 - 2 ids after a long silence or a host
  // restart, and listing them one by one would take gigabytes: only the
  // kMaxLost largest ids (the order of `lost`) are produced, by arithmetic,
  // and `skipped` counts them all.
  uint64_t gap = 0;
  if (last_) gap = core::forward_diff(id, *last_) - 1;
  auto in_gap = [&](uint32_t x) { return last_ && core::forward_diff(x, *last_) - 1 < gap; };
  out.skipped = gap;
  for (uint32_t x : abandoned) {
    if (!in_gap(x)) ++out.skipped;
  }

  out.lost = std::move(abandoned);
  if (gap > 0) largest_of_range(*last_ + 1, id - 1, Completed::kMaxLost, out.lost);
  std::ranges::sort(out.lost, std::greater{});
  out.lost.erase(std::unique(out.lost.begin(), out.lost.end()), out.lost.end());
  if (out.lost.size() > Completed::kMaxLost) out.lost.resize(Completed::kMaxLost);

  last_ = id;
  return out;
}

std::vector<nack::NackEntry> Reassembler::nack_candidates(uint64_t now, uint64_t interval) {
  std::vector<nack::NackEntry> out;
  if (frames_.empty()) return out;
  const uint32_t newest = frames_.rbegin()->first;

  for (auto& [id, frame] : frames_) {
    // Of the newest frame, what lies beyond the furthest fragment received
    // may simply not have arrived yet.
    const uint64_t limit = id == newest ? frame.mark : std::numeric_limits<uint64_t>::max();
    for (size_t p = 0; p < frame.parts.size(); ++p) {
      Part& part = frame.parts[p];
      const auto part_block = static_cast<uint16_t>(p * kMaxMultiPartBlocks);
      if (!part.started()) {
        if (position(p, 0, 0) < limit && !asked_within(part.nacked_at, now, interval)) {
          part.nacked_at = now;
          out.push_back({nack::kWholePart, id, part_block});
        }
        continue;
      }
      for (size_t b = 0; b < part.blocks.size(); ++b) {
        Block& block = part.blocks[b];
        if (block.done) continue;
        size_t k = block.k;
        if (k == 0) {
          // Only the last block of a part may hold fewer than 64 shards.
          if (b + 1 == part.blocks.size()) continue;
          k = kShardsPerBlock;
        }
        if (asked_within(block.nacked_at, now, interval)) continue;
        const size_t have = block.count + block.parity.size();
        const size_t needed = k > have ? k - have : 0;
        uint64_t bitmap = 0;
        size_t chosen = 0;
        for (size_t s = 0; s < k && chosen < needed && position(p, b, s) < limit; ++s) {
          if ((block.received >> s) & 1) continue;
          bitmap |= uint64_t{1} << s;
          ++chosen;
        }
        if (chosen == 0) continue;
        block.nacked_at = now;
        const auto field = static_cast<uint16_t>(frame.multi_part ? part_block + b : b);
        out.push_back({bitmap, id, field});
      }
    }
  }
  return out;
}

std::vector<uint32_t> Reassembler::expire(uint64_t deadline) {
  std::vector<uint32_t> dropped;
  for (auto it = frames_.begin(); it != frames_.end();) {
    if (it->second.first_seen < deadline) {
      dropped.push_back(it->first);
      it = frames_.erase(it);
    } else {
      ++it;
    }
  }
  return dropped;
}

void Reassembler::reset() {
  frames_.clear();
  last_.reset();
}

DropCounters Reassembler::take_counters() { return std::exchange(counters_, DropCounters{}); }

size_t Reassembler::held_bytes() const {
  size_t total = 0;
  for (const auto& [id, frame] : frames_) {
    for (const Part& part : frame.parts) {
      total += part.buffer.capacity() + part.blocks.capacity() * sizeof(Block);
      for (const Block& block : part.blocks) {
        total += block.parity.capacity() * sizeof(ParityShard);
        for (const ParityShard& p : block.parity) total += p.bytes.capacity();
      }
    }
  }
  return total;
}

}  // namespace varnel::transport::video
