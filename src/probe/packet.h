// The bandwidth probe's packets (payload channel 7): padding that the host
// sends in steps of rising rate so that the client can see what the path
// carries. Layout, little-endian:
//   0   1  channel, 7
//   1   1  step: index of the step in the plan
//   2   2  probe id: the low 16 bits of the request's id
//   4   4  not read (zero)
//   8   8  sent: the host's clock when the packet left, microseconds
//   16  .. padding up to the probe's packet size; counted as received bytes
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"
#include "proto/wire.h"

namespace varnel::probe {

inline constexpr uint8_t kChannel = static_cast<uint8_t>(proto::wire::Channel::Probe);
inline constexpr size_t kHeaderSize = 16;
// Bytes of every probe packet, padding included.
inline constexpr uint64_t kPacketSize = 1164;
// How long each step of a plan lasts.
inline constexpr uint32_t kStepMs = 300;

struct ProbePacket {
  uint8_t step = 0;
  uint16_t probe_id = 0;
  uint64_t sent_us = 0;  // host clock
  // The whole payload's length, channel byte and padding included.
  size_t size = kPacketSize;

  // Reads a channel-7 payload: Short{16, n} below 16 bytes, Invalid{"channel"}
  // when byte 0 is not 7. The padding is not looked at.
  [[nodiscard]] static proto::wire::WireResult<ProbePacket> decode(core::ByteView payload);

  // Clears `out` and writes the payload, zero-padded to `size` bytes (at
  // least the 16 of the header).
  void encode(core::Bytes& out) const;

  friend bool operator==(const ProbePacket&, const ProbePacket&) = default;
};

}  // namespace varnel::probe
