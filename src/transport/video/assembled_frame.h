// A video frame as the reassembler hands it on: one whole access unit, or
// the whole NAL units rescued from a frame that will never complete.
#pragma once

#include <cstdint>

#include "core/bytes.h"

namespace varnel::transport::video {

struct AssembledFrame {
  core::Bytes data;          // the access unit (Annex-B for H.264 and H.265)
  uint64_t timestamp = 0;    // the host's, from the fragment header
  uint64_t first_seen = 0;   // arrival of the frame's first fragment, µs since start
  uint32_t frame_id = 0;
  uint32_t rebuilt = 0;      // data shards rebuilt from parity
  bool keyframe = false;     // always false in a salvaged frame
  bool recovery_point = false;
  bool salvaged = false;     // rescued units of an incomplete frame
  uint8_t generation = 0;
  uint8_t stream_id = 0;
  uint8_t parts = 0;

  friend bool operator==(const AssembledFrame&, const AssembledFrame&) = default;
};

}  // namespace varnel::transport::video
