/*
 * Synthesizes a sine tone, encodes it with libopus and frames each packet for the wire. The sample
 * and sequence counters live in the object, so successive next_payload() calls continue one
 * stream.
 */
#include "peer/audio_source.h"

#include <array>
#include <cmath>
#include <numbers>

#include <opus.h>

namespace varnel::peer {

void AudioSource::Free::operator()(OpusEncoder* encoder) const { opus_encoder_destroy(encoder); }

core::Result<AudioSource> AudioSource::create(AudioSourceConfig config) {
  int error = OPUS_OK;
  OpusEncoder* encoder = opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (encoder == nullptr || error != OPUS_OK) return core::fail("opus_encoder_create : {}", opus_strerror(error));
  return AudioSource(config, encoder);
}

core::Result<core::Bytes> AudioSource::next_payload(uint64_t timestamp_us) {
  std::array<float, kFrameSamples * kChannels> pcm{};
  // sample_ runs on across calls to keep the phase continuous: 10 ms of 440 Hz is 4.4 cycles, so
  // restarting at zero would click at each packet.
  for (int i = 0; i < kFrameSamples; ++i, ++sample_) {
    const double t = double(sample_) / kSampleRate;
    const float v = float(config_.amplitude * std::sin(2 * std::numbers::pi * config_.tone_hz * t));
    pcm[size_t(i) * 2] = v;
    pcm[size_t(i) * 2 + 1] = v;
  }
  std::array<uint8_t, 1500> opus{};
  const opus_int32 n = opus_encode_float(encoder_.get(), pcm.data(), kFrameSamples, opus.data(), opus.size());
  if (n < 0) return core::fail("opus_encode_float : {}", opus_strerror(n));
  core::Bytes payload;
  // A 16-byte little-endian header (1 + 1 + 4 + 8 + 2) precedes the Opus data. The sequence number
  // advances only here, after a successful encode.
  core::ByteWriter(payload)
      .u8(2)
      .u8(0)
      .u32le(sequence_++)
      .u64le(timestamp_us)
      .u16le(uint16_t(n))
      .bytes(core::ByteView(opus.data(), size_t(n)));
  return payload;
}

}  // namespace varnel::peer
