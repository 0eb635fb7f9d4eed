// The one audio format of the client: 48 kHz, stereo, 32-bit float samples
// interleaved left, right. One packet of the host is 10 ms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnel::audio {

inline constexpr int kSampleRate = 48'000;
inline constexpr int kChannels = 2;
inline constexpr size_t kFramesPerPacket = 480;
inline constexpr size_t kSamplesPerPacket = kFramesPerPacket * kChannels;  // 960
// Interleaved samples per millisecond, for showing sample counts as time.
inline constexpr uint64_t kSamplesPerMs = 96;

}  // namespace varnel::audio
