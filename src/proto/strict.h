// Wire rules that the protobuf library leaves unenforced, for any generated
// message type.
//
// Reading: the library keeps a known field that arrives with the wrong wire
// type as an unknown field and silently drops the high bits of a key beyond
// 32 bits. Our peers must treat both as a malformed payload, so every input
// is first walked against the message's descriptor (recursively into nested
// messages) and refused on the first fault; only then is it parsed, and the
// unknown fields the parse kept are discarded.
//
// Writing: the library writes a float or double that holds -0.0, because its
// bits are not zero. Zero must be omitted (or written as +0 when the field
// has presence), so negative zeros are written as positive zeros.
#pragma once

#include <cstddef>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "core/bytes.h"
#include "core/error.h"

namespace varnel::proto {

// Deepest nesting of messages and groups a reader follows; deeper is malformed.
inline constexpr int kMaxNesting = 100;

// Checks that `bytes` is a well-formed encoding of `type`:
// - keys fit in 32 bits (at most 5 bytes), name a field number other than 0
//   and a wire type from 0 to 5; a 5-byte key whose value fits is ordinary;
// - a known field has its declared wire type, except that repeated numeric
//   fields take both the packed and the unpacked form;
// - no varint is longer than 10 bytes, no length runs past the bytes left,
//   every string field is UTF-8 and groups are closed by their own number;
// - nesting stays within kMaxNesting.
// Unknown fields are only skipped (their bytes are not interpreted).
[[nodiscard]] core::Status check_wire(core::ByteView bytes,
                                      const google::protobuf::Descriptor& type);

// check_wire, then parse into `out` (cleared first), then discard unknown
// fields. On failure `out` holds nothing worth reading.
[[nodiscard]] core::Status parse_strict_into(core::ByteView bytes,
                                             google::protobuf::Message& out);

template <class M>
[[nodiscard]] core::Result<M> parse_strict(core::ByteView bytes) {
  M message;
  if (auto status = parse_strict_into(bytes, message); !status) {
    return std::unexpected(std::move(status.error()));
  }
  return message;
}

// Size of the encoding append_encoded writes, computed without encoding.
[[nodiscard]] size_t encoded_size(const google::protobuf::Message& message);

// Appends the message's encoding (fields in number order, no length prefix)
// with every negative zero written as a positive zero.
void append_encoded(const google::protobuf::Message& message, core::Bytes& out);

}  // namespace varnel::proto
