// What the client asks of the host for its stream: picture size, frame
// rate, codec, bit-rate ceiling, adaptive resolution, 4:4:4 colour, 10-bit
// depth, what to keep when bandwidth is short, and a ladder of resolutions
// by bandwidth. The wishes come from the device's stream preferences, the
// host's own profile and the stream options; what this device's decoder
// can do limits what is asked for.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "store/host_profile.h"
#include "session/opts.h"
#include "core/crypto.h"
#include "core/error.h"
#include "platform/video_decoder.h"
#include "proto/control.h"
#include "render/pace.h"

namespace varnel::client {

// ---- What this device decodes

// The three answers that limit a request. Each is asked only when a
// request needs it.
class DecodeAbilities {
 public:
  virtual ~DecodeAbilities() = default;
  // H.265 4:4:4.
  [[nodiscard]] virtual bool decodes_444() = 0;
  // AV1 on this device's decoder.
  [[nodiscard]] virtual bool decodes_av1() = 0;
  // 10-bit video, taken as the ability to decode H.265.
  [[nodiscard]] virtual bool decodes_10bit() = 0;
};

// The answers of a decoder back-end: AV1 and H.265 as it decodes them;
// 4:4:4 never (no back-end is asked).
[[nodiscard]] bool decodes_av1_on(platform::VideoDecoderBackend& backend);
[[nodiscard]] bool decodes_10bit_on(platform::VideoDecoderBackend& backend);

// The process-wide answers for this platform's back-end: each computed once,
// on first use from any thread, logged once ("décodage HEVC 4:4:4",
// "décodage AV1 matériel", "décodage 10 bits" with `ok`), then kept.
[[nodiscard]] bool decodes_444();
[[nodiscard]] bool decodes_av1();
[[nodiscard]] bool decodes_10bit();
// The same three as one source.
[[nodiscard]] DecodeAbilities& device_abilities();

// ---- The session's choices

// The device preferences (or the host's own choices, when advanced mode is
// on and the host has its own), then each stream option that was given.
// Missing or unreadable files give their defaults; never fails.
[[nodiscard]] host_profile::Choices session_choices(const shell::StreamOpts& opts, const core::Key32& host_key);
// The same with the files of `dir`.
[[nodiscard]] host_profile::Choices session_choices(const std::filesystem::path& dir, const shell::StreamOpts& opts,
                                                    const core::Key32& host_key);

// A width and a height in pixels.
struct Size {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};

// The picture size to ask for: none for "auto" and "native" (the host
// decides), the client's size for "client" (or empty), the explicit "WxH"
// otherwise; then the render scale, unless it would go below 640×480.
// Anything unreadable asks for no size.
[[nodiscard]] std::optional<Size> requested_size(const host_profile::Choices& choices, std::optional<Size> client);

// A configuration request that asks for every current choice at once.
[[nodiscard]] proto::control::ConfigRequest full_request(const host_profile::Choices& choices,
                                                         std::optional<Size> client);
[[nodiscard]] proto::control::ConfigRequest full_request(const host_profile::Choices& choices,
                                                         std::optional<Size> client, DecodeAbilities& abilities);

// "Mbit/s:height" pairs separated by commas ("0.5:360p, 2.5:720"); empty
// pieces are skipped. The first bad piece fails the whole text.
[[nodiscard]] core::Result<std::vector<proto::control::LadderStep>> parse_ladder(std::string_view text);

// The ClientHello of a session: the decoders and their profiles, the main
// screen, the wanted size, rate, codec, bit rate and priority, the measured
// rate (0 without a measurement), the ladder of the options (dropped when
// it does not parse), 4:4:4 and 10-bit where the device decodes them.
[[nodiscard]] proto::control::ControlMessage hello(const shell::StreamOpts& opts, const host_profile::Choices& choices,
                                                   bool measured, uint32_t measured_kbps);
// The same for a given screen and decoder.
[[nodiscard]] proto::control::ControlMessage hello(const shell::StreamOpts& opts, const host_profile::Choices& choices,
                                                   bool measured, uint32_t measured_kbps,
                                                   std::optional<pace::Display> display, DecodeAbilities& abilities);

}  // namespace varnel::client
