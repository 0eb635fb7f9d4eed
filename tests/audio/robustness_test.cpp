// Random and mutated datagrams through the audio packet decoder, the jitter
// buffer and the Opus decoder, from a fixed seed: nothing may crash or read
// out of bounds (run under ASan/UBSan), and the buffer keeps its limits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "audio/decoder.h"
#include "audio/jitter.h"
#include "audio/packet.h"
#include "audio_test_support.h"

namespace varnel::audio {
namespace {

class AudioRobustness : public testing::Test {
 protected:
  // Every helper draws from this one generator, and each test gets a fresh fixture, so a test's
  // data does not depend on which tests ran before. Adding or removing a draw changes all that
  // follow it.
  std::mt19937_64 rng_{0x5eed'a0d1};

  core::Bytes random_bytes(size_t max_size) {
    core::Bytes b(std::uniform_int_distribution<size_t>(0, max_size)(rng_));
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    return b;
  }

  // A well-formed payload with a few bytes flipped, cut or grown.
  core::Bytes mutated(const core::Bytes& valid) {
    core::Bytes b = valid;
    switch (rng_() % 4) {
      case 0:
        // Flips up to three single bits; two flips of the same bit cancel out, so the payload may
        // come back intact.
        for (int i = 0; i < 3 && !b.empty(); ++i) b[rng_() % b.size()] ^= static_cast<uint8_t>(1u << (rng_() % 8));
        break;
      case 1:
        // Any length from empty to uncut.
        b.resize(rng_() % (b.size() + 1));
        break;
      case 2: {
        core::Bytes extra = random_bytes(40);
        b.insert(b.end(), extra.begin(), extra.end());
        break;
      }
      default:
        if (b.size() > 15) b[14 + rng_() % 2] = static_cast<uint8_t>(rng_());  // the length field
        break;
    }
    // Puts the channel byte right a third of the time, so damage further in is also tried behind a
    // valid first byte.
    if (!b.empty() && rng_() % 3 == 0) b[0] = packet::kAudioChannel;
    return b;
  }

  // Half the draws sit at the two ends of the range, where adding or subtracting times would wrap.
  uint64_t random_time() {
    switch (rng_() % 4) {
      case 0:
        return 0;
      case 1:
        return UINT64_MAX - rng_() % 1000;
      default:
        return rng_();
    }
  }
};

TEST_F(AudioRobustness, PacketDecoderAndJitterBufferSurviveGarbage) {
  auto opus = test::ToneEncoder().encode_tone(440.0, 4);
  jitter::JitterBuffer jb;
  uint32_t base_seq = static_cast<uint32_t>(rng_());
  for (int round = 0; round < 20'000; ++round) {
    core::Bytes wire;
    if (round % 3 == 0) {
      wire = random_bytes(64);
    } else {
      // Stays within -150 to +149 of the base, giving duplicates, gaps and late packets. The
      // arithmetic is unsigned: base 100 with a draw of 0 wraps to 4'294'967'246.
      uint32_t seq = base_seq + static_cast<uint32_t>(rng_() % 300) - 150;
      wire = mutated(
          test::audio_payload(seq, random_time(), opus[round % 4],
                              rng_() % 2 ? std::optional<core::ByteView>(opus[(round + 1) % 4]) : std::nullopt));
    }
    auto packet = packet::AudioPacket::decode(wire);
    if (packet) {
      // A view that stays inside the datagram.
      ASSERT_GE(packet->payload.data(), wire.data());
      ASSERT_LE(packet->payload.data() + packet->payload.size(), wire.data() + wire.size());
      if (packet->redundant) {
        ASSERT_FALSE(packet->redundant->empty());
        // The redundant packet, when there is one, runs to the datagram's last byte.
        ASSERT_EQ(packet->redundant->data() + packet->redundant->size(), wire.data() + wire.size());
      }
      jb.push(*packet, random_time());
    }
    if (rng_() % 2) (void)jb.pop();
    // About 40 times in the run, with 0 to 39 packets; the target must stay within its limits
    // whatever is asked.
    if (rng_() % 500 == 0) jb.set_extra_depth(rng_() % 40);
    ASSERT_LE(jb.depth(), jitter::kMaxPackets);
    ASSERT_GE(jb.target(), jitter::kMinDepth);
    ASSERT_LE(jb.target(), jitter::kMaxDepth);
    ASSERT_GE(jb.jitter_depth(), jitter::kMinDepth);
    ASSERT_LE(jb.jitter_depth(), jitter::kMaxDepth);
  }
  jitter::Counters c = jb.take_counters();
  // Guards against an empty success: had the decoder refused nearly everything, the limits above
  // would hold without being tried.
  EXPECT_GT(c.received, 1000u);
  EXPECT_GT(c.played, 0u);
}

TEST_F(AudioRobustness, OpusDecoderTurnsGarbageIntoAnErrorOrOnePacketOfSamples) {
  auto decoder = codec::Decoder::create();
  ASSERT_TRUE(decoder);
  auto opus = test::ToneEncoder().encode_tone(440.0, 8);
  std::vector<float> frame(kSamplesPerPacket);
  for (int round = 0; round < 3'000; ++round) {
    core::Bytes packet = round % 2 ? random_bytes(300) : mutated(opus[round % 8]);
    // NaN marks samples the decoder did not write, so a partly filled frame fails the finite
    // check.
    std::fill(frame.begin(), frame.end(), NAN);
    auto decoded = decoder->decode(core::ByteView(packet), frame);
    if (decoded) {
      for (float x : frame) {
        ASSERT_TRUE(std::isfinite(x));
      }
    } else {
      EXPECT_EQ(decoded.error().kind, AudioError::Kind::Codec);
    }
    if (round % 10 == 0) {
      // No packet, as after a loss: the same decoder must still fill a frame after the garbage it
      // was fed.
      ASSERT_TRUE(decoder->decode(std::nullopt, frame));
    }
  }
}

}  // namespace
}  // namespace varnel::audio
