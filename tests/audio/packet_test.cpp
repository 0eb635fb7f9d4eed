/*
 * Checks how wire bytes are split into the fields of an audio packet, and which inputs give no
 * packet at all. The tables start from bytes built by audio_payload and then change, cut or extend
 * them, so a row shows the effect of one departure from a well-formed packet.
 */
#include "audio/packet.h"

#include <gtest/gtest.h>

#include <string>

#include "audio_test_support.h"

namespace varnel::audio::packet {
namespace {

using test::audio_payload;

core::Bytes bytes(std::initializer_list<uint8_t> list) { return core::Bytes(list); }

TEST(AudioPacketDecode, ReadsEveryFieldLittleEndian) {
  core::Bytes opus = bytes({0xA1, 0xA2, 0xA3});
  // Every byte of the two numbers differs, so a swapped or shifted byte changes the result.
  core::Bytes wire = audio_payload(0x04030201, 0x0C0B0A0908070605ull, opus);
  EXPECT_EQ(wire.size(), kHeaderSize + 3);
  EXPECT_EQ(wire[2], 0x01);  // sequence starts at offset 2, low byte first

  auto packet = AudioPacket::decode(wire);
  ASSERT_TRUE(packet);
  EXPECT_EQ(packet->sequence, 0x04030201u);
  EXPECT_EQ(packet->timestamp, 0x0C0B0A0908070605ull);
  EXPECT_EQ(core::Bytes(packet->payload.begin(), packet->payload.end()), opus);
  EXPECT_FALSE(packet->redundant);
}

struct RejectCase {
  std::string name;
  core::Bytes wire;
};

class AudioPacketRejects : public testing::TestWithParam<RejectCase> {};

TEST_P(AudioPacketRejects, GivesNone) { EXPECT_FALSE(AudioPacket::decode(GetParam().wire)); }

// The offset must lie inside the buffer, as the index is not checked.
core::Bytes with_byte(core::Bytes b, size_t at, uint8_t value) {
  b[at] = value;
  return b;
}
core::Bytes cut(core::Bytes b, size_t size) {
  b.resize(size);
  return b;
}

// The header ends with the two length bytes at offsets 14 and 15, so fifteen bytes cut it short.
// One row announces four payload bytes and leaves three; another announces 65535 and has none.
INSTANTIATE_TEST_SUITE_P(
    Malformed, AudioPacketRejects,
    testing::Values(RejectCase{"empty", {}}, RejectCase{"fifteen_bytes", cut(audio_payload(1, 2, {}), 15)},
                    RejectCase{"channel_3", with_byte(audio_payload(1, 2, bytes({9})), 0, 3)},
                    RejectCase{"channel_0", with_byte(audio_payload(1, 2, bytes({9})), 0, 0)},
                    RejectCase{"length_past_the_end", cut(audio_payload(1, 2, bytes({1, 2, 3, 4})), kHeaderSize + 3)},
                    RejectCase{"length_max_on_short_buffer",
                               with_byte(with_byte(audio_payload(1, 2, {}), 14, 0xFF), 15, 0xFF)}),
    [](const auto& info) { return info.param.name; });

struct RedundantCase {
  std::string name;
  uint8_t flags;
  core::Bytes tail;  // bytes after the payload
  std::optional<core::Bytes> expected;
};

class AudioPacketRedundant : public testing::TestWithParam<RedundantCase> {};

TEST_P(AudioPacketRedundant, TakesTheRestOnlyWhenFlaggedAndPresent) {
  const auto& c = GetParam();
  core::Bytes wire = audio_payload(7, 8, bytes({0x11, 0x22}));
  wire[1] = c.flags;
  // The tail goes on after the length field was written, so the payload still ends after two bytes
  // and the tail is what remains.
  wire.insert(wire.end(), c.tail.begin(), c.tail.end());

  auto packet = AudioPacket::decode(wire);
  ASSERT_TRUE(packet);
  EXPECT_EQ(core::Bytes(packet->payload.begin(), packet->payload.end()), bytes({0x11, 0x22}));
  // Must stop the test on a mismatch, because the copy is dereferenced below.
  ASSERT_EQ(packet->redundant.has_value(), c.expected.has_value());
  if (c.expected) {
    EXPECT_EQ(core::Bytes(packet->redundant->begin(), packet->redundant->end()), *c.expected);
  }
}

// Only bit 0x02 announces a copy: 0xFD sets every other bit and still gives none.
INSTANTIATE_TEST_SUITE_P(
    Flags, AudioPacketRedundant,
    testing::Values(RedundantCase{"flagged_with_copy", 0x02, bytes({0x33, 0x44, 0x55}), bytes({0x33, 0x44, 0x55})},
                    RedundantCase{"flagged_but_nothing_left", 0x02, {}, std::nullopt},
                    RedundantCase{"copy_without_flag_is_ignored", 0x00, bytes({0x33}), std::nullopt},
                    RedundantCase{"other_bits_are_ignored", 0xFD, bytes({0x33}), std::nullopt},
                    RedundantCase{"all_bits_set", 0xFF, bytes({0x66}), bytes({0x66})}),
    [](const auto& info) { return info.param.name; });

// A length of zero is valid as long as the header is whole.
TEST(AudioPacketDecode, EmptyOpusPayloadIsAPacket) {
  auto packet = AudioPacket::decode(audio_payload(3, 4, {}));
  ASSERT_TRUE(packet);
  EXPECT_TRUE(packet->payload.empty());
}

}  // namespace
}  // namespace varnel::audio::packet
