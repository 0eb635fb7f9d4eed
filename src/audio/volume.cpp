/*
 * Holds one process-wide volume in an atomic and scales samples in place; relaxed order is enough
 * because no other data is published with it.
 */
#include "audio/volume.h"

#include <atomic>

namespace varnel::audio {

namespace {
std::atomic<uint8_t> g_stream_volume{kFullVolume};
}

void set_stream_volume(uint8_t percent) { g_stream_volume.store(percent, std::memory_order_relaxed); }
uint8_t stream_volume() { return g_stream_volume.load(std::memory_order_relaxed); }

void apply_volume(std::span<float> samples, uint8_t volume) {
  if (volume >= kFullVolume) return;
  float gain = static_cast<float>(volume) / 100.0f;
  gain *= gain;
  for (float& s : samples) s *= gain;
}

}  // namespace varnel::audio
