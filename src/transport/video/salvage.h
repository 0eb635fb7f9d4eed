// Rescue of the whole NAL units of a frame that will never complete, so the
// decoder can still use what arrived of a non-key frame.
#pragma once

#include <cstdint>
#include <optional>

#include "transport/video/assembled_frame.h"
#include "transport/video/partial.h"

namespace varnel::transport::video {

// Walks each started part's runs of present data shards (a shard of a done
// block counts as present) and keeps every NAL unit that lies whole inside a
// run: from its 00 00 01 start code to the next start code, or to the run's
// end when the run reaches the end of the part's data. Each kept unit is
// written with a 4-byte start code. None for a key frame (its units alone
// would mislead the decoder) or when nothing whole was found.
[[nodiscard]] std::optional<AssembledFrame> salvage(uint32_t frame_id, const Partial& frame);

}  // namespace varnel::transport::video
