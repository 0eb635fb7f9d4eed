// The host's sound arrives as one Opus packet of 10 ms per datagram payload
// on the audio channel. Each payload may carry, after its own packet, a copy
// of the previous one, so that a single lost datagram costs nothing.
//
// Layout (little-endian): channel u8 (= 2), flags u8 (0x02: a redundant copy
// follows), sequence u32, host send time u64 µs, length u16, the Opus packet,
// then the previous packet's Opus bytes when flagged.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"

namespace varnel::audio::packet {

inline constexpr uint8_t kAudioChannel = 2;
inline constexpr uint8_t kFlagRedundant = 0x02;
inline constexpr size_t kHeaderSize = 16;

// A view into the datagram it was decoded from: it must not outlive it.
struct AudioPacket {
  core::ByteView payload;
  uint64_t timestamp = 0;
  // The Opus packet of sequence - 1, when the sender attached one.
  std::optional<core::ByteView> redundant;
  uint32_t sequence = 0;

  // The whole payload of the audio channel, channel byte included; none
  // when it is short or not on the audio channel.
  [[nodiscard]] static std::optional<AudioPacket> decode(core::ByteView bytes);
};

}  // namespace varnel::audio::packet
