#include "transport/video/salvage.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "transport/video/unit_buffers.h"

namespace varnel::transport::video {

namespace {

// Where the first 00 00 01 start code of `run` whose 01 lies at `from` or
// later begins, if there is one. Looks for the 01 and checks the two bytes
// before it.
std::optional<size_t> start_code(core::ByteView run, size_t from) {
  from = std::max<size_t>(from, 2);
  while (from < run.size()) {
    const void* hit = std::memchr(run.data() + from, 0x01, run.size() - from);
    if (!hit) break;
    const size_t one = static_cast<size_t>(static_cast<const uint8_t*>(hit) - run.data());
    if (run[one - 1] == 0 && run[one - 2] == 0) return one - 2;
    from = one + 1;
  }
  return std::nullopt;
}

// Appends the whole units of one run of present bytes. `reaches_end`: the run
// ends where the part's data ends, so its last unit is whole too.
void keep_units(core::ByteView run, bool reaches_end, core::Bytes& out) {
  for (auto at = start_code(run, 0); at;) {
    const auto next = start_code(run, *at + 3);
    size_t end;
    if (next) {
      end = *next;
    } else if (reaches_end) {
      end = run.size();
    } else {
      break;  // cut by a missing shard: the unit may go on beyond the run
    }
    out.push_back(0);
    out.insert(out.end(), run.begin() + static_cast<ptrdiff_t>(*at), run.begin() + static_cast<ptrdiff_t>(end));
    at = next;
  }
}

// Feeds each maximal run of present data shards of a started part to
// keep_units. A block is 64 bits of presence (all set once it is done), so
// runs are found a word at a time.
void salvage_part(const Part& part, core::Bytes& out) {
  const size_t shard_len = part.shard_len;
  // The reassembler sizes buffer and blocks for `size`; the bounds only keep
  // a hand-made Partial from reading beyond them.
  const size_t data_end = std::min<size_t>(part.size, part.buffer.size());
  const size_t shards =
      std::min((size_t{part.size} + shard_len - 1) / shard_len, part.blocks.size() * kShardsPerBlock);
  auto present = [&](size_t b) { return part.blocks[b].done ? ~uint64_t{0} : part.blocks[b].received; };

  std::optional<size_t> run_from;
  auto keep_run = [&](size_t from, size_t to) {
    const size_t begin = from * shard_len;
    const size_t end = std::min(data_end, to * shard_len);
    if (end > begin && end - begin >= 3) {
      keep_units(part.buffer.view().subspan(begin, end - begin), to * shard_len >= part.size, out);
    }
  };

  for (size_t first = 0; first < shards; first += kShardsPerBlock) {
    const size_t in_block = std::min(kShardsPerBlock, shards - first);
    const uint64_t bits = present(first / kShardsPerBlock);
    size_t s = 0;
    while (s < in_block) {
      const uint64_t rest = bits >> s;
      const bool here = rest & 1;
      // How far the current state (present or missing) goes in this block.
      const auto same = static_cast<size_t>(here ? std::countr_one(rest) : std::countr_zero(rest));
      const size_t len = std::min(same, in_block - s);
      if (here && !run_from) run_from = first + s;
      if (!here && run_from) {
        keep_run(*run_from, first + s);
        run_from.reset();
      }
      s += len;
    }
  }
  if (run_from) keep_run(*run_from, shards);
}

}  // namespace

std::optional<AssembledFrame> salvage(uint32_t frame_id, const Partial& frame) {
  if (frame.keyframe) return std::nullopt;
  size_t present = 0;
  for (const Part& part : frame.parts) present += part.size;
  // What is rescued is at most what arrived, with a zero byte per unit.
  core::Bytes out = unit_buffers().take(present + present / 3);
  for (const Part& part : frame.parts) {
    if (part.started()) salvage_part(part, out);
  }
  if (out.empty()) {
    unit_buffers().give(std::move(out));
    return std::nullopt;
  }
  AssembledFrame f;
  f.data = std::move(out);
  f.timestamp = frame.timestamp;
  f.first_seen = frame.first_seen;
  f.frame_id = frame_id;
  f.rebuilt = frame.rebuilt;
  f.keyframe = false;
  f.recovery_point = frame.recovery_point;
  f.salvaged = true;
  f.generation = frame.generation;
  f.stream_id = frame.stream_id;
  f.parts = static_cast<uint8_t>(frame.parts.size());
  return f;
}

}  // namespace varnel::transport::video
