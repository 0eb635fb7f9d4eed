// The test host's video: a moving test pattern encoded with libavcodec, one
// access unit per frame, painted in a colour that names the stream's
// generation so that a client's decoded picture shows which configuration
// it belongs to.
//
// H.264 is encoded as the frames go out. H.265 and AV1 encoders are too slow
// for that on a test machine, so those streams are encoded once, as a short
// loop starting on a key frame, and replayed; the frame ids and the
// generation byte are the fragmenter's business, so a replayed unit is sent
// exactly as a fresh one would be.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/codec.h"
#include "core/bytes.h"
#include "core/error.h"

namespace varnel::peer {

struct VideoSourceConfig {
  codec::Codec codec = codec::Codec::H264;
  int width = 320;  // even
  int height = 180;
  int fps = 30;
  uint8_t generation = 1;
  // Frames of the replayed loop (H.265 and AV1).
  int loop_frames = 30;
  // Above 0: the stream of a real desktop or game at about this rate. The
  // picture becomes a drifting noise texture in the generation's colour,
  // with a band whose rows change unpredictably every frame, so that the
  // encoder has detail to spend the rate on, and the encoder is held near
  // it (constant-rate buffer of half a second). 0: the plain pattern, which
  // compresses to almost nothing between key frames.
  uint32_t target_kbps = 0;
};

struct GenerationColour {
  uint8_t r, g, b;
};

// The background colour of a generation's pictures; neighbouring
// generations always differ.
[[nodiscard]] GenerationColour generation_colour(uint8_t generation);

// The RGB24 picture of frame n of a generation: its colour everywhere but a
// white square moving right along the bottom quarter.
[[nodiscard]] std::vector<uint8_t> generation_picture(int width, int height, int n, uint8_t generation);

// Whether this libavcodec can encode `codec`.
[[nodiscard]] bool encoder_available(codec::Codec codec);

class VideoSource {
 public:
  struct Frame {
    core::Bytes unit;
    bool key = false;
  };

  [[nodiscard]] static core::Result<std::unique_ptr<VideoSource>> create(const VideoSourceConfig& config);
  virtual ~VideoSource() = default;

  // The next frame; a key frame when `force_key` (a replayed loop starts
  // over).
  [[nodiscard]] virtual core::Result<Frame> next(bool force_key) = 0;
  const VideoSourceConfig& config() const { return config_; }

 protected:
  explicit VideoSource(VideoSourceConfig config) : config_(config) {}
  VideoSourceConfig config_;
};

}  // namespace varnel::peer
