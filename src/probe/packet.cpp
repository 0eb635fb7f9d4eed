/*
 * Turns probe packets into payload bytes and back; the packet's size is not a field but is taken
 * from the payload's length.
 */
#include "probe/packet.h"

#include <algorithm>

namespace varnel::probe {

proto::wire::WireResult<ProbePacket> ProbePacket::decode(core::ByteView payload) {
  if (payload.size() < kHeaderSize) return std::unexpected(proto::wire::WireError::short_of(kHeaderSize, payload.size()));
  if (payload[0] != kChannel) return std::unexpected(proto::wire::WireError::invalid("channel", payload[0]));
  return ProbePacket{
      .step = payload[1],
      .probe_id = core::load_u16le(payload.data() + 2),
      .sent_us = core::load_u64le(payload.data() + 8),
      .size = payload.size(),
  };
}

void ProbePacket::encode(core::Bytes& out) const {
  out.clear();
  core::ByteWriter w(out);
  w.u8(kChannel).u8(step).u16le(probe_id).zeros(4).u64le(sent_us);
  // A size below 16 is raised to 16 first, so the unsigned subtraction cannot wrap: 1164 gives
  // 1148 zeros, 10 gives none.
  w.zeros(std::max(size, kHeaderSize) - kHeaderSize);
}

}  // namespace varnel::probe
