/*
 * Paints numbered pictures in a generation's colour and turns them into encoded units. Painter
 * makes the RGB pixels, and Encoder converts them to YUV 4:2:0 and collects the packets. For
 * H.264, each call to next paints and encodes one picture; for other codecs, create encodes a
 * whole loop first and next only copies units out of it. Both paths rely on one unit per picture
 * and fail when the count differs.
 */
#include "peer/video_source.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <random>
#include <utility>

#include "codec/media_fixture.h"

namespace varnel::peer {

namespace {

namespace md = codec::media::detail;

constexpr std::array<GenerationColour, 6> kColours{{
    {200, 40, 40},   // red
    {40, 180, 60},   // green
    {50, 70, 210},   // blue
    {210, 190, 40},  // yellow
    {170, 50, 190},  // purple
    {40, 190, 200},  // teal
}};

// One libavcodec encoder fed RGB pictures.
class Encoder {
 public:
  static core::Result<Encoder> open(const VideoSourceConfig& config, bool realtime) {
    av_log_set_level(AV_LOG_ERROR);
    const AVCodec* encoder = md::encoder_for(config.codec);
    if (encoder == nullptr) return core::fail("pas d'encodeur {} dans libavcodec", config.codec);
    Encoder e;
    e.ctx_.reset(avcodec_alloc_context3(encoder));
    if (!e.ctx_) return core::fail("avcodec_alloc_context3");
    AVCodecContext* ctx = e.ctx_.get();
    ctx->width = config.width;
    ctx->height = config.height;
    // One pts tick is one frame, so the picture number serves directly as pts. The floor of 1
    // keeps a zero fps out of the fraction.
    ctx->time_base = {1, std::max(1, config.fps)};
    ctx->framerate = {std::max(1, config.fps), 1};
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // In real time the interval is so long that key frames come in practice from force_key; a loop
    // gets one interval for its whole length.
    ctx->gop_size = realtime ? 100000 : config.loop_frames;
    ctx->keyint_min = ctx->gop_size;
    // B-frames would make the encoder hold pictures back and reorder them, breaking the rule of
    // one unit out for each picture in.
    ctx->max_b_frames = 0;
    ctx->bit_rate = int64_t(config.width) * config.height * 4;
    if (config.target_kbps > 0) {
      ctx->bit_rate = int64_t{config.target_kbps} * 1000;
      ctx->rc_max_rate = ctx->bit_rate;
      // Half a second of the rate, in bits: 20000 kbps gives 10000000. The field is an int, hence
      // the cap.
      ctx->rc_buffer_size = static_cast<int>(std::min<int64_t>(ctx->bit_rate / 2, std::numeric_limits<int>::max()));
    }
    // Frame threading would also delay the output by some pictures.
    ctx->thread_count = 1;
    ctx->color_range = AVCOL_RANGE_MPEG;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_BT709;
    codec::media::StreamParams params{.codec = config.codec, .width = config.width, .height = config.height};
    AVDictionary* options = nullptr;
    md::set_options(params, encoder, &options);
    if (std::string(encoder->name) == "libx264") av_dict_set(&options, "forced-idr", "1", 0);
    int ret = avcodec_open2(ctx, encoder, &options);
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed on success
    // and failure alike.
    av_dict_free(&options);
    if (ret < 0) return core::fail("{} : {}", encoder->name, md::av_text(ret));
    e.sws_.reset(sws_getContext(config.width, config.height, AV_PIX_FMT_RGB24, config.width, config.height,
                                AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!e.sws_) return core::fail("sws_getContext");
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Must match the BT.709 matrix and limited range announced in the context above, or decoded
    // colours shift; swscale's default matrix is BT.601. The two 1 << 16 are 1.0 in 16.16 fixed
    // point, neutral contrast and saturation.
    sws_setColorspaceDetails(e.sws_.get(), bt709, 0, bt709, 0, 0, 1 << 16, 1 << 16);
    e.frame_.reset(av_frame_alloc());
    e.packet_.reset(av_packet_alloc());
    if (!e.frame_ || !e.packet_) return core::fail("av_frame_alloc");
    e.frame_->format = ctx->pix_fmt;
    e.frame_->width = config.width;
    e.frame_->height = config.height;
    if (int r = av_frame_get_buffer(e.frame_.get(), 0); r < 0) return core::fail("{}", md::av_text(r));
    e.width_ = config.width;
    e.height_ = config.height;
    return e;
  }

  // Sends one picture (none: flush) and appends what comes out.
  core::Status encode(const std::vector<uint8_t>* rgb, int64_t pts, bool force_key,
                      std::vector<VideoSource::Frame>& out) {
    // A null frame starts the drain: the encoder gives up what it holds and then takes no more
    // pictures.
    AVFrame* frame = nullptr;
    if (rgb != nullptr) {
      // The encoder may still hold a reference to the previous picture's buffer; this gives the
      // frame its own copy in that case.
      if (int r = av_frame_make_writable(frame_.get()); r < 0) return core::fail("{}", md::av_text(r));
      const uint8_t* src[1] = {rgb->data()};
      int stride[1] = {width_ * 3};
      sws_scale(sws_.get(), src, stride, 0, height_, frame_->data, frame_->linesize);
      frame_->pts = pts;
      frame_->pict_type = force_key ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
      frame = frame_.get();
    }
    if (int r = avcodec_send_frame(ctx_.get(), frame); r < 0) return core::fail("{}", md::av_text(r));
    for (;;) {
      int r = avcodec_receive_packet(ctx_.get(), packet_.get());
      // Both are normal ends: EAGAIN means the encoder wants another picture, EOF that the drain
      // is complete.
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return core::fail("{}", md::av_text(r));
      out.push_back({core::Bytes(packet_->data, packet_->data + packet_->size),
                     (packet_->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(packet_.get());
    }
  }

 private:
  std::unique_ptr<AVCodecContext, md::ContextFree> ctx_;
  std::unique_ptr<SwsContext, md::SwsFree> sws_;
  std::unique_ptr<AVFrame, md::FrameFree> frame_;
  std::unique_ptr<AVPacket, md::PacketFree> packet_;
  int width_ = 0;
  int height_ = 0;
};

// Pictures of frame n, plain or busy. A busy picture is cut from a texture
// of fixed-seed noise around the generation's colour, painted once: the
// whole picture drifts a few pixels a frame (motion search follows that),
// and the rows of a band sliding down the picture are taken from fresh
// places every frame (it cannot), so the encoder always has detail to
// spend its rate on, as in a real desktop or game picture. Rows are copied
// whole, so a picture costs little even in a sanitizer build.
class Painter {
 public:
  explicit Painter(const VideoSourceConfig& config) : config_(config) {
    // The empty texture is what tells picture() to paint the plain pattern.
    if (config.target_kbps == 0) return;
    const size_t w = size_t(config.width);
    const size_t h = size_t(config.height);
    std::mt19937 rng(0x5eed + config.generation);
    const GenerationColour c = generation_colour(config.generation);
    // Twice the picture each way, so a full row can start at any x below w and any y below 2h
    // without wrapping.
    texture_.resize(2 * w * 2 * h * 3);
    // Six bytes are two RGB pixels sharing one offset d, from -48 to 48. With green {40, 180, 60}
    // and d = -48 both become {0, 132, 12} after clamping.
    for (size_t i = 0; i < texture_.size(); i += 6) {
      // Pairs of pixels agree: a texture, not pure noise.
      const int d = int(rng() % 97) - 48;
      for (size_t j = 0; j < 6 && i + j < texture_.size(); ++j) {
        const uint8_t base = j % 3 == 0 ? c.r : j % 3 == 1 ? c.g : c.b;
        texture_[i + j] = uint8_t(std::clamp(int(base) + d, 0, 255));
      }
    }
  }

  std::vector<uint8_t> picture(int n) {
    if (texture_.empty()) return generation_picture(config_.width, config_.height, n, config_.generation);
    const size_t w = size_t(config_.width);
    const size_t h = size_t(config_.height);
    const size_t row = w * 3;
    std::vector<uint8_t> rgb(row * h);
    const size_t dx = size_t(n) * 3 % w;
    const size_t dy = size_t(n) * 2 % h;
    const size_t band = std::max<size_t>(1, h / 4);
    const size_t band_top = size_t(n) * 4 % h;
    // Seeded by n alone, so the same frame number takes its band rows from the same places each
    // time.
    std::mt19937 fresh(uint32_t(n) * 2654435761u);
    for (size_t y = 0; y < h; ++y) {
      size_t from_x = dx;
      size_t from_y = y + dy;
      // Tells whether y lies in the band, which wraps past the bottom; adding h keeps the unsigned
      // difference from going below zero. With h = 180 and n = 44, band_top is 176 and the band
      // covers rows 176 to 179 and 0 to 40, 45 in all.
      if ((y + h - band_top) % h < band) {
        from_x = fresh() % w;
        from_y = fresh() % h;
      }
      std::memcpy(&rgb[y * row], &texture_[(from_y * 2 * w + from_x) * 3], row);
    }
    // The white square of the plain picture.
    const int height = config_.height;
    // Same geometry as in generation_picture; the two must change together. For 320x180: stripe
    // 135, side 22, square_y 146, and square_x wraps at 298.
    const int stripe = height * 3 / 4;
    const int side = std::max(2, (height - stripe) / 2);
    const int square_x = (n * 8) % std::max(1, config_.width - side);
    const int square_y = stripe + (height - stripe - side) / 2;
    for (int y = square_y; y < square_y + side && y < height; ++y) {
      // Matters for narrow, tall pictures: at 16x1000 the side is 125, wider than the picture, and
      // the row would otherwise be overrun.
      const int x_end = std::min(square_x + side, config_.width);
      std::memset(&rgb[size_t(y) * row + size_t(square_x) * 3], 235, size_t(x_end - square_x) * 3);
    }
    return rgb;
  }

 private:
  VideoSourceConfig config_;
  std::vector<uint8_t> texture_;  // RGB, 2w x 2h
};

class RealtimeSource final : public VideoSource {
 public:
  RealtimeSource(VideoSourceConfig config, Encoder encoder)
      : VideoSource(config), encoder_(std::move(encoder)), painter_(config) {}

  core::Result<Frame> next(bool force_key) override {
    auto rgb = painter_.picture(n_);
    std::vector<Frame> out;
    // The first picture is forced to be a key frame, whatever the caller asked, so the stream can
    // be decoded from its start.
    if (auto ok = encoder_.encode(&rgb, n_, force_key || n_ == 0, out); !ok) return std::unexpected(ok.error());
    // Counted once the encoder has taken the picture, even if the check below fails, so a pts is
    // not sent twice.
    ++n_;
    if (out.size() != 1) return core::fail("l'encodeur a rendu {} unités pour une image", out.size());
    return std::move(out.front());
  }

 private:
  Encoder encoder_;
  Painter painter_;
  int n_ = 0;
};

class LoopSource final : public VideoSource {
 public:
  LoopSource(VideoSourceConfig config, std::vector<Frame> loop) : VideoSource(config), loop_(std::move(loop)) {}

  core::Result<Frame> next(bool force_key) override {
    // The loop's first unit is the one create has checked to be a key frame, so a forced key means
    // starting over there.
    if (force_key) i_ = 0;
    Frame frame = loop_[i_];
    // Wrapping lands on that key frame, so decoding carries on across the seam. The loop must not
    // be empty; create encodes at least one picture.
    i_ = (i_ + 1) % loop_.size();
    return frame;
  }

 private:
  std::vector<Frame> loop_;
  size_t i_ = 0;
};

}  // namespace

bool encoder_available(codec::Codec codec) { return md::encoder_for(codec) != nullptr; }

// Colours repeat every six generations: 1 and 7 are both green. Neighbours differ even where the
// byte wraps, as 255 gives yellow and 0 gives red.
GenerationColour generation_colour(uint8_t generation) { return kColours[generation % kColours.size()]; }

std::vector<uint8_t> generation_picture(int width, int height, int n, uint8_t generation) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  const GenerationColour c = generation_colour(generation);
  const int band = height * 3 / 4;
  const int side = std::max(2, (height - band) / 2);
  const int square_x = (n * 8) % std::max(1, width - side);
  const int square_y = band + (height - band - side) / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      const bool square = x >= square_x && x < square_x + side && y >= square_y && y < square_y + side;
      p[0] = square ? 235 : c.r;
      p[1] = square ? 235 : c.g;
      p[2] = square ? 235 : c.b;
    }
  }
  return rgb;
}

core::Result<std::unique_ptr<VideoSource>> VideoSource::create(const VideoSourceConfig& config) {
  // 4:2:0 stores one chroma sample for each 2x2 block of pixels, hence the even sizes.
  if (config.width < 16 || config.height < 16 || config.width % 2 != 0 || config.height % 2 != 0)
    return core::fail("taille d'image invalide : {}x{}", config.width, config.height);
  if (config.codec == codec::Codec::H264) {
    auto encoder = Encoder::open(config, true);
    if (!encoder) return std::unexpected(encoder.error());
    return std::make_unique<RealtimeSource>(config, std::move(*encoder));
  }
  const int frames = std::max(1, config.loop_frames);
  auto encoder = Encoder::open(config, false);
  if (!encoder) return std::unexpected(encoder.error());
  std::vector<Frame> loop;
  Painter painter(config);
  for (int n = 0; n < frames; ++n) {
    auto rgb = painter.picture(n);
    if (auto ok = encoder->encode(&rgb, n, n == 0, loop); !ok) return std::unexpected(ok.error());
  }
  // Flushes units the encoder still holds; without this the count below could come out short.
  if (auto ok = encoder->encode(nullptr, 0, false, loop); !ok) return std::unexpected(ok.error());
  if (loop.size() != size_t(frames) || !loop.front().key)
    return core::fail("boucle de {} unités pour {} images", loop.size(), frames);
  return std::make_unique<LoopSource>(config, std::move(loop));
}

}  // namespace varnel::peer
