/*
 * Turns control messages into channel-4 payloads and back, and prints a config request for the
 * console. An incoming payload must pass the empty test and the channel test before the rest goes
 * to the strict parser, and each failure ends up under the same outer text. On the way out, the
 * channel byte is written first and the strict encoder appends behind it.
 */
#include "proto/control.h"

#include <fmt/format.h>
#include <google/protobuf/util/message_differencer.h>

#include "proto/strict.h"

namespace varnel::proto::control {

namespace {

// The texts of the control messages, together.
namespace text {
constexpr const char* kUnreadable = "message de contrôle invalide";
constexpr const char* kEmptyPayload = "charge vide";
constexpr const char* kWrongChannel = "canal {} au lieu de 4";
}  // namespace text

// A string as a debug form shows it: quoted, with quotes, backslashes and
// control characters escaped.
std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (b < 0x20 || b == 0x7F) out += fmt::format("\\u{{{:x}}}", b);
        else out += c;
    }
  }
  out += '"';
  return out;
}

std::string codec_name(int value) {
  if (Codec_IsValid(value)) return Codec_Name(static_cast<Codec>(value));
  return std::to_string(value);
}

std::string client_display(const ClientDisplay& d) {
  return fmt::format("ClientDisplay {{ width: {}, height: {}, refresh_hz: {}, hdr: {} }}", d.width(), d.height(),
                     d.refresh_hz(), d.hdr());
}

// The caller computes `value` even when the field is absent; the result is then dropped.
template <class T>
std::string some_or_none(bool present, const T& value) {
  return present ? fmt::format("Some({})", value) : std::string("None");
}

}  // namespace

core::Result<ControlMessage> decode_message(core::ByteView bytes) {
  return core::with_context(parse_strict<ControlMessage>(bytes), text::kUnreadable);
}

core::Result<ControlMessage> decode(core::ByteView payload) {
  // Must come before payload[0] is read.
  if (payload.empty()) return std::unexpected(core::Error(text::kEmptyPayload).context(text::kUnreadable));
  if (payload[0] != kChannel) {
    return std::unexpected(core::Error(fmt::format(text::kWrongChannel, payload[0])).context(text::kUnreadable));
  }
  // A lone channel byte leaves an empty view, which parses as a message with no field set.
  return decode_message(payload.subspan(1));
}

core::Bytes encode(const ControlMessage& message) {
  core::Bytes out;
  // One extra byte for the channel. encode clears `out` but keeps this storage.
  out.reserve(1 + encoded_len(message));
  encode(message, out);
  return out;
}

void encode(const ControlMessage& message, core::Bytes& out) {
  out.clear();
  // append_encoded writes after what `out` already holds, so the channel byte has to go in first.
  out.push_back(kChannel);
  append_encoded(message, out);
}

size_t encoded_len(const ControlMessage& message) { return encoded_size(message); }

bool operator==(const DisplayList& a, const DisplayList& b) {
  // Equals also compares presence and the order of repeated elements: for a field with presence,
  // absent and set to its default are different.
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

bool operator==(const HostInfo& a, const HostInfo& b) {
  return google::protobuf::util::MessageDifferencer::Equals(a, b);
}

std::string debug_form(const ConfigRequest& r) {
  return fmt::format(
      "ConfigRequest {{ width: {}, height: {}, fps: {}, codec: {}, max_bitrate_kbps: {}, display: {}, "
      "adaptive: {}, chroma444: {}, client: {}, ten_bit: {}, priority: {} }}",
      some_or_none(r.has_width(), r.width()), some_or_none(r.has_height(), r.height()),
      some_or_none(r.has_fps(), r.fps()), some_or_none(r.has_codec(), codec_name(r.codec())),
      some_or_none(r.has_max_bitrate_kbps(), r.max_bitrate_kbps()),
      some_or_none(r.has_display(), quoted(r.display())), some_or_none(r.has_adaptive(), r.adaptive()),
      some_or_none(r.has_chroma444(), r.chroma444()), some_or_none(r.has_client(), client_display(r.client())),
      some_or_none(r.has_ten_bit(), r.ten_bit()), some_or_none(r.has_priority(), r.priority()));
}

}  // namespace varnel::proto::control
