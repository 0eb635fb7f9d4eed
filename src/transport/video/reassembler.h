// Reassembly of video frames from their fragments (payload channel 1), one
// reassembler per video stream. It stores fragments, completes blocks,
// rebuilds missing data shards from parity, delivers complete frames in
// order, reports the frames that were skipped, rescues whole NAL units of
// abandoned frames, drops stale frames on request and proposes the missing
// shards worth a NACK.
//
// A plain data structure: the network thread owns it and passes the time in
// (µs since the process-wide start instant). Bad, late or duplicate
// fragments are dropped without a word and counted.
//
// Memory: a part's buffer is never cleared, so a part occupies the pages
// its fragments write, whatever it declares; and everything held (frames
// under reassembly and the spare storage kept for the next ones, counted at
// their full size) stays within kMaxHeldBytes: to make room, spare storage
// goes first, then the oldest incomplete frames, counted. In a steady
// stream nothing is allocated: finished frames' records, parts, blocks and
// parity stores are kept and reused, and a part's data is written into a
// buffer from unit_buffers() that leaves with the frame, uncopied, and
// that its consumer gives back (a frame of several parts, or one that
// found no such buffer, is copied into one).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "transport/fec/rs16.h"
#include "transport/nack.h"
#include "transport/video/assembled_frame.h"
#include "transport/video/partial.h"

namespace varnel::transport::video {

// What a push that completes a frame gives.
struct Completed {
  // At most this many ids in `lost`; `skipped` has the full count.
  static constexpr size_t kMaxLost = 256;

  AssembledFrame frame;
  // Frames that will never be delivered whole (salvaged ones included),
  // largest id first, the first kMaxLost of them.
  std::vector<uint32_t> lost;
  // Whole NAL units rescued from abandoned frames, largest id first.
  std::vector<AssembledFrame> salvaged;
  // How many frames were skipped in all: lost's ids plus those beyond its cap.
  uint64_t skipped = 0;
};

// Fragments dropped, by reason, for the statistics.
struct DropCounters {
  uint64_t malformed = 0;     // bad header, or fields out of bounds
  uint64_t late = 0;          // frame at or behind the last delivered one
  uint64_t inconsistent = 0;  // disagrees with what earlier fragments of its frame said
  uint64_t duplicate = 0;     // that shard is stored already
  uint64_t unneeded = 0;      // its block was complete (parity after the data, mostly)
  uint64_t oversized = 0;     // its frame alone would hold more than kMaxHeldBytes
  // Not fragments: incomplete frames dropped, oldest first, to keep what is
  // held within kMaxHeldBytes.
  uint64_t evicted = 0;

  friend bool operator==(const DropCounters&, const DropCounters&) = default;
};

class Reassembler {
 public:
  Reassembler();

  // Stores one channel-1 payload (header and shard) that arrived at `now`.
  // Gives the frame when this fragment completes it, else nothing (also
  // when the fragment is dropped).
  [[nodiscard]] std::optional<Completed> push(core::ByteView payload, uint64_t now);

  // The missing shards worth asking for again, at most one entry per block
  // (or not-started part) not asked for within `interval` µs, in frame, part
  // and block order; marks them asked at `now`. Of the newest frame only
  // shards below the furthest position received are asked for, since the
  // rest may still be on the way.
  [[nodiscard]] std::vector<nack::NackEntry> nack_candidates(uint64_t now, uint64_t interval);
  // The same into `out` (cleared first), whose storage is reused.
  void nack_candidates(uint64_t now, uint64_t interval, std::vector<nack::NackEntry>& out);

  // Takes back a Completed once its frames have been used: the storage of
  // its lists serves the next one, and data left in it (a frame not posted)
  // goes back to unit_buffers().
  void recycle(Completed&& done);

  // Drops every frame whose first fragment arrived before `deadline` and
  // gives their ids in ascending order. The last delivered id stays.
  std::vector<uint32_t> expire(uint64_t deadline);
  // The same into `out` (cleared first), whose storage is reused.
  void expire(uint64_t deadline, std::vector<uint32_t>& out);

  // Drops every frame, frees the spare storage and forgets the last
  // delivered id (new stream configuration).
  void reset();

  // The id of the last delivered frame, none before the first one.
  std::optional<uint32_t> last() const { return last_; }
  // Frames under reassembly, by plain unsigned id.
  const std::map<uint32_t, Partial>& frames() const { return frames_; }

  const DropCounters& counters() const { return counters_; }
  // Gives the counters since the last call and starts them again from 0.
  DropCounters take_counters();

  // Bytes held in all, at most kMaxHeldBytes: the records, part buffers
  // (their whole room, written or not), block records and parity stores of
  // the frames under reassembly and of the spare storage kept for the next
  // ones.
  size_t held_bytes() const { return held_; }

 private:
  using Frames = std::map<uint32_t, Partial>;

  // The entry of frame `id`, a spare record reused when there is one.
  // (none, false) when there is no room for a record.
  std::pair<Frames::iterator, bool> find_or_add(uint32_t id);
  // Grows `frame`'s parts to `count`, spare parts first.
  void add_parts(Partial& frame, size_t count);
  // Swaps the smallest spare buffer of at least `bytes` into `buffer`.
  void swap_in_spare_buffer(ShardBuffer& buffer, size_t bytes);
  // Room for `bytes` of data in a starting part of `frame`: a whole buffer
  // from unit_buffers() that holds them, which the frame then leaves with,
  // uncopied; else room to copy the frame out of. False when the bound on
  // what is held leaves no room.
  [[nodiscard]] bool room_for_part(ShardBuffer& buffer, size_t bytes, const Partial& frame);
  Completed complete(Frames::iterator done);
  // The access unit: each part's buffer cut to its size, in part order.
  core::Bytes join(std::vector<Part>& parts);
  // Keeps a finished frame's record and parts as spares, or frees them.
  void recycle(Frames::node_type node);
  // Frees a record and all its storage.
  void release(Frames::node_type node);
  // Frees room for `extra` more bytes: spares first, then the oldest
  // incomplete frames other than `keep`. False when even that is not enough.
  [[nodiscard]] bool make_room(size_t extra, const Partial* keep);
  // Grows `v`'s capacity to at least `n` elements (to `n`, or twice the old
  // capacity up to `cap`), within the bound; false when it cannot.
  template <class V>
  [[nodiscard]] bool grow(V& v, size_t n, size_t cap, const Partial& keep);

  std::optional<uint32_t> last_;
  Frames frames_;
  // Records and parts of finished frames, with the storage they grew.
  std::vector<Frames::node_type> spare_frames_;
  std::vector<Part> spare_parts_;
  // The lists of the next Completed.
  std::vector<uint32_t> spare_lost_;
  std::vector<AssembledFrame> spare_salvaged_;
  size_t held_ = 0;
  fec::Codec codec_;
  DropCounters counters_;
};

}  // namespace varnel::transport::video
