// Shared by the audio tests: audio payloads as the host sends them, an Opus
// encoder for test tones, and frequency measures over decoded samples.
#pragma once

#include <fmt/format.h>
#include <opus.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "audio/format.h"
#include "audio/jitter.h"
#include "audio/packet.h"
#include "core/bytes.h"

namespace varnel::audio::jitter {

// Counters in words in failure messages.
inline void PrintTo(const Counters& c, std::ostream* os) {
  *os << "{received " << c.received << ", played " << c.played << ", concealed " << c.concealed << ", repaired "
      << c.repaired << ", late " << c.late << ", skipped " << c.skipped << ", rebuffers " << c.rebuffers << "}";
}

}  // namespace varnel::audio::jitter

namespace varnel::audio::test {

// The host's audio payload: channel byte, flags, sequence, send time,
// length, the Opus packet, and (flag 0x02) the previous packet's bytes.
inline core::Bytes audio_payload(uint32_t sequence, uint64_t timestamp_us, core::ByteView opus,
                                 std::optional<core::ByteView> redundant = std::nullopt, uint8_t extra_flags = 0) {
  core::Bytes out;
  core::ByteWriter w(out);
  w.u8(packet::kAudioChannel)
      .u8(static_cast<uint8_t>((redundant ? packet::kFlagRedundant : 0) | extra_flags))
      .u32le(sequence)
      .u64le(timestamp_us)
      .u16le(static_cast<uint16_t>(opus.size()))
      .bytes(opus);
  if (redundant) w.bytes(*redundant);
  return out;
}

// Interleaved stereo samples of a sine, the same on both channels,
// starting at frame `first_frame` of an endless tone.
inline std::vector<float> tone(double hz, size_t first_frame, size_t frames, float amplitude = 0.5f) {
  std::vector<float> out(frames * kChannels);
  for (size_t i = 0; i < frames; ++i) {
    double t = static_cast<double>(first_frame + i) / kSampleRate;
    float v = amplitude * static_cast<float>(std::sin(2.0 * std::numbers::pi * hz * t));
    out[2 * i] = v;
    out[2 * i + 1] = v;
  }
  return out;
}

// libopus's encoder, 48 kHz stereo, one 10 ms packet per call.
class ToneEncoder {
 public:
  ToneEncoder() {
    int status = OPUS_OK;
    encoder_.reset(opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &status));
    if (status != OPUS_OK || !encoder_) throw std::runtime_error(fmt::format("opus_encoder_create: {}", status));
    opus_encoder_ctl(encoder_.get(), OPUS_SET_BITRATE(96'000));
  }

  core::Bytes encode(std::span<const float> packet_samples) {
    core::Bytes out(1500);
    int n = opus_encode_float(encoder_.get(), packet_samples.data(), static_cast<int>(kFramesPerPacket), out.data(),
                              static_cast<opus_int32>(out.size()));
    if (n < 0) throw std::runtime_error(fmt::format("opus_encode_float: {}", n));
    out.resize(static_cast<size_t>(n));
    return out;
  }

  // The Opus packets of `count` consecutive 10 ms of a tone.
  std::vector<core::Bytes> encode_tone(double hz, size_t count) {
    std::vector<core::Bytes> packets;
    for (size_t k = 0; k < count; ++k) packets.push_back(encode(tone(hz, k * kFramesPerPacket, kFramesPerPacket)));
    return packets;
  }

 private:
  struct Free {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
  };
  std::unique_ptr<OpusEncoder, Free> encoder_;
};

// The left channel of interleaved stereo samples.
inline std::vector<float> left_channel(std::span<const float> interleaved) {
  std::vector<float> out;
  out.reserve(interleaved.size() / 2);
  for (size_t i = 0; i + 1 < interleaved.size(); i += 2) out.push_back(interleaved[i]);
  return out;
}

// Frequency from the median distance between rising zero crossings (each
// placed between its two samples), so that a gap of silence or a glitch
// here and there does not move it.
inline double zero_crossing_hz(std::span<const float> mono) {
  std::vector<double> crossings;
  for (size_t i = 1; i < mono.size(); ++i) {
    if (mono[i - 1] < 0.0f && mono[i] >= 0.0f) {
      double frac = mono[i - 1] / static_cast<double>(mono[i - 1] - mono[i]);
      crossings.push_back(static_cast<double>(i - 1) + frac);
    }
  }
  if (crossings.size() < 3) return 0.0;
  std::vector<double> periods;
  for (size_t i = 1; i < crossings.size(); ++i) periods.push_back(crossings[i] - crossings[i - 1]);
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  return kSampleRate / periods[periods.size() / 2];
}

// Power of a mono signal at one frequency (Goertzel), normalised by length.
inline double goertzel_power(std::span<const float> mono, double hz) {
  double w = 2.0 * std::numbers::pi * hz / kSampleRate;
  double coeff = 2.0 * std::cos(w);
  double s1 = 0.0, s2 = 0.0;
  for (float x : mono) {
    double s0 = x + coeff * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
  double n = static_cast<double>(mono.size());
  return n > 0 ? power / (n * n) : 0.0;
}

inline double peak(std::span<const float> samples) {
  double p = 0.0;
  for (float x : samples) p = std::max(p, static_cast<double>(std::fabs(x)));
  return p;
}

}  // namespace varnel::audio::test
