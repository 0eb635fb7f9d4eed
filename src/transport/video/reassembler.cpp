#include "transport/video/reassembler.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <utility>

#include "core/wrap.h"
#include "proto/video_header.h"
#include "transport/video/recover.h"
#include "transport/video/salvage.h"
#include "transport/video/unit_buffers.h"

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

// Records and parts of finished frames kept for the next ones: more than
// the frames a stream has under reassembly at once.
constexpr size_t kSpareFrames = 16;
constexpr size_t kSpareParts = 16;
// A spare part keeps a buffer up to this size: a rare huge frame's goes.
constexpr size_t kSpareBufferBytes = size_t{16} << 20;
// What a frame's record holds besides its parts' storage: the map node and
// its room for every part.
constexpr size_t kRecordBytes =
    sizeof(std::map<uint32_t, Partial>::value_type) + 4 * sizeof(void*) + kMaxParts * sizeof(Part);

// What `v` can take without new storage.
template <class T>
size_t room_of(const std::vector<T>& v) {
  return v.capacity();
}
size_t room_of(const ShardBuffer& b) { return b.room(); }

// What a part holds.
size_t storage(const Part& p) {
  return p.buffer.capacity() + p.blocks.capacity() * sizeof(Block) + p.parity.capacity() * sizeof(ParityShard) +
         p.parity_bytes.capacity();
}

// Clears what no shard of a complete part wrote: after a block of fewer
// than 64 data shards that is not the part's last (an odd sender's
// layout), up to the next block.
void clear_gaps(Part& p) {
  const size_t block_bytes = kShardsPerBlock * p.shard_len;
  for (size_t b = 0; b < p.blocks.size(); ++b) {
    const size_t from = b * block_bytes + size_t{p.blocks[b].k} * p.shard_len;
    const size_t to = std::min((b + 1) * block_bytes, p.buffer.size());
    if (from < to) std::memset(p.buffer.data() + from, 0, to - from);
  }
}

// Empties a part for the next frame; its storage stays.
void clear_part(Part& p) {
  p.nacked_at.reset();
  p.blocks.clear();
  p.buffer.clear();
  p.parity.clear();
  p.parity_bytes.clear();
  p.size = 0;
  p.shard_len = 0;
  p.blocks_done = 0;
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

Reassembler::Reassembler() {
  spare_frames_.reserve(kSpareFrames);
  spare_parts_.reserve(kSpareParts);
}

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
  auto oversized = [&] {
    ++counters_.oversized;
    return std::nullopt;
  };

  auto [entry, created] = find_or_add(h.frame_id);
  if (entry == frames_.end()) return oversized();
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

  if (frame.parts.size() <= part_index) add_parts(frame, size_t{part_index} + 1);
  frame.mark = std::max(frame.mark, position(part_index, h.block_index, size_t{h.shard_index} + 1));

  Part& part = frame.parts[part_index];
  const size_t shard_len = h.shard_len;
  // The shards that hold the part's data.
  const size_t data_bytes = round_up(h.size, shard_len);
  if (!part.started()) {
    if (!grow(part.blocks, h.block_count, h.block_count, frame) || !room_for_part(part.buffer, data_bytes, frame)) {
      return oversized();
    }
    part.size = h.size;
    part.shard_len = h.shard_len;
    part.blocks.assign(h.block_count, Block{});
  } else if (part.shard_len != h.shard_len || part.size != h.size || part.blocks.size() != h.block_count) {
    return inconsistent();
  }

  Block& block = part.blocks[h.block_index];
  if (block.done) {
    ++counters_.unneeded;
    return std::nullopt;
  }
  const size_t block_offset = size_t{h.block_index} * kShardsPerBlock * shard_len;
  if (block.k == 0) {
    // The buffer's size covers the started blocks' data shards (where
    // recovery writes too); a block whose data shards go beyond the part's
    // size (an odd sender's layout) needs more room than the data.
    const size_t reach = block_offset + size_t{h.k} * shard_len;
    if (reach > part.buffer.size()) {
      if (!grow(part.buffer, reach, reach, frame)) return oversized();
      part.buffer.resize(reach);
    }
    block.k = h.k;
    block.m = h.m;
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
    const uint64_t bit = uint64_t{1} << (h.shard_index - h.k);
    if (block.parity & bit) {
      ++counters_.duplicate;
      return std::nullopt;
    }
    // The first parity shard of a block makes room for all the block may
    // store, so that the store reaches its working size in a few frames.
    const size_t offset = part.parity_bytes.size();
    const size_t room = block.parity == 0 ? block.m : 1;
    if (!grow(part.parity_bytes, offset + room * shard_len, std::numeric_limits<size_t>::max(), frame) ||
        !grow(part.parity, part.parity.size() + room, std::numeric_limits<size_t>::max(), frame)) {
      return oversized();
    }
    part.parity_bytes.insert(part.parity_bytes.end(), shard.begin(), shard.begin() + static_cast<ptrdiff_t>(shard_len));
    part.parity.push_back({h.block_index, h.shard_index, static_cast<uint32_t>(offset)});
    block.parity |= bit;
    ++block.parity_stored;
  }

  if (block.count + block.parity_count() < block.k) return std::nullopt;
  if (block.count < block.k) {
    std::array<ParityView, kMaxParityShards> parity;
    size_t stored = 0;
    for (const ParityShard& p : part.parity) {
      if (p.block != h.block_index || stored == parity.size()) continue;
      parity[stored++] = {p.index, core::ByteView(part.parity_bytes).subspan(p.offset, shard_len)};
    }
    auto region = part.buffer.span().subspan(block_offset, size_t{block.k} * shard_len);
    auto rebuilt = recover(block, std::span(parity).first(stored), region, shard_len, codec_);
    // The block stays open with its parity; the next fragment tries again.
    if (!rebuilt) return std::nullopt;
    frame.rebuilt += static_cast<uint32_t>(*rebuilt);
  }
  block.done = true;
  if (block.parity != 0) {
    std::erase_if(part.parity, [&](const ParityShard& p) { return p.block == h.block_index; });
    block.parity = 0;
    block.parity_stored = 0;
    if (part.parity.empty()) part.parity_bytes.clear();
  }
  if (++part.blocks_done < part.blocks.size()) return std::nullopt;

  ++frame.parts_done;
  if (!frame.last_part || frame.parts_done <= *frame.last_part) return std::nullopt;
  return complete(entry);
}

std::pair<Reassembler::Frames::iterator, bool> Reassembler::find_or_add(uint32_t id) {
  if (auto found = frames_.find(id); found != frames_.end()) return {found, false};
  if (!spare_frames_.empty()) {
    Frames::node_type node = std::move(spare_frames_.back());
    spare_frames_.pop_back();
    node.key() = id;
    return {frames_.insert(std::move(node)).position, true};
  }
  if (!make_room(kRecordBytes, nullptr)) return {frames_.end(), false};
  held_ += kRecordBytes;
  auto added = frames_.try_emplace(id).first;
  added->second.parts.reserve(kMaxParts);
  return {added, true};
}

void Reassembler::add_parts(Partial& frame, size_t count) {
  while (frame.parts.size() < count) {
    if (spare_parts_.empty()) {
      frame.parts.emplace_back();
    } else {
      frame.parts.push_back(std::move(spare_parts_.back()));
      spare_parts_.pop_back();
    }
  }
}

void Reassembler::swap_in_spare_buffer(ShardBuffer& buffer, size_t bytes) {
  ShardBuffer* best = nullptr;
  for (Part& spare : spare_parts_) {
    const size_t room = spare.buffer.room();
    if (room >= bytes && (best == nullptr || room < best->room())) best = &spare.buffer;
  }
  if (best != nullptr) std::swap(buffer, *best);
}

template <class V>
bool Reassembler::grow(V& v, size_t n, size_t cap, const Partial& keep) {
  if (n <= room_of(v)) return true;
  constexpr size_t kUnit = sizeof(typename V::value_type);
  // What it holds may differ from its room (a whole buffer's capacity).
  const size_t before = v.capacity();
  const size_t want = std::max(n, std::min(cap, 2 * room_of(v)));
  if (!make_room(want > before ? (want - before) * kUnit : 0, &keep)) return false;
  v.reserve(want);
  held_ = held_ + v.capacity() * kUnit - before * kUnit;
  return true;
}

bool Reassembler::room_for_part(ShardBuffer& buffer, size_t bytes, const Partial& frame) {
  if (buffer.whole() && buffer.room() >= bytes) return true;
  core::Bytes whole = unit_buffers().take_whole(bytes);
  if (whole.capacity() >= bytes) {
    const size_t before = buffer.whole_capacity();
    const size_t after = whole.capacity();
    if (make_room(after > before ? after - before : 0, &frame)) {
      // Beyond the bytes it had, clearing once: the frame leaves with it
      // and comes back at its own size, so a stream of frames of about one
      // size clears nothing.
      if (whole.size() < bytes) whole.resize(bytes);
      buffer.adopt(std::move(whole));
      held_ = held_ + after - before;
      return true;
    }
    unit_buffers().give(std::move(whole));
  }
  // Room to copy the frame out of: a spare that holds it serves first (a
  // key frame finds the last one's).
  if (buffer.room() < bytes) swap_in_spare_buffer(buffer, bytes);
  return grow(buffer, bytes, bytes, frame);
}

bool Reassembler::make_room(size_t extra, const Partial* keep) {
  while (held_ + extra > kMaxHeldBytes) {
    if (!spare_parts_.empty()) {
      held_ -= storage(spare_parts_.back());
      spare_parts_.pop_back();
      continue;
    }
    if (!spare_frames_.empty()) {
      held_ -= kRecordBytes;
      spare_frames_.pop_back();
      continue;
    }
    auto oldest = frames_.end();
    for (auto it = frames_.begin(); it != frames_.end(); ++it) {
      if (&it->second == keep) continue;
      if (oldest == frames_.end() || it->second.first_seen < oldest->second.first_seen) oldest = it;
    }
    if (oldest == frames_.end()) return false;
    ++counters_.evicted;
    release(frames_.extract(oldest));
  }
  return true;
}

void Reassembler::recycle(Frames::node_type node) {
  Partial& frame = node.mapped();
  for (Part& part : frame.parts) {
    if (spare_parts_.size() < kSpareParts) {
      if (part.buffer.capacity() > kSpareBufferBytes) {
        held_ -= part.buffer.capacity();
        part.buffer = ShardBuffer();
      }
      clear_part(part);
      spare_parts_.push_back(std::move(part));
    } else {
      held_ -= storage(part);
    }
  }
  // Parts moved out or freed; the record keeps its room for them.
  frame.parts.clear();
  if (spare_frames_.size() == kSpareFrames) {
    held_ -= kRecordBytes;
    return;
  }
  std::vector<Part> room = std::move(frame.parts);
  frame = Partial{};
  frame.parts = std::move(room);
  spare_frames_.push_back(std::move(node));
}

void Reassembler::release(Frames::node_type node) {
  for (const Part& part : node.mapped().parts) held_ -= storage(part);
  held_ -= kRecordBytes;
}

core::Bytes Reassembler::join(std::vector<Part>& parts) {
  size_t total = 0;
  for (const Part& p : parts) total += p.size;
  // The consumer gives the buffer back to the pool when done with it.
  core::Bytes data = unit_buffers().take(total);
  // A buffer grown here goes round the pool from now on: a quarter more than
  // this frame lets the frames of about its size that follow fit in it.
  if (data.capacity() < total) data.reserve(total + total / 4);
  for (Part& p : parts) {
    clear_gaps(p);
    // A part whose blocks declare fewer shards than its size needs ends in zeros.
    const size_t have = std::min<size_t>(p.size, p.buffer.size());
    data.insert(data.end(), p.buffer.data(), p.buffer.data() + have);
    data.resize(data.size() + (p.size - have), 0);
  }
  return data;
}

Completed Reassembler::complete(Frames::iterator done) {
  const uint32_t id = done->first;
  Frames::node_type node = frames_.extract(done);
  Partial& frame = node.mapped();

  Completed out;
  out.lost = std::move(spare_lost_);
  out.lost.clear();
  out.salvaged = std::move(spare_salvaged_);
  out.salvaged.clear();
  // Room for the most either list can hold, once: every older frame, and
  // the ids skipped up to kMaxLost. Reused, the lists then never grow.
  out.lost.reserve(Completed::kMaxLost + frames_.size());
  out.salvaged.reserve(frames_.size());
  AssembledFrame& f = out.frame;
  f.parts = static_cast<uint8_t>(frame.parts.size());
  if (frame.parts.size() == 1 && frame.parts[0].buffer.whole()) {
    Part& p = frame.parts[0];
    clear_gaps(p);
    // A part whose blocks declare fewer shards than its size needs ends in zeros.
    if (p.buffer.size() < p.size) std::memset(p.buffer.data() + p.buffer.size(), 0, p.size - p.buffer.size());
    held_ -= p.buffer.whole_capacity();
    f.data = p.buffer.release(p.size);
  } else {
    f.data = join(frame.parts);
  }
  f.timestamp = frame.timestamp;
  f.first_seen = frame.first_seen;
  f.frame_id = id;
  f.rebuilt = frame.rebuilt;
  f.keyframe = frame.keyframe;
  f.recovery_point = frame.recovery_point;
  f.generation = frame.generation;
  f.stream_id = frame.stream_id;
  recycle(std::move(node));

  // Every older frame still here will never complete: rescue what it can.
  for (auto it = frames_.begin(); it != frames_.end();) {
    const auto next = std::next(it);
    if (core::ahead_of(id, it->first)) {
      out.lost.push_back(it->first);
      if (auto rescued = salvage(it->first, it->second)) out.salvaged.push_back(std::move(*rescued));
      recycle(frames_.extract(it));
    }
    it = next;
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
  // `lost` holds the abandoned frames so far.
  for (uint32_t x : out.lost) {
    if (!in_gap(x)) ++out.skipped;
  }

  if (gap > 0) largest_of_range(*last_ + 1, id - 1, Completed::kMaxLost, out.lost);
  std::ranges::sort(out.lost, std::greater{});
  out.lost.erase(std::unique(out.lost.begin(), out.lost.end()), out.lost.end());
  if (out.lost.size() > Completed::kMaxLost) out.lost.resize(Completed::kMaxLost);

  last_ = id;
  return out;
}

void Reassembler::recycle(Completed&& done) {
  // Whatever data the caller left in them goes back to the pool.
  unit_buffers().give(std::move(done.frame.data));
  for (AssembledFrame& rescued : done.salvaged) unit_buffers().give(std::move(rescued.data));
  done.lost.clear();
  done.salvaged.clear();
  if (done.lost.capacity() > spare_lost_.capacity()) spare_lost_ = std::move(done.lost);
  if (done.salvaged.capacity() > spare_salvaged_.capacity()) spare_salvaged_ = std::move(done.salvaged);
}

std::vector<nack::NackEntry> Reassembler::nack_candidates(uint64_t now, uint64_t interval) {
  std::vector<nack::NackEntry> out;
  nack_candidates(now, interval, out);
  return out;
}

void Reassembler::nack_candidates(uint64_t now, uint64_t interval, std::vector<nack::NackEntry>& out) {
  out.clear();
  // A payload's worth of entries at once: a reused list then grows only for
  // a pass that asks for more than one payload holds.
  out.reserve(nack::kMaxEntries);
  if (frames_.empty()) return;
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
        const size_t have = block.count + block.parity_count();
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
}

std::vector<uint32_t> Reassembler::expire(uint64_t deadline) {
  std::vector<uint32_t> dropped;
  expire(deadline, dropped);
  return dropped;
}

void Reassembler::expire(uint64_t deadline, std::vector<uint32_t>& out) {
  out.clear();
  for (auto it = frames_.begin(); it != frames_.end();) {
    const auto next = std::next(it);
    if (it->second.first_seen < deadline) {
      out.push_back(it->first);
      recycle(frames_.extract(it));
    }
    it = next;
  }
}

void Reassembler::reset() {
  frames_.clear();
  spare_frames_.clear();
  spare_parts_.clear();
  held_ = 0;
  last_.reset();
}

DropCounters Reassembler::take_counters() { return std::exchange(counters_, DropCounters{}); }

}  // namespace varnel::transport::video
