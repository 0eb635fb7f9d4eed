// The system's video decoder, as the decoder front needs it.
//
// The front collects parameter sets and builds samples; the back-end turns
// parameter sets into a format description and opens decode sessions that
// take one sample at a time. Framing, for both sides:
// - a parameter set is one bare NAL unit (no start code, no length) for
//   H.264 (SPS, PPS) and H.265 (VPS, SPS, PPS); for AV1 it is the av1C record;
// - a sample is one access unit: H.264/H.265 NAL units each behind a 4-byte
//   big-endian length, parameter sets left out; AV1 OBUs with size fields,
//   temporal delimiters left out.
//
// A session gives the picture of a sample from the call that submitted it
// (one sample in, at most one picture out), so the caller never waits for
// later samples to see a picture.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "core/bytes.h"
#include "platform/pixel_buffer.h"

namespace varnel::platform {

enum class VideoCodec : uint8_t { H264, H265, Av1 };

// The platform call that failed; the back-end names it for the front's
// failure texts.
enum class VideoCall : uint8_t {
  FormatDescription,  // making a format description from parameter sets
  FormatData,         // the data object of an AV1 format description
  FormatAtomName,     // the atom name of an AV1 format description
  SessionCreate,      // opening a decode session
  SampleWrap,         // wrapping the sample's bytes for the decoder
  SampleReady,        // joining the wrapped bytes and their format
  DecodeFrame,        // handing the sample to the session
};

// What decodes a stream, as the console names it: the decoder's name
// ("libavcodec h264", "libavcodec h264_vaapi") and whether dedicated
// hardware does the work.
struct DecoderIdentity {
  std::string name;
  bool hardware = false;
  friend bool operator==(const DecoderIdentity&, const DecoderIdentity&) = default;
};

struct VideoCallFailure {
  VideoCall call;
  int32_t status;  // the system's own code, never 0
  friend bool operator==(const VideoCallFailure&, const VideoCallFailure&) = default;
};

// A format description: what the session needs to know of a stream before
// its first sample. Opaque outside the back-end that made it.
class VideoFormat {
 public:
  virtual ~VideoFormat() = default;
};

// The decoder itself failed on a sample (bad data, missing references, a
// picture it could not rebuild); the session stays usable.
struct DecodeFailure {
  int32_t status;
  friend bool operator==(const DecodeFailure&, const DecodeFailure&) = default;
};

// What one sample gave: nothing, a picture, or the decoder's failure.
using DecodeOutput = std::variant<std::monostate, PixelBuffer, DecodeFailure>;

class VideoDecodeSession {
 public:
  virtual ~VideoDecodeSession() = default;

  // Whether the session can go on with samples of this format, instead of a
  // new session being opened for it.
  [[nodiscard]] virtual bool can_accept(const VideoFormat& format) const = 0;

  // Whether the decoding runs on dedicated hardware; none when the session
  // cannot tell. Both this and the name may change once the first picture
  // shows whether the hardware took the stream.
  [[nodiscard]] virtual std::optional<bool> hardware() const = 0;
  // The decoder's name, as DecoderIdentity gives it.
  [[nodiscard]] virtual std::string_view name() const = 0;

  // Decodes one sample of the given format (the one the session was opened
  // with, or one it accepted since).
  [[nodiscard]] virtual std::expected<DecodeOutput, VideoCallFailure> decode(const VideoFormat& format,
                                                                            core::ByteView sample) = 0;
};

class VideoDecoderBackend {
 public:
  virtual ~VideoDecoderBackend() = default;

  // Whether this machine has a decoder for the codec, in hardware or not.
  [[nodiscard]] virtual bool can_decode(VideoCodec codec) = 0;

  // What a new session for the codec is expected to decode with, before a
  // picture has shown it.
  [[nodiscard]] virtual DecoderIdentity identity(VideoCodec codec) = 0;

  // The system's name of the call behind `call` ("avcodec_open2"), and of
  // its status numbers ("AVERROR"), for failure texts. A call this back-end
  // never makes has an empty name. FormatDescription is named by the front.
  [[nodiscard]] virtual std::string_view call_name(VideoCall call) const = 0;
  [[nodiscard]] virtual std::string_view status_name() const = 0;

  // A format description from a complete list of parameter sets (H.264:
  // SPS, PPS; H.265: VPS, SPS, PPS; AV1: the av1C record). The picture size
  // is used where the parameter sets do not carry it (AV1). A success
  // without a format means the system gave nothing back.
  [[nodiscard]] virtual std::expected<std::shared_ptr<const VideoFormat>, VideoCallFailure> make_format(
      VideoCodec codec, std::span<const core::Bytes> parameter_sets, uint32_t width, uint32_t height) = 0;

  // Opens a decode session for the format; the failure is the status of
  // the session-creating call.
  [[nodiscard]] virtual std::expected<std::unique_ptr<VideoDecodeSession>, int32_t> open_session(
      const VideoFormat& format) = 0;
};

// This platform's decoder back-end (shared: it holds no per-stream state).
[[nodiscard]] std::shared_ptr<VideoDecoderBackend> video_decoder_backend();

}  // namespace varnel::platform
