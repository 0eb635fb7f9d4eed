// Control messages: everything client and host say to each other outside
// media and input, one `ControlMessage` per payload on channel 4.
//
// The message types are generated from proto/control.proto; this header adds
// the payload framing, the strict reading the protocol requires (see
// proto/strict.h), the equality the receive loop uses to notice a changed
// display list or host description, and the console form of a ConfigRequest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "proto/control.pb.h"

namespace varnel::proto::control {

// Payload channel of control messages inside a sealed datagram.
inline constexpr uint8_t kChannel = 4;

// Reads a channel-4 payload: byte 0 is the channel byte 4, bytes 1 to the end
// are exactly one ControlMessage. Any fault makes the whole payload
// unreadable. An unknown variant reads as a message without `msg`.
[[nodiscard]] core::Result<ControlMessage> decode(core::ByteView payload);

// Reads the bytes of one ControlMessage (a payload without its channel byte).
[[nodiscard]] core::Result<ControlMessage> decode_message(core::ByteView bytes);

// The channel-4 payload: the byte 4, then the message's encoding, with no
// length prefix (the datagram delimits it). A message without `msg` is the
// single byte 4.
[[nodiscard]] core::Bytes encode(const ControlMessage& message);
// The same into `out` (cleared first), whose storage is reused.
void encode(const ControlMessage& message, core::Bytes& out);

// Length of the message's encoding (without the channel byte), computed
// without encoding.
[[nodiscard]] size_t encoded_len(const ControlMessage& message);

// Field-by-field equality; the receive loop keeps the last list and host
// description it got and compares each new one with it.
bool operator==(const DisplayList& a, const DisplayList& b);
bool operator==(const HostInfo& a, const HostInfo& b);

// The debug form shown on the console: the name, then every field in number
// order as `name: value`, an absent field as None, a present one as
// Some(value), `codec` by its name (or its number when it has none) and
// `client` as a nested record:
//   ConfigRequest { width: Some(1920), ..., codec: Some(H265), ... }
[[nodiscard]] std::string debug_form(const ConfigRequest& request);

}  // namespace varnel::proto::control
