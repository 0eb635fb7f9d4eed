#include "transport/nack.h"

#include <algorithm>

namespace varnel::transport::nack {

void encode(uint8_t stream_id, std::span<const NackEntry> entries, core::Bytes& out) {
  out.clear();
  const auto sent = entries.first(std::min(entries.size(), kMaxEntries));
  // The most a payload holds, so that a reused buffer grows only once.
  out.reserve(4 + kEntrySize * kMaxEntries);
  core::ByteWriter w(out);
  w.u8(kChannel);
  if (stream_id == 0) {
    w.u8(kMainSubtype);
  } else {
    w.u8(kExtraSubtype).u8(stream_id);
  }
  w.u8(static_cast<uint8_t>(sent.size()));
  for (const NackEntry& entry : sent) w.u32le(entry.frame_id).u16le(entry.block).u64le(entry.bitmap);
}

}  // namespace varnel::transport::nack
