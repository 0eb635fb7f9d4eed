// One Opus decoder for the host's stream: 48 kHz stereo, float output, one
// 10 ms packet at a time. Given no packet, it conceals the loss from what it
// decoded before, so a gap sounds like a smear instead of a click.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <span>

#include "audio/audio_error.h"
#include "core/bytes.h"

struct OpusDecoder;

namespace varnel::audio::codec {

class Decoder {
 public:
  [[nodiscard]] static std::expected<Decoder, AudioError> create();

  // Decodes `packet` (none: conceal a lost one) into `out`, which holds
  // exactly one packet's 960 samples; whatever the decoder leaves short is
  // set to 0. No in-band forward error correction: the sender's redundant
  // copies do that job.
  [[nodiscard]] std::expected<void, AudioError> decode(std::optional<core::ByteView> packet, std::span<float> out);

 private:
  struct Free {
    void operator()(OpusDecoder* decoder) const;
  };
  explicit Decoder(OpusDecoder* decoder) : decoder_(decoder) {}

  std::unique_ptr<OpusDecoder, Free> decoder_;
};

}  // namespace varnel::audio::codec
