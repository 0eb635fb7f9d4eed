// The stream volume: one process-wide percentage (0 to 100) that the stream
// window sets from the overlay's preference and the playback thread reads,
// without a lock, for every 10 ms it plays.
#pragma once

#include <cstdint>
#include <span>

namespace varnel::audio {

inline constexpr uint8_t kFullVolume = 100;

void set_stream_volume(uint8_t percent);
uint8_t stream_volume();

// Scales by (volume / 100)², closer to how loudness is heard than a straight
// line; 100 and above leave the samples as they are.
void apply_volume(std::span<float> samples, uint8_t volume);

}  // namespace varnel::audio
