#include "codec/vt_decoder.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "codec/av1.h"
#include "codec/nal.h"
#include "codec/texts.h"
#include "core/log.h"

namespace varnel::codec {

namespace {

platform::VideoCodec platform_codec(Codec codec) {
  switch (codec) {
    case Codec::H264: return platform::VideoCodec::H264;
    case Codec::H265: return platform::VideoCodec::H265;
    case Codec::Av1: return platform::VideoCodec::Av1;
  }
  return platform::VideoCodec::H264;
}

// NAL unit types that the front treats apart.
struct NalKinds {
  uint8_t (*type_of)(uint8_t header);
  bool (*is_parameter_set)(uint8_t type);
  uint8_t delimiter;
  size_t complete;  // parameter sets in a complete set
};

constexpr NalKinds kH264{
    [](uint8_t h) -> uint8_t { return h & 0x1F; },
    [](uint8_t t) { return t == 7 || t == 8; },  // SPS, PPS
    9,
    2,
};

constexpr NalKinds kH265{
    [](uint8_t h) -> uint8_t { return (h >> 1) & 0x3F; },
    [](uint8_t t) { return t >= 32 && t <= 34; },  // VPS, SPS, PPS
    35,
    3,
};

}  // namespace

std::expected<VtDecoder, CodecError> VtDecoder::with_options(Codec codec, uint32_t width, uint32_t height) {
  return with_options(codec, width, height, platform::video_decoder_backend());
}

std::expected<VtDecoder, CodecError> VtDecoder::with_options(
    Codec codec, uint32_t width, uint32_t height, std::shared_ptr<platform::VideoDecoderBackend> backend) {
  if (codec == Codec::Av1 && !backend->can_decode(platform::VideoCodec::Av1))
    return std::unexpected(CodecError::unsupported(texts::kNoAv1));
  return VtDecoder(codec, width, height, std::move(backend));
}

VtDecoder::VtDecoder(Codec codec, uint32_t width, uint32_t height,
                     std::shared_ptr<platform::VideoDecoderBackend> backend)
    : backend_(std::move(backend)),
      width_(width),
      height_(height),
      identity_(backend_->identity(platform_codec(codec))),
      codec_(codec) {}

VtDecoder::~VtDecoder() {
  // The session goes before the format it was opened with.
  session_.reset();
}

DecodeResult VtDecoder::decode(core::ByteView unit) {
  return codec_ == Codec::Av1 ? decode_av1(unit) : decode_annex_b(unit);
}

DecodeResult VtDecoder::decode_annex_b(core::ByteView unit) {
  const NalKinds& kinds = codec_ == Codec::H264 ? kH264 : kH265;
  sample_.clear();
  // (type, unit) of the parameter sets of this unit; the last of a type wins.
  std::vector<std::pair<uint8_t, core::ByteView>> sets;
  for (core::ByteView nal : nal::nal_units(unit)) {
    const uint8_t type = kinds.type_of(nal[0]);
    if (kinds.is_parameter_set(type)) {
      std::erase_if(sets, [&](const auto& s) { return s.first == type; });
      sets.emplace_back(type, nal);
    } else if (type == kinds.delimiter) {
      continue;
    } else {
      core::ByteWriter(sample_).u32be(static_cast<uint32_t>(nal.size())).bytes(nal);
    }
  }
  std::stable_sort(sets.begin(), sets.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  if (sets.size() == kinds.complete) {
    std::vector<core::Bytes> params;
    params.reserve(sets.size());
    for (const auto& [type, bytes] : sets) params.emplace_back(bytes.begin(), bytes.end());
    if (auto updated = update_format(std::move(params)); !updated) return std::unexpected(updated.error());
  }
  return decode_sample();
}

DecodeResult VtDecoder::decode_av1(core::ByteView unit) {
  sample_ = av1::without_temporal_delimiters(unit);
  for (const av1::Obu& obu : av1::obus(sample_)) {
    if (obu.type != av1::kObuSequenceHeader) continue;
    if (auto record = av1::av1c(sample_, obu)) {
      std::vector<core::Bytes> params;
      params.push_back(std::move(*record));
      if (auto updated = update_format(std::move(params)); !updated) return std::unexpected(updated.error());
    }
    break;  // only the first sequence header counts
  }
  return decode_sample();
}

std::expected<void, CodecError> VtDecoder::update_format(std::vector<core::Bytes> params) {
  // Identical sets keep everything. Without a session (its re-creation
  // failed) they go on, so that the session gets another chance.
  if (format_ && session_ && params == params_) return {};

  auto made = backend_->make_format(platform_codec(codec_), params, width_, height_);
  if (!made) {
    const platform::VideoCallFailure& failure = made.error();
    // The AV1 description's own objects fail without a status.
    if (failure.call != platform::VideoCall::FormatDescription)
      return std::unexpected(CodecError::backend(std::string(backend_->call_name(failure.call))));
    return std::unexpected(call_failed(texts::kCallFormat, failure.status));
  }
  std::shared_ptr<const platform::VideoFormat> format = std::move(*made);
  if (!format) return std::unexpected(CodecError::backend(texts::kEmptyFormat));

  if (!session_ || !session_->can_accept(*format)) {
    session_.reset();
    auto opened = backend_->open_session(*format);
    const std::string_view create = backend_->call_name(platform::VideoCall::SessionCreate);
    if (!opened) return std::unexpected(call_failed(create, opened.error()));
    if (!*opened) return std::unexpected(call_failed(create, 0));
    session_ = std::move(*opened);
    refresh_identity();
    core::logger("codec")->info("{} hardware={} codec={}",
                                fmt::format(fmt::runtime(texts::kSessionCreated), identity_.name),
                                identity_.hardware, codec_);
  }
  format_ = std::move(format);
  params_ = std::move(params);
  return {};
}

DecodeResult VtDecoder::decode_sample() {
  if (sample_.empty()) return std::nullopt;
  if (!session_ || !format_) return std::unexpected(CodecError::backend(texts::kPictureBeforeParameters));
  auto decoded = session_->decode(*format_, sample_);
  // The first picture may show that the hardware did not take the stream.
  refresh_identity();
  if (!decoded) return std::unexpected(call_failed(backend_->call_name(decoded.error().call), decoded.error().status));
  if (auto* failure = std::get_if<platform::DecodeFailure>(&*decoded))
    return std::unexpected(CodecError::backend(fmt::format(fmt::runtime(texts::kDecodeFailed), identity_.name,
                                                           backend_->status_name(), failure->status)));
  if (auto* picture = std::get_if<platform::PixelBuffer>(&*decoded)) {
    DecodedFrame frame;
    frame.width = picture->width();
    frame.height = picture->height();
    frame.buffer = std::move(*picture);
    return frame;
  }
  return std::nullopt;
}

void VtDecoder::refresh_identity() {
  bool changed = false;
  if (auto hw = session_->hardware(); hw && *hw != identity_.hardware) {
    identity_.hardware = *hw;
    changed = true;
  }
  if (std::string_view name = session_->name(); !name.empty() && name != identity_.name) {
    identity_.name.assign(name);
    changed = true;
  }
  if (changed) ++identity_changes_;
}

CodecError VtDecoder::call_failed(std::string_view call, int32_t status) const {
  return CodecError::backend(fmt::format(fmt::runtime(texts::kCallFailed), call, backend_->status_name(), status));
}

}  // namespace varnel::codec
