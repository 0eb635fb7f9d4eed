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
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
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

  friend bool operator==(const DropCounters&, const DropCounters&) = default;
};

class Reassembler {
 public:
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

  // Drops every frame whose first fragment arrived before `deadline` and
  // gives their ids in ascending order. The last delivered id stays.
  std::vector<uint32_t> expire(uint64_t deadline);

  // Drops every frame and forgets the last delivered id (new stream
  // configuration).
  void reset();

  // The id of the last delivered frame, none before the first one.
  std::optional<uint32_t> last() const { return last_; }
  // Frames under reassembly, by plain unsigned id.
  const std::map<uint32_t, Partial>& frames() const { return frames_; }

  const DropCounters& counters() const { return counters_; }
  // Gives the counters since the last call and starts them again from 0.
  DropCounters take_counters();

  // Bytes held for frames under reassembly: part buffers, block records and
  // stored parity shards.
  size_t held_bytes() const;

 private:
  Completed complete(std::map<uint32_t, Partial>::iterator done);

  std::optional<uint32_t> last_;
  std::map<uint32_t, Partial> frames_;
  fec::Codec codec_;
  DropCounters counters_;
};

}  // namespace varnel::transport::video
