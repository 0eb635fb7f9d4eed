/*
 * Wraps an Opus decoder whose state carries over from packet to packet, so one object serves one
 * stream, in order. Each successful call fills the whole output, with decoded, concealed or zero
 * samples.
 */
#include "audio/decoder.h"

#include <opus.h>

#include <algorithm>
#include <climits>

#include "audio/format.h"

namespace varnel::audio::codec {

void Decoder::Free::operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }

std::expected<Decoder, AudioError> Decoder::create() {
  int status = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(kSampleRate, kChannels, &status);
  // The destroy covers a decoder returned together with an error status.
  if (status != OPUS_OK || decoder == nullptr) {
    if (decoder) opus_decoder_destroy(decoder);
    return std::unexpected(AudioError::codec(opus_strerror(status)));
  }
  return Decoder(decoder);
}

std::expected<void, AudioError> Decoder::decode(std::optional<core::ByteView> packet, std::span<float> out) {
  // Opus is told only the frame count, not the buffer's size, so a shorter span would be overrun.
  if (out.size() != kSamplesPerPacket) return std::unexpected(AudioError::codec(opus_strerror(OPUS_BAD_ARG)));
  // A null packet asks for loss concealment. An empty one would too, but
  // the host never sends one on purpose: treat it the same way.
  const unsigned char* data = nullptr;
  opus_int32 length = 0;
  if (packet && !packet->empty()) {
    if (packet->size() > static_cast<size_t>(INT32_MAX))
      return std::unexpected(AudioError::codec(opus_strerror(OPUS_INVALID_PACKET)));
    data = packet->data();
    length = static_cast<opus_int32>(packet->size());
  }
  // The size is in frames per channel: 480 frames make 960 floats. A null packet of length 0
  // selects concealment.
  int frames = opus_decode_float(decoder_.get(), data, length, out.data(), static_cast<int>(kFramesPerPacket), 0);
  if (frames < 0) return std::unexpected(AudioError::codec(opus_strerror(frames)));
  // If only 240 frames come back, 480 floats are kept and the other 480 set to 0.
  size_t produced = std::min(static_cast<size_t>(frames) * kChannels, out.size());
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(produced), out.end(), 0.0f);
  return {};
}

}  // namespace varnel::audio::codec
