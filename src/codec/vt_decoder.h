// The video decoder: turns one compressed access unit, as the reassembler
// delivers it, into at most one decoded picture.
//
// H.264 and H.265 units come in Annex-B form; their parameter sets are
// collected out of each unit and the platform session is made (or kept) to
// match them, while the other NAL units become the sample. AV1 temporal
// units lose their temporal delimiters, and their sequence header describes
// the format through an av1C record. The session is created by the first
// unit that carries a complete set of parameters; repeating identical sets
// with every key frame keeps the session as it is.
//
// A decoder is used by one thread at a time and may move between threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "codec/codec.h"
#include "codec/decoded_frame.h"
#include "core/bytes.h"
#include "platform/video_decoder.h"

namespace varnel::codec {

// A picture, nothing (the unit held only parameter sets, or the decoder gave
// no picture), or the error of this unit; the decoder stays usable after it.
using DecodeResult = std::expected<std::optional<DecodedFrame>, CodecError>;

class VideoDecoder {
 public:
  virtual ~VideoDecoder() = default;
  [[nodiscard]] virtual DecodeResult decode(core::ByteView unit) = 0;
};

class VtDecoder final : public VideoDecoder {
 public:
  // A decoder for a stream of this codec and picture size, on this
  // platform's back-end. AV1 fails with `Unsupported` when the machine has
  // no AV1 decoder. No session exists yet.
  [[nodiscard]] static std::expected<VtDecoder, CodecError> with_options(Codec codec, uint32_t width,
                                                                         uint32_t height);
  // The same on a given back-end.
  [[nodiscard]] static std::expected<VtDecoder, CodecError> with_options(
      Codec codec, uint32_t width, uint32_t height, std::shared_ptr<platform::VideoDecoderBackend> backend);

  VtDecoder(VtDecoder&&) noexcept = default;
  VtDecoder& operator=(VtDecoder&&) noexcept = default;
  ~VtDecoder() override;

  [[nodiscard]] DecodeResult decode(core::ByteView unit) override;

  // Makes the session match these parameter sets (in their order: SPS, PPS;
  // VPS, SPS, PPS; or the av1C record). Identical sets change nothing; a
  // session that accepts the new format is kept, otherwise a new one opens.
  // On failure the stored format and parameters stay as they were.
  [[nodiscard]] std::expected<void, CodecError> update_format(std::vector<core::Bytes> params);

  // Hands the current sample to the session and gives its picture.
  [[nodiscard]] DecodeResult decode_sample();

  // What decodes: the back-end's expectation until a session says
  // otherwise, then what the session reports after each unit.
  const platform::DecoderIdentity& identity() const { return identity_; }
  const std::string& name() const { return identity_.name; }
  bool hardware() const { return identity_.hardware; }
  // Counts the changes of identity(), so that a caller can tell whether a
  // decode changed it without comparing names.
  uint32_t identity_changes() const { return identity_changes_; }
  Codec codec() const { return codec_; }

 private:
  VtDecoder(Codec codec, uint32_t width, uint32_t height, std::shared_ptr<platform::VideoDecoderBackend> backend);

  DecodeResult decode_annex_b(core::ByteView unit);
  DecodeResult decode_av1(core::ByteView unit);
  // Takes the session's name and hardware flag where it gives them.
  void refresh_identity();
  CodecError call_failed(std::string_view call, int32_t status) const;

  std::shared_ptr<platform::VideoDecoderBackend> backend_;
  std::unique_ptr<platform::VideoDecodeSession> session_;
  std::vector<core::Bytes> params_;
  core::Bytes sample_;
  std::shared_ptr<const platform::VideoFormat> format_;
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  platform::DecoderIdentity identity_;
  uint32_t identity_changes_ = 0;
  Codec codec_ = Codec::H264;
};

}  // namespace varnel::codec
