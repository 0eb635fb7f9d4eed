// H.264 and H.265 access units arrive in Annex-B form: NAL units behind
// 00 00 01 or 00 00 00 01 start codes. These functions find the units, and
// tell the receive loop whether a partly rebuilt frame still holds a coded
// slice worth decoding.
#pragma once

#include <cstddef>
#include <vector>

#include "codec/codec.h"
#include "core/bytes.h"

namespace varnel::codec::nal {

struct StartCode {
  size_t start;    // first byte of the code (its leading zero for a 4-byte code)
  size_t payload;  // first byte after the code
  friend bool operator==(const StartCode&, const StartCode&) = default;
};

// Every start code, in order. At most one leading zero byte is counted into
// a code; a buffer shorter than 3 bytes has none.
[[nodiscard]] std::vector<StartCode> start_codes(core::ByteView buffer);

// The NAL units between start codes, trailing zero bytes cut. Bytes before
// the first code, and units that are empty or all zeros, are left out.
[[nodiscard]] std::vector<core::ByteView> nal_units(core::ByteView buffer);

// True when the unit carries a coded picture slice (H.264 types 1 to 5,
// H.265 VCL types below 32). AV1 is never judged to carry one.
[[nodiscard]] bool has_slice(Codec codec, core::ByteView unit);

}  // namespace varnel::codec::nal
