// The test host's sound: a steady sine tone, encoded with libopus into the
// 10 ms packets the host sends on channel 2 (48 kHz stereo), each with its
// sequence number and the host's send time.
#pragma once

#include <cstdint>
#include <memory>

#include "core/bytes.h"
#include "core/error.h"

struct OpusEncoder;

namespace varnel::peer {

struct AudioSourceConfig {
  double tone_hz = 440.0;
  double amplitude = 0.25;  // of full scale
};

class AudioSource {
 public:
  static constexpr int kSampleRate = 48'000;
  static constexpr int kChannels = 2;
  static constexpr int kFrameSamples = 480;  // 10 ms, per channel

  [[nodiscard]] static core::Result<AudioSource> create(AudioSourceConfig config = {});

  // The channel-2 payload of the next 10 ms of tone, stamped `timestamp_us`.
  [[nodiscard]] core::Result<core::Bytes> next_payload(uint64_t timestamp_us);

  uint32_t next_sequence() const { return sequence_; }

 private:
  struct Free {
    void operator()(OpusEncoder* encoder) const;
  };
  AudioSource(AudioSourceConfig config, OpusEncoder* encoder) : config_(config), encoder_(encoder) {}

  AudioSourceConfig config_;
  std::unique_ptr<OpusEncoder, Free> encoder_;
  uint64_t sample_ = 0;
  uint32_t sequence_ = 0;
};

}  // namespace varnel::peer
