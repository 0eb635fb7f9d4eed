/*
 * Parses one audio datagram field by field into views of its bytes, and gives nothing as soon as a
 * check fails.
 */
#include "audio/packet.h"

namespace varnel::audio::packet {

std::optional<AudioPacket> AudioPacket::decode(core::ByteView bytes) {
  core::ByteReader reader(bytes);
  // The fixed fields take 1 + 1 + 4 + 8 + 2 = 16 bytes, so past this check no header read runs
  // short.
  if (reader.remaining() < kHeaderSize) return std::nullopt;
  if (*reader.u8() != kAudioChannel) return std::nullopt;
  uint8_t flags = *reader.u8();
  AudioPacket packet;
  packet.sequence = *reader.u32le();
  packet.timestamp = *reader.u64le();
  uint16_t length = *reader.u16le();
  auto payload = reader.bytes(length);
  if (!payload) return std::nullopt;
  packet.payload = *payload;
  // Other flag bits are the sender's business.
  if ((flags & kFlagRedundant) && reader.remaining() > 0) packet.redundant = reader.rest();
  return packet;
}

}  // namespace varnel::audio::packet
