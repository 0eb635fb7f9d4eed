// The video decoder back-end over FFmpeg's libavcodec: "h264", "hevc" and
// "libdav1d" (AV1), with VAAPI for H.264/H.265 when the machine has a render
// node and the driver a profile for the stream, in software otherwise.
//
// One sample in, at most one picture out, from the same call: the contexts
// use slice threads only and the low-delay flag. Frame threads would hold
// pictures back and give them out with later samples.
//
// Parameter sets travel in Annex-B form: the format's extradata is the sets
// behind 4-byte start codes, and each sample's 4-byte lengths are rewritten
// to start codes (same size) on the way into the packet. A session that
// accepts a new format (only the PPS changed) gets the new sets in-band,
// ahead of the next sample.
//
// A picture that the decoder flags as corrupt (it has not recovered since a
// missing key frame) or built over missing references is a decoding
// failure, as a hardware decoder reports one, so that the stream asks for a
// key frame; a picture only concealed in places stays a picture. The HEVC
// decoder makes up missing references without flagging the pictures built
// on them, so for H.265 the session itself counts its pictures as failures
// until it has been given a random-access picture.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include "platform/video_decoder.h"
#include "platform/linux/av_handles.h"

namespace varnel::platform {

namespace {

using av::BufferPtr;
using av::CodecContextPtr;
using av::FramePtr;
using av::PacketPtr;
using av::SwsPtr;

constexpr std::array<uint8_t, 4> kStartCode{0, 0, 0, 1};

const char* decoder_name(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return "h264";
    case VideoCodec::H265: return "hevc";
    case VideoCodec::Av1: return "libdav1d";
  }
  return "";
}

// The console's name of a decoder: libavcodec's decoder, or its VAAPI
// accelerator (named as libavcodec names it) when that does the work.
std::string display_name(VideoCodec codec, bool vaapi) {
  std::string name = "libavcodec ";
  name += decoder_name(codec);
  if (vaapi) name += "_vaapi";
  return name;
}

size_t parameter_set_count(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::H264: return 2;
    case VideoCodec::H265: return 3;
    case VideoCodec::Av1: return 1;
  }
  return 0;
}

bool is_annex_b(VideoCodec codec) { return codec != VideoCodec::Av1; }

struct FfmpegFormat final : VideoFormat {
  VideoCodec codec = VideoCodec::H264;
  std::vector<core::Bytes> sets;
  core::Bytes extradata;
  uint32_t width = 0;
  uint32_t height = 0;

  // The sets that fix the decoder's configuration (all but the PPS); a
  // session goes on only while they stay the same.
  std::span<const core::Bytes> configuration() const {
    std::span<const core::Bytes> all(sets);
    return is_annex_b(codec) && !all.empty() ? all.first(all.size() - 1) : all;
  }
};

void append_annex_b(core::Bytes& out, std::span<const core::Bytes> sets) {
  for (const core::Bytes& set : sets) {
    out.insert(out.end(), kStartCode.begin(), kStartCode.end());
    out.insert(out.end(), set.begin(), set.end());
  }
}

// The first render node that this process may open, for VAAPI.
std::string vaapi_render_node() {
  for (int i = 128; i < 136; ++i) {
    std::string path = "/dev/dri/renderD" + std::to_string(i);
    if (::access(path.c_str(), R_OK | W_OK) == 0) return path;
  }
  return {};
}

bool has_vaapi_config(const AVCodec* decoder) {
  for (int i = 0;; ++i) {
    const AVCodecHWConfig* config = avcodec_get_hw_config(decoder, i);
    if (config == nullptr) return false;
    if (config->device_type == AV_HWDEVICE_TYPE_VAAPI && (config->methods & AV_CODEC_HW_CONFIG_METHOD_HW_DEVICE_CTX))
      return true;
  }
}

// Whether a VAAPI device opens on this machine; asked once per process.
bool vaapi_device_opens() {
  static const bool opens = [] {
    std::string node = vaapi_render_node();
    if (node.empty()) return false;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0) return false;
    BufferPtr owned(device);
    return true;
  }();
  return opens;
}

// What the scaler reads: a pixel layout and its range. YUV "J" layouts are
// the full-range twins of the plain ones.
struct SourceLayout {
  AVPixelFormat format;
  bool full_range;
};

SourceLayout source_layout(const AVFrame& frame) {
  const bool full = frame.color_range == AVCOL_RANGE_JPEG;
  switch (static_cast<AVPixelFormat>(frame.format)) {
    case AV_PIX_FMT_YUVJ420P: return {AV_PIX_FMT_YUV420P, true};
    case AV_PIX_FMT_YUVJ422P: return {AV_PIX_FMT_YUV422P, true};
    case AV_PIX_FMT_YUVJ444P: return {AV_PIX_FMT_YUV444P, true};
    case AV_PIX_FMT_YUVJ440P: return {AV_PIX_FMT_YUV440P, true};
    case AV_PIX_FMT_YUVJ411P: return {AV_PIX_FMT_YUV411P, true};
    default: return {static_cast<AVPixelFormat>(frame.format), full};
  }
}

// YUV to BGRA with BT.709 coefficients and the stream's range, in slices
// on a few threads. The scaler is kept while the picture's size and layout
// stay the same. Sizes never change here, so the fast filter costs nothing
// in quality and takes the quick unscaled paths.
class BgraConverter {
 public:
  DecodeOutput convert(const AVFrame& frame) {
    if (frame.width <= 0 || frame.height <= 0) return DecodeFailure{AVERROR_INVALIDDATA};
    const auto [format, full_range] = source_layout(frame);
    if (!scaler_ || frame.width != width_ || frame.height != height_ || format != format_ ||
        full_range != full_range_) {
      if (int ret = make_scaler(frame.width, frame.height, format, full_range); ret < 0) return DecodeFailure{ret};
    }
    PixelBuffer picture = pool_.get(static_cast<uint32_t>(frame.width), static_cast<uint32_t>(frame.height));
    if (!picture || picture.size_bytes() > size_t{INT_MAX}) return DecodeFailure{AVERROR(ENOMEM)};

    // The source as the scaler wants it: the decoder's picture, with the
    // plain twin of a "J" layout.
    FramePtr source(av_frame_clone(&frame));
    FramePtr target(av_frame_alloc());
    if (!source || !target) return DecodeFailure{AVERROR(ENOMEM)};
    source->format = format;
    // The target is the picture's memory, lent to the scaler.
    target->format = AV_PIX_FMT_BGRA;
    target->width = frame.width;
    target->height = frame.height;
    target->data[0] = picture.writable_data();
    target->linesize[0] = static_cast<int>(picture.stride());
    target->buf[0] = av_buffer_create(picture.writable_data(), static_cast<int>(picture.size_bytes()),
                                      [](void*, uint8_t*) {}, nullptr, 0);
    if (target->buf[0] == nullptr) return DecodeFailure{AVERROR(ENOMEM)};
    if (int ret = sws_scale_frame(scaler_.get(), target.get(), source.get()); ret < 0) return DecodeFailure{ret};
    return picture;
  }

 private:
  int make_scaler(int width, int height, AVPixelFormat format, bool full_range) {
    scaler_.reset(sws_alloc_context());
    if (!scaler_) return AVERROR(ENOMEM);
    SwsContext* s = scaler_.get();
    av_opt_set_int(s, "srcw", width, 0);
    av_opt_set_int(s, "srch", height, 0);
    av_opt_set_int(s, "src_format", format, 0);
    av_opt_set_int(s, "dstw", width, 0);
    av_opt_set_int(s, "dsth", height, 0);
    av_opt_set_int(s, "dst_format", AV_PIX_FMT_BGRA, 0);
    av_opt_set_int(s, "sws_flags", SWS_FAST_BILINEAR, 0);
    av_opt_set_int(s, "threads", kScalerThreads, 0);
    if (int ret = sws_init_context(s, nullptr, nullptr); ret < 0) {
      scaler_.reset();
      return ret;
    }
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    // Refused (harmlessly) for RGB layouts.
    sws_setColorspaceDetails(s, bt709, full_range ? 1 : 0, bt709, 1, 0, 1 << 16, 1 << 16);
    width_ = width;
    height_ = height;
    format_ = format;
    full_range_ = full_range;
    return 0;
  }

  static constexpr int kScalerThreads = 4;
  PixelBufferPool pool_;
  SwsPtr scaler_;
  int width_ = 0;
  int height_ = 0;
  AVPixelFormat format_ = AV_PIX_FMT_NONE;
  bool full_range_ = false;
};

class FfmpegSession final : public VideoDecodeSession {
 public:
  static std::expected<std::unique_ptr<VideoDecodeSession>, int32_t> open(const FfmpegFormat& format) {
    const AVCodec* decoder = avcodec_find_decoder_by_name(decoder_name(format.codec));
    if (decoder == nullptr) return std::unexpected(AVERROR_DECODER_NOT_FOUND);
    auto session = std::unique_ptr<FfmpegSession>(new FfmpegSession(format.codec));
    if (int ret = session->open_context(decoder, format); ret < 0) return std::unexpected(ret);
    session->fed_sets_ = format.sets;
    return session;
  }

  bool can_accept(const VideoFormat& format) const override {
    const auto* f = dynamic_cast<const FfmpegFormat*>(&format);
    if (f == nullptr || f->codec != codec_) return false;
    auto config = f->configuration();
    return std::equal(config.begin(), config.end(), configuration_.begin(), configuration_.end());
  }

  std::optional<bool> hardware() const override { return hardware_; }
  std::string_view name() const override { return name_; }

  std::expected<DecodeOutput, VideoCallFailure> decode(const VideoFormat& format, core::ByteView sample) override {
    const auto* f = dynamic_cast<const FfmpegFormat*>(&format);
    if (f == nullptr || f->codec != codec_)
      return std::unexpected(VideoCallFailure{VideoCall::SampleReady, AVERROR(EINVAL)});

    // Sets that the decoder has not seen yet go in-band, ahead of the sample.
    core::Bytes prefix;
    if (is_annex_b(codec_) && f->sets != fed_sets_) append_annex_b(prefix, f->sets);

    const size_t size = prefix.size() + sample.size();
    if (size > size_t{INT_MAX} - AV_INPUT_BUFFER_PADDING_SIZE)
      return std::unexpected(VideoCallFailure{VideoCall::SampleWrap, AVERROR(EINVAL)});
    if (int ret = av_new_packet(packet_.get(), static_cast<int>(size)); ret < 0)
      return std::unexpected(VideoCallFailure{VideoCall::SampleWrap, ret});
    if (!prefix.empty()) std::memcpy(packet_->data, prefix.data(), prefix.size());
    uint8_t* body = packet_->data + prefix.size();
    if (!sample.empty()) std::memcpy(body, sample.data(), sample.size());
    if (is_annex_b(codec_) && !lengths_to_start_codes(body, sample.size())) {
      av_packet_unref(packet_.get());
      return std::unexpected(VideoCallFailure{VideoCall::SampleReady, AVERROR_INVALIDDATA});
    }

    int sent = avcodec_send_packet(context_.get(), packet_.get());
    av_packet_unref(packet_.get());
    if (sent == AVERROR(EINVAL) || sent == AVERROR_EOF)
      return std::unexpected(VideoCallFailure{VideoCall::DecodeFrame, sent});
    if (!prefix.empty()) fed_sets_ = f->sets;

    DecodeOutput output;
    if (sent < 0) output = DecodeFailure{sent};
    // Only the latest result is kept; with no reordering there is one.
    while (true) {
      int ret = avcodec_receive_frame(context_.get(), frame_.get());
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) break;
      if (ret < 0) {
        output = DecodeFailure{ret};
        break;
      }
      output = picture_of(*frame_);
      av_frame_unref(frame_.get());
    }
    return output;
  }

 private:
  explicit FfmpegSession(VideoCodec codec)
      : codec_(codec),
        recovered_(codec != VideoCodec::H265),
        frame_(av_frame_alloc()),
        transfer_(av_frame_alloc()),
        packet_(av_packet_alloc()) {}

  int open_context(const AVCodec* decoder, const FfmpegFormat& format) {
    if (!frame_ || !transfer_ || !packet_) return AVERROR(ENOMEM);
    context_.reset(avcodec_alloc_context3(decoder));
    if (!context_) return AVERROR(ENOMEM);
    AVCodecContext* c = context_.get();
    if (!format.extradata.empty()) {
      c->extradata = static_cast<uint8_t*>(av_mallocz(format.extradata.size() + AV_INPUT_BUFFER_PADDING_SIZE));
      if (c->extradata == nullptr) return AVERROR(ENOMEM);
      std::memcpy(c->extradata, format.extradata.data(), format.extradata.size());
      c->extradata_size = static_cast<int>(format.extradata.size());
    }
    if (format.width && format.height) {
      c->width = static_cast<int>(format.width);
      c->height = static_cast<int>(format.height);
    }
    c->flags |= AV_CODEC_FLAG_LOW_DELAY;
    // Pictures not yet recovered come out flagged instead of being held
    // back, so that they count as failures.
    c->flags |= AV_CODEC_FLAG_OUTPUT_CORRUPT;
    c->thread_type = FF_THREAD_SLICE;
    c->thread_count = 0;  // one per core
    c->opaque = this;
    if (is_annex_b(codec_)) attach_vaapi(decoder);
    name_ = display_name(codec_, hardware_);
    auto configuration = format.configuration();
    configuration_.assign(configuration.begin(), configuration.end());
    return avcodec_open2(c, decoder, nullptr);
  }

  void attach_vaapi(const AVCodec* decoder) {
    if (!has_vaapi_config(decoder)) return;
    std::string node = vaapi_render_node();
    if (node.empty()) return;
    AVBufferRef* device = nullptr;
    if (av_hwdevice_ctx_create(&device, AV_HWDEVICE_TYPE_VAAPI, node.c_str(), nullptr, 0) < 0) return;
    BufferPtr owned(device);
    context_->hw_device_ctx = av_buffer_ref(device);
    if (context_->hw_device_ctx == nullptr) return;
    context_->get_format = &FfmpegSession::choose_format;
    hardware_ = true;
  }

  // Takes VAAPI when the driver offers it for this stream, else the
  // software format; either way the flag says what is in use.
  static AVPixelFormat choose_format(AVCodecContext* c, const AVPixelFormat* formats) {
    auto* self = static_cast<FfmpegSession*>(c->opaque);
    AVPixelFormat software = AV_PIX_FMT_NONE;
    for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
      if (*f == AV_PIX_FMT_VAAPI) {
        self->use_hardware(true);
        return *f;
      }
      const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(*f);
      if (software == AV_PIX_FMT_NONE && desc && !(desc->flags & AV_PIX_FMT_FLAG_HWACCEL)) software = *f;
    }
    self->use_hardware(false);
    return software;
  }

  void use_hardware(bool yes) {
    if (yes == hardware_) return;
    hardware_ = yes;
    name_ = display_name(codec_, yes);
  }

  // 4-byte big-endian lengths become 00 00 00 01 in place; false when a
  // length runs past the end. Notes whether an H.265 random-access picture
  // (IDR, CRA or BLA) is among the units.
  bool lengths_to_start_codes(uint8_t* data, size_t size) {
    size_t pos = 0;
    while (pos < size) {
      if (size - pos < 4) return false;
      const size_t length = (size_t{data[pos]} << 24) | (size_t{data[pos + 1]} << 16) |
                            (size_t{data[pos + 2]} << 8) | size_t{data[pos + 3]};
      if (length > size - pos - 4) return false;
      std::memcpy(data + pos, kStartCode.data(), kStartCode.size());
      if (codec_ == VideoCodec::H265 && length > 0) {
        const uint8_t type = (data[pos + 4] >> 1) & 0x3F;
        if (type >= 16 && type <= 23) recovered_ = true;
      }
      pos += 4 + length;
    }
    return true;
  }

  DecodeOutput picture_of(const AVFrame& frame) {
    constexpr int kBroken = FF_DECODE_ERROR_INVALID_BITSTREAM | FF_DECODE_ERROR_MISSING_REFERENCE;
    if ((frame.flags & AV_FRAME_FLAG_CORRUPT) || (frame.decode_error_flags & kBroken) || !recovered_)
      return DecodeFailure{AVERROR_INVALIDDATA};
    if (frame.format == AV_PIX_FMT_VAAPI) {
      av_frame_unref(transfer_.get());
      if (int ret = av_hwframe_transfer_data(transfer_.get(), &frame, 0); ret < 0) return DecodeFailure{ret};
      transfer_->color_range = frame.color_range;
      DecodeOutput out = converter_.convert(*transfer_);
      av_frame_unref(transfer_.get());
      return out;
    }
    return converter_.convert(frame);
  }

  VideoCodec codec_;
  std::vector<core::Bytes> configuration_;
  std::vector<core::Bytes> fed_sets_;
  bool hardware_ = false;
  std::string name_;
  // Whether an H.265 session has been given a random-access picture; the
  // H.264 and AV1 decoders judge this themselves.
  bool recovered_ = true;
  FramePtr frame_;
  FramePtr transfer_;
  PacketPtr packet_;
  CodecContextPtr context_;
  BgraConverter converter_;
};

class FfmpegBackend final : public VideoDecoderBackend {
 public:
  bool can_decode(VideoCodec codec) override {
    const AVCodec* decoder = avcodec_find_decoder_by_name(decoder_name(codec));
    if (decoder == nullptr) return false;
    CodecContextPtr context(avcodec_alloc_context3(decoder));
    return context && avcodec_open2(context.get(), decoder, nullptr) == 0;
  }

  // VAAPI is expected where a session would attach it; the driver may still
  // refuse the stream's profile, which only its first picture shows.
  DecoderIdentity identity(VideoCodec codec) override {
    const AVCodec* decoder = avcodec_find_decoder_by_name(decoder_name(codec));
    const bool vaapi = is_annex_b(codec) && decoder != nullptr && has_vaapi_config(decoder) && vaapi_device_opens();
    return {display_name(codec, vaapi), vaapi};
  }

  std::string_view call_name(VideoCall call) const override {
    switch (call) {
      case VideoCall::SessionCreate: return "avcodec_open2";
      case VideoCall::SampleWrap: return "av_new_packet";
      case VideoCall::SampleReady: return "AVPacket Annex-B";
      case VideoCall::DecodeFrame: return "avcodec_send_packet";
      // Named by the front; and the av1C record goes in as it is, nothing
      // is made for it that could fail.
      case VideoCall::FormatDescription:
      case VideoCall::FormatData:
      case VideoCall::FormatAtomName: return "";
    }
    return "";
  }

  std::string_view status_name() const override { return "AVERROR"; }

  std::expected<std::shared_ptr<const VideoFormat>, VideoCallFailure> make_format(
      VideoCodec codec, std::span<const core::Bytes> sets, uint32_t width, uint32_t height) override {
    const bool complete = sets.size() == parameter_set_count(codec) &&
                          std::none_of(sets.begin(), sets.end(), [](const core::Bytes& s) { return s.empty(); });
    if (!complete) return std::unexpected(VideoCallFailure{VideoCall::FormatDescription, AVERROR_INVALIDDATA});
    // An av1C record starts with its marker and version byte.
    if (codec == VideoCodec::Av1 && (sets[0].size() < 4 || sets[0][0] != 0x81))
      return std::unexpected(VideoCallFailure{VideoCall::FormatDescription, AVERROR_INVALIDDATA});
    auto format = std::make_shared<FfmpegFormat>();
    format->codec = codec;
    format->sets.assign(sets.begin(), sets.end());
    if (is_annex_b(codec))
      append_annex_b(format->extradata, sets);
    else
      format->extradata = sets[0];
    format->width = width;
    format->height = height;
    return format;
  }

  std::expected<std::unique_ptr<VideoDecodeSession>, int32_t> open_session(const VideoFormat& format) override {
    const auto* f = dynamic_cast<const FfmpegFormat*>(&format);
    if (f == nullptr) return std::unexpected(AVERROR(EINVAL));
    return FfmpegSession::open(*f);
  }
};

}  // namespace

std::shared_ptr<VideoDecoderBackend> video_decoder_backend() {
  static const std::shared_ptr<VideoDecoderBackend> backend = std::make_shared<FfmpegBackend>();
  return backend;
}

}  // namespace varnel::platform
