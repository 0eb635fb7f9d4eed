/*
 * Turns stored preferences, the host's profile and the stream options into the messages that ask
 * the host for a stream. choices_from settles the wishes first; requested_size, full_request and
 * hello then translate them, with the DecodeAbilities answers holding back 4:4:4 and 10-bit. Bit
 * rates too large for 32 bits are clamped rather than wrapped, and a size of 0 by 0 means that no
 * size is asked for. The device's answers sit in function-local statics, so the whole process
 * shares them and they stay as first computed.
 */
#include "session/choices.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "core/text.h"
#include "transport/handshake.h"

namespace varnel::client {

namespace {

namespace texts {
constexpr const char* kDecodes444 = "décodage HEVC 4:4:4";
constexpr const char* kDecodesAv1 = "décodage AV1 matériel";
constexpr const char* kDecodes10Bit = "décodage 10 bits";
constexpr const char* kLadderPiece = "palier « {} » : Mbit/s:hauteur attendu";
}  // namespace texts

constexpr uint32_t kDefaultFps = 60;
// Both minimums must hold for a scaled size to be used; otherwise requested_size keeps the
// unscaled one.
constexpr uint32_t kMinScaledWidth = 640;
constexpr uint32_t kMinScaledHeight = 480;

// Computes a capability once per process and logs the answer then.
template <class F>
bool logged_once(const char* what, F compute) {
  // The "once" comes from the callers, which each keep the result in a function-local static; this
  // function itself computes and logs at every call.
  bool ok = compute();
  core::logger("client")->info("{} ok={}", what, ok);
  return ok;
}

class DeviceAbilities final : public DecodeAbilities {
 public:
  // The client:: qualifier matters: unqualified, the name would find this member first and the
  // call would recurse without end.
  bool decodes_444() override { return client::decodes_444(); }
  bool decodes_av1() override { return client::decodes_av1(); }
  bool decodes_10bit() override { return client::decodes_10bit(); }
};

// A decimal unsigned number of the type's width, an optional "+" first.
template <class T>
std::expected<T, std::errc> parse_unsigned(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  // from_chars would take a second sign; a number starts with a digit.
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::unexpected(std::errc::invalid_argument);
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Overflow is reported as out of range before trailing text is looked at; "720x" parses its
  // digits and then fails the next check.
  if (ec != std::errc()) return std::unexpected(ec);
  if (end != text.data() + text.size()) return std::unexpected(std::errc::invalid_argument);
  return value;
}

// A floating-point literal with "." as its decimal point; a magnitude too
// large or too small for a double reads as infinity or zero.
std::expected<double, std::errc> parse_double(std::string_view text) {
  // from_chars takes no leading "+" for a double, so one is dropped here. It stays in front of a
  // second sign, so that "+-1" is refused instead of being read as -1.
  if (text.starts_with('+') && text.size() > 1 && text[1] != '-' && text[1] != '+') text.remove_prefix(1);
  if (text.empty()) return std::unexpected(std::errc::invalid_argument);
  double value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Checked before the error code, since an out-of-range number still moves the end past all its
  // digits: trailing text is refused whatever the magnitude.
  if (end != text.data() + text.size()) return std::unexpected(std::errc::invalid_argument);
  // from_chars leaves the value untouched when out of range, while strtod gives the infinity or
  // near-zero result. The copy into a string supplies the terminating null that strtod needs and a
  // view lacks.
  if (ec == std::errc::result_out_of_range) return std::strtod(std::string(text).c_str(), nullptr);
  if (ec != std::errc()) return std::unexpected(ec);
  return value;
}

// Truncated towards zero into 32 bits, saturating; not-a-number is 0.
uint32_t saturating_u32(double v) {
  // Converting a double that does not fit the integer type is undefined behaviour, so
  // not-a-number, negatives and large values are all settled before the cast.
  if (std::isnan(v) || v <= 0) return 0;
  if (v >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(v);
}

uint32_t kbps_of_mbps(uint32_t mbps) {
  // Multiplied in 64 bits so that the product cannot wrap: 4294967 Mbit/s still fits as
  // 4294967000, while 4294968 is clamped to 4294967295.
  const uint64_t kbps = uint64_t{mbps} * 1000;
  return kbps > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                     : static_cast<uint32_t>(kbps);
}

std::string ascii_lower(std::string_view text) {
  // Changes only the ASCII letters, whatever the locale; other bytes, UTF-8 sequences included,
  // pass through.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

uint32_t scaled_side(uint32_t v, uint32_t scale) {
  // Divides down, then rounds an odd result up: 1366 at 67 gives 915, then 916. The caller passes
  // a scale below 100, so the result fits 32 bits.
  uint64_t s = uint64_t{v} * scale / 100;
  s += s & 1;  // up to an even number
  return static_cast<uint32_t>(s);
}

std::string error_text(std::errc ec) { return core::system_error_text(std::make_error_code(ec)); }

}  // namespace

bool decodes_av1_on(platform::VideoDecoderBackend& backend) { return backend.can_decode(platform::VideoCodec::Av1); }

bool decodes_10bit_on(platform::VideoDecoderBackend& backend) {
  return backend.can_decode(platform::VideoCodec::H265);
}

bool decodes_444() {
  // No back-end is consulted: the answer is a constant false, so with the device's own abilities
  // 4:4:4 is neither advertised nor requested.
  static const bool ok = logged_once(texts::kDecodes444, [] { return false; });
  return ok;
}

bool decodes_av1() {
  static const bool ok = logged_once(texts::kDecodesAv1, [] {
    auto backend = platform::video_decoder_backend();
    // Without a back-end the answer is false, and the static keeps that answer for the rest of the
    // process too.
    return backend && decodes_av1_on(*backend);
  });
  return ok;
}

bool decodes_10bit() {
  static const bool ok = logged_once(texts::kDecodes10Bit, [] {
    auto backend = platform::video_decoder_backend();
    return backend && decodes_10bit_on(*backend);
  });
  return ok;
}

DecodeAbilities& device_abilities() {
  static DeviceAbilities abilities;
  return abilities;
}

namespace {

// The choices in force before the options: the host's own in advanced
// mode when it has them, else what the device preferences put in force;
// then each option that was given.
host_profile::Choices choices_from(const host_profile::HostProfile& profile, const host_profile::Prefs& prefs,
                                   const shell::StreamOpts& opts) {
  // A profile that does not say whether it has its own choices counts as having none, and the
  // preferences apply.
  host_profile::Choices c = prefs.advanced && profile.own.value_or(false) ? profile.choices : prefs.effective();
  if (opts.resolution) {
    // Lower case lets "AUTO" or "1920X1080" match the exact comparisons and the search for "x" in
    // requested_size.
    c.resolution = ascii_lower(core::trim_unicode(*opts.resolution));
    // An explicit resolution is meant as given, so the stored render scale must not shrink it;
    // requested_size treats 0 as no scaling.
    c.scale = 0;
  }
  if (opts.fps) c.fps = *opts.fps;
  switch (opts.codec) {
    // Auto leaves the codec of the preferences or profile in force rather than resetting it.
    case shell::CodecChoice::Auto: break;
    case shell::CodecChoice::H264: c.codec = 1; break;
    case shell::CodecChoice::H265: c.codec = 2; break;
    case shell::CodecChoice::Av1: c.codec = 3; break;
  }
  if (opts.max_mbps) c.max_mbps = *opts.max_mbps;
  if (opts.priority) c.priority = *opts.priority == shell::PriorityArg::Fps ? "fps" : "resolution";
  if (opts.chroma444) c.chroma = "444";
  // Applied after the 4:4:4 option, so 4:2:0 wins when both are given.
  if (opts.no_chroma444) c.chroma = "420";
  return c;
}

}  // namespace

host_profile::Choices session_choices(const shell::StreamOpts& opts, const core::Key32& host_key) {
  // The profile is looked up under the encoded text of the host's key; both overloads then share
  // choices_from, so they differ only in where the files come from.
  return choices_from(host_profile::load(transport::handshake::encode_key(host_key)), host_profile::Prefs::load(),
                      opts);
}

host_profile::Choices session_choices(const std::filesystem::path& dir, const shell::StreamOpts& opts,
                                      const core::Key32& host_key) {
  return choices_from(host_profile::load(dir, transport::handshake::encode_key(host_key)),
                      host_profile::Prefs::load(dir), opts);
}

std::optional<Size> requested_size(const host_profile::Choices& choices, std::optional<Size> client) {
  // The view points into the caller's choices or at a literal, so it stays valid for the whole
  // call without a copy.
  const std::string_view r = choices.resolution.empty() ? std::string_view("client") : choices.resolution;
  if (r == "auto" || r == "native") return std::nullopt;
  Size size;
  if (r == "client") {
    if (!client) return std::nullopt;
    size = *client;
  } else {
    const size_t x = r.find('x');
    if (x == std::string_view::npos) return std::nullopt;
    // Each side is trimmed on its own, so "1920 x 1080" is accepted; a second "x" ends up in the
    // height and makes it unreadable.
    auto w = parse_unsigned<uint32_t>(core::trim_unicode(r.substr(0, x)));
    auto h = parse_unsigned<uint32_t>(core::trim_unicode(r.substr(x + 1)));
    if (!w || !h) return std::nullopt;
    size = {*w, *h};
  }
  // A zero side, a scale of 0 and a scale of 100 or more all leave the size as it is, so scaling
  // only ever shrinks.
  if (size.width == 0 || size.height == 0 || choices.scale == 0 || choices.scale >= 100) return size;
  const Size scaled{scaled_side(size.width, choices.scale), scaled_side(size.height, choices.scale)};
  // 1920x1080 at 50 becomes 960x540 and is used; 1280x720 at 50 would be 640x360, too low, so
  // 1280x720 is returned in full.
  if (scaled.width >= kMinScaledWidth && scaled.height >= kMinScaledHeight) return scaled;
  return size;
}

proto::control::ConfigRequest full_request(const host_profile::Choices& choices, std::optional<Size> client) {
  return full_request(choices, client, device_abilities());
}

proto::control::ConfigRequest full_request(const host_profile::Choices& choices, std::optional<Size> client,
                                           DecodeAbilities& abilities) {
  proto::control::ConfigRequest req;
  // "auto", "native", an unknown client size and unreadable text all end up here as 0 by 0.
  const Size size = requested_size(choices, client).value_or(Size{});
  req.set_width(size.width);
  req.set_height(size.height);
  req.set_fps(choices.fps == 0 ? kDefaultFps : choices.fps);
  req.set_codec(static_cast<proto::control::Codec>(choices.codec));
  req.set_max_bitrate_kbps(kbps_of_mbps(choices.max_mbps));
  req.set_adaptive(choices.resolution == "auto");
  // Written so that a request for 4:2:0 without 10-bit asks the decoder nothing.
  req.set_chroma444(choices.chroma == "420" ? false : abilities.decodes_444());
  // The order of the operands keeps the decoder from being asked when 10-bit is not wanted.
  req.set_ten_bit(choices.ten_bit && abilities.decodes_10bit());
  // Anything other than exactly "fps" counts as priority to the resolution.
  req.set_priority(choices.priority == "fps" ? 0 : 1);
  return req;
}

core::Result<std::vector<proto::control::LadderStep>> parse_ladder(std::string_view text) {
  std::vector<proto::control::LadderStep> steps;
  while (true) {
    const size_t comma = text.find(',');
    // With no comma left, the npos length takes all the remaining text as the last piece.
    const std::string_view piece = core::trim_unicode(text.substr(0, comma));
    if (!piece.empty()) {
      // Splits at the first colon; a second one, as in "5:720:60", stays in the height and fails
      // its parse.
      const size_t colon = piece.find(':');
      if (colon == std::string_view::npos) return core::fail(texts::kLadderPiece, piece);
      auto mbps = parse_double(core::trim_unicode(piece.substr(0, colon)));
      if (!mbps) return core::fail(error_text(mbps.error()));
      std::string_view height = core::trim_unicode(piece.substr(colon + 1));
      while (height.ends_with('p')) height.remove_suffix(1);
      auto lines = parse_unsigned<uint32_t>(height);
      if (!lines) return core::fail(error_text(lines.error()));
      proto::control::LadderStep step;
      // "0.5:360p" gives 500 kbit/s and height 360. A negative or not-a-number rate becomes 0, and
      // an infinite one the 32-bit maximum.
      step.set_min_kbps(saturating_u32(*mbps * 1000));
      step.set_height(*lines);
      steps.push_back(std::move(step));
    }
    if (comma == std::string_view::npos) break;
    // After a trailing comma the text is empty, and one more turn skips it as an empty piece.
    // Empty input likewise succeeds with no steps.
    text.remove_prefix(comma + 1);
  }
  return steps;
}

proto::control::ControlMessage hello(const shell::StreamOpts& opts, const host_profile::Choices& choices, bool measured,
                                     uint32_t measured_kbps) {
  return hello(opts, choices, measured, measured_kbps, pace::main_display(), device_abilities());
}

proto::control::ControlMessage hello(const shell::StreamOpts& opts, const host_profile::Choices& choices, bool measured,
                                     uint32_t measured_kbps, std::optional<pace::Display> display,
                                     DecodeAbilities& abilities) {
  // All three are asked up front, unlike in full_request, because the decoder list depends on them
  // whatever the choices are.
  const bool av1 = abilities.decodes_av1();
  const bool has_444 = abilities.decodes_444();
  const bool has_10bit = abilities.decodes_10bit();

  proto::control::ControlMessage message;
  proto::control::ClientHello& h = *message.mutable_client_hello();

  h.add_decoders()->set_codec(proto::control::H264);
  proto::control::DecoderCaps& hevc = *h.add_decoders();
  hevc.set_codec(proto::control::H265);
  // Profiles are listed only when there is more than "main" to tell; otherwise H.265 goes out with
  // an empty profile list.
  if (has_444 || has_10bit) {
    hevc.add_profiles("main");
    if (has_444) hevc.add_profiles("main444");
    if (has_10bit) hevc.add_profiles("main10");
  }
  if (av1) {
    proto::control::DecoderCaps& caps = *h.add_decoders();
    caps.set_codec(proto::control::Av1);
    if (has_10bit) caps.add_profiles("main10");
  }

  // Stays empty without a display, in which case a "client" resolution asks for no size.
  std::optional<Size> client;
  if (display) {
    proto::control::ClientDisplay& d = *h.mutable_display();
    d.set_width(display->width);
    d.set_height(display->height);
    d.set_refresh_hz(display->fps);
    d.set_hdr(false);
    client = Size{display->width, display->height};
  }
  const Size size = requested_size(choices, client).value_or(Size{});
  h.set_requested_width(size.width);
  h.set_requested_height(size.height);
  h.set_requested_fps(choices.fps == 0 ? kDefaultFps : choices.fps);
  // A wish for AV1 (3) is sent as 0 when the device cannot decode it, so that the request does not
  // name a codec missing from the decoder list above.
  h.set_requested_codec(static_cast<proto::control::Codec>(choices.codec == 3 && !av1 ? 0 : choices.codec));
  h.set_max_bitrate_kbps(kbps_of_mbps(choices.max_mbps));
  h.set_priority(choices.priority == "fps" ? 0 : 1);
  h.set_measured_kbps(measured ? measured_kbps : 0);
  h.set_adaptive(choices.resolution == "auto");
  if (opts.ladder) {
    // parse_ladder fails as a whole, so a bad piece leaves the ladder empty rather than cut short;
    // the hello is still sent.
    if (auto steps = parse_ladder(*opts.ladder)) {
      for (auto& step : *steps) *h.add_ladder() = std::move(step);
    }
  }
  // Any chroma value but "420", an empty one included, asks for 4:4:4 as soon as the decoder has
  // it.
  h.set_chroma444(choices.chroma != "420" && has_444);
  h.set_ten_bit(choices.ten_bit && has_10bit);
  h.set_video_parts(true);
  return message;
}

}  // namespace varnel::client
