// Test media made at test time: short streams of colour bars with a moving
// square, encoded with libavcodec's encoders (libx264, libx265, an AV1
// encoder) the way a host streams: no B-frames, no lookahead, parameter sets
// (or the sequence header) on every key frame, one access unit per frame.
// Shared by the codec tests and the decode benchmark, so it is header-only.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "codec/codec.h"
#include "core/bytes.h"
#include "platform/linux/av_handles.h"

namespace varnel::codec::media {

enum class Chroma { k420, k444 };

struct StreamParams {
  Codec codec = Codec::H264;
  int width = 320;
  int height = 240;
  int frames = 8;
  int bit_depth = 8;
  Chroma chroma = Chroma::k420;
  int key_interval = 0;   // frames between key frames; 0: only the first
  bool full_range = false;
  int encoder_threads = 1;  // H.264: also the number of slices per picture
  bool fast = true;         // the quickest presets; false for bench-like streams
  // Grain over the whole picture, new in every frame, so that the encoder
  // spends its bit rate as on real content (pictures then no longer match
  // the bars exactly).
  bool grain = false;
  int64_t bit_rate = 0;  // bit/s; 0: about 4 bits per pixel per second
  std::string x26x_params;  // more "key=value:..." for libx264 or libx265
};

// "H265 320x240 10-bit 4:4:4", for test names and failures.
inline std::string describe(const StreamParams& s) {
  return fmt::format("{} {}x{} {}-bit {}{}{}", s.codec, s.width, s.height, s.bit_depth,
                     s.chroma == Chroma::k444 ? "4:4:4" : "4:2:0", s.full_range ? " full range" : "",
                     s.encoder_threads > 1 ? fmt::format(" {} threads", s.encoder_threads) : "");
}
inline void PrintTo(const StreamParams& s, std::ostream* os) { *os << describe(s); }

struct EncodedUnit {
  core::Bytes bytes;
  bool key = false;
};

struct Rgb {
  uint8_t r, g, b;
};

// 75% bars, left to right, over the top three quarters of the picture.
inline constexpr std::array<Rgb, 8> kBars{{
    {191, 191, 191},  // white
    {191, 191, 0},    // yellow
    {0, 191, 191},    // cyan
    {0, 191, 0},      // green
    {191, 0, 191},    // magenta
    {191, 0, 0},      // red
    {0, 0, 191},      // blue
    {0, 0, 0},        // black
}};

// Where bar `i` is sampled in a picture of this size: its centre, a third
// of the way down.
struct Point {
  int x, y;
};
inline Point bar_centre(int i, int width, int height) {
  return {(2 * i + 1) * width / 16, height / 3};
}

// The RGB24 picture of frame n: the bars, and in the bottom quarter a
// white square moving right over a grey band.
inline std::vector<uint8_t> test_picture(int width, int height, int n, bool grain = false) {
  std::vector<uint8_t> rgb(size_t(width) * height * 3);
  const int band = height * 3 / 4;
  const int side = std::max(2, (height - band) / 2);
  const int square_x = (n * 8) % std::max(1, width - side);
  const int square_y = band + (height - band - side) / 2;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      Rgb c;
      if (y < band) {
        c = kBars[std::min(7, x * 8 / width)];
      } else if (x >= square_x && x < square_x + side && y >= square_y && y < square_y + side) {
        c = {235, 235, 235};
      } else {
        c = {96, 96, 96};
      }
      uint8_t* p = &rgb[(size_t(y) * width + x) * 3];
      int noise = 0;
      if (grain) {
        uint32_t h = uint32_t(x) * 0x9E3779B1u ^ uint32_t(y) * 0x85EBCA77u ^ uint32_t(n) * 0xC2B2AE3Du;
        h ^= h >> 15;
        h *= 0x2C1B3C6Du;
        h ^= h >> 12;
        noise = int(h % 41) - 20;
      }
      auto channel = [&](uint8_t v) { return static_cast<uint8_t>(std::clamp(int(v) + noise, 0, 255)); };
      p[0] = channel(c.r);
      p[1] = channel(c.g);
      p[2] = channel(c.b);
    }
  }
  return rgb;
}

namespace detail {

using ContextFree = platform::av::CodecContextFree;
using platform::av::DictFree;
using platform::av::FrameFree;
using platform::av::PacketFree;
using platform::av::SwsFree;

inline std::string av_text(int error) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(error, text, sizeof text);
  return text;
}

inline AVPixelFormat pixel_format(const StreamParams& params) {
  const bool ten = params.bit_depth == 10;
  if (params.chroma == Chroma::k444) return ten ? AV_PIX_FMT_YUV444P10LE : AV_PIX_FMT_YUV444P;
  return ten ? AV_PIX_FMT_YUV420P10LE : AV_PIX_FMT_YUV420P;
}

// The first AV1 encoder this libavcodec has.
inline const AVCodec* av1_encoder() {
  for (const char* name : {"libaom-av1", "libsvtav1", "librav1e"})
    if (const AVCodec* c = avcodec_find_encoder_by_name(name)) return c;
  return nullptr;
}

inline const AVCodec* encoder_for(Codec codec) {
  switch (codec) {
    case Codec::H264: return avcodec_find_encoder_by_name("libx264");
    case Codec::H265: return avcodec_find_encoder_by_name("libx265");
    case Codec::Av1: return av1_encoder();
  }
  return nullptr;
}

inline void set_options(const StreamParams& params, const AVCodec* encoder, AVDictionary** options) {
  const int keyint = params.key_interval > 0 ? params.key_interval : 100000;
  const std::string name = encoder->name;
  if (name == "libx264") {
    av_dict_set(options, "preset", params.fast ? "ultrafast" : "veryfast", 0);
    av_dict_set(options, "tune", "zerolatency", 0);
    av_dict_set(options, "x264-params",
                fmt::format("scenecut=0:keyint={}:min-keyint={}{}{}", keyint, keyint,
                            params.x26x_params.empty() ? "" : ":", params.x26x_params)
                    .c_str(),
                0);
  } else if (name == "libx265") {
    av_dict_set(options, "preset", params.fast ? "ultrafast" : "superfast", 0);
    av_dict_set(options, "tune", "zerolatency", 0);
    av_dict_set(options, "x265-params",
                fmt::format("log-level=error:repeat-headers=1:bframes=0:open-gop=0:scenecut=0:keyint={}:"
                            "min-keyint={}:info=0:frame-threads=1:pools={}{}{}",
                            keyint, keyint, params.encoder_threads, params.x26x_params.empty() ? "" : ":",
                            params.x26x_params)
                    .c_str(),
                0);
  } else if (name == "libaom-av1") {
    av_dict_set(options, "usage", "realtime", 0);
    av_dict_set(options, "cpu-used", "8", 0);
    av_dict_set(options, "lag-in-frames", "0", 0);
    av_dict_set(options, "row-mt", "1", 0);
  } else if (name == "libsvtav1") {
    av_dict_set(options, "preset", "12", 0);
    av_dict_set(options, "svtav1-params", "pred-struct=1", 0);
  } else if (name == "librav1e") {
    av_dict_set(options, "speed", "10", 0);
    av_dict_set(options, "rav1e-params", "low_latency=true", 0);
  }
}

}  // namespace detail

// The encoder that would make this stream, or why there is none.
inline std::expected<std::string, std::string> encoder_name(Codec codec) {
  if (const AVCodec* c = detail::encoder_for(codec)) return std::string(c->name);
  return std::unexpected(fmt::format("no {} encoder in this libavcodec", codec));
}

// Encodes `params.frames` frames; every frame gives exactly one unit.
inline std::expected<std::vector<EncodedUnit>, std::string> encode(const StreamParams& params) {
  using namespace detail;
  av_log_set_level(AV_LOG_ERROR);
  const AVCodec* encoder = encoder_for(params.codec);
  if (encoder == nullptr) return std::unexpected(encoder_name(params.codec).error());

  std::unique_ptr<AVCodecContext, ContextFree> ctx(avcodec_alloc_context3(encoder));
  if (!ctx) return std::unexpected("avcodec_alloc_context3");
  ctx->width = params.width;
  ctx->height = params.height;
  ctx->time_base = {1, 60};
  ctx->framerate = {60, 1};
  ctx->pix_fmt = pixel_format(params);
  ctx->gop_size = params.key_interval > 0 ? params.key_interval : 100000;
  ctx->keyint_min = ctx->gop_size;
  ctx->max_b_frames = 0;
  ctx->bit_rate = params.bit_rate > 0 ? params.bit_rate : int64_t(params.width) * params.height * 4;
  ctx->thread_count = params.encoder_threads;
  ctx->color_range = params.full_range ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
  ctx->colorspace = AVCOL_SPC_BT709;
  ctx->color_primaries = AVCOL_PRI_BT709;
  ctx->color_trc = AVCOL_TRC_BT709;

  AVDictionary* raw_options = nullptr;
  set_options(params, encoder, &raw_options);
  if (int ret = avcodec_open2(ctx.get(), encoder, &raw_options); ret < 0) {
    av_dict_free(&raw_options);
    return std::unexpected(fmt::format("{}: {}", encoder->name, av_text(ret)));
  }
  av_dict_free(&raw_options);

  std::unique_ptr<SwsContext, SwsFree> to_yuv(sws_getContext(params.width, params.height, AV_PIX_FMT_RGB24,
                                                              params.width, params.height, ctx->pix_fmt,
                                                              SWS_BILINEAR, nullptr, nullptr, nullptr));
  if (!to_yuv) return std::unexpected("sws_getContext");
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(to_yuv.get(), bt709, 1, bt709, params.full_range ? 1 : 0, 0, 1 << 16, 1 << 16);

  std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
  std::unique_ptr<AVPacket, PacketFree> packet(av_packet_alloc());
  frame->format = ctx->pix_fmt;
  frame->width = params.width;
  frame->height = params.height;
  frame->color_range = ctx->color_range;
  frame->colorspace = ctx->colorspace;
  if (int ret = av_frame_get_buffer(frame.get(), 0); ret < 0) return std::unexpected(av_text(ret));

  std::vector<EncodedUnit> units;
  auto drain = [&]() -> std::expected<void, std::string> {
    while (true) {
      int ret = avcodec_receive_packet(ctx.get(), packet.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
      if (ret < 0) return std::unexpected(av_text(ret));
      units.push_back({core::Bytes(packet->data, packet->data + packet->size), (packet->flags & AV_PKT_FLAG_KEY) != 0});
      av_packet_unref(packet.get());
    }
  };
  for (int n = 0; n < params.frames; ++n) {
    if (int ret = av_frame_make_writable(frame.get()); ret < 0) return std::unexpected(av_text(ret));
    std::vector<uint8_t> rgb = test_picture(params.width, params.height, n, params.grain);
    const uint8_t* src[1] = {rgb.data()};
    int src_stride[1] = {params.width * 3};
    sws_scale(to_yuv.get(), src, src_stride, 0, params.height, frame->data, frame->linesize);
    frame->pts = n;
    frame->pict_type = AV_PICTURE_TYPE_NONE;
    if (int ret = avcodec_send_frame(ctx.get(), frame.get()); ret < 0) return std::unexpected(av_text(ret));
    if (auto ok = drain(); !ok) return std::unexpected(ok.error());
  }
  if (int ret = avcodec_send_frame(ctx.get(), nullptr); ret < 0) return std::unexpected(av_text(ret));
  if (auto ok = drain(); !ok) return std::unexpected(ok.error());
  if (static_cast<int>(units.size()) != params.frames)
    return std::unexpected(fmt::format("{}: {} units for {} frames", encoder->name, units.size(), params.frames));
  return units;
}

}  // namespace varnel::codec::media
