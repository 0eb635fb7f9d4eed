/*
 * Runs real Opus packets of a 1000 Hz tone through the decoder and checks the samples that come
 * out. The fixture gives each test a fresh decoder and twenty encoded packets; tests that need the
 * decoder to have heard something first decode ten of them. The parameterised cases go through
 * decode_pop, which turns what the jitter buffer popped into one frame. The last test needs no
 * decoder and checks how errors are worded.
 */
#include "audio/decoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "audio/jitter.h"
#include "audio/playback.h"
#include "audio_test_support.h"

namespace varnel::audio {
namespace {

using test::ToneEncoder;

class OpusDecoderTest : public testing::Test {
 protected:
  void SetUp() override {
    auto created = codec::Decoder::create();
    ASSERT_TRUE(created) << created.error().display();
    decoder_.emplace(std::move(*created));
    packets_ = ToneEncoder().encode_tone(1000.0, 20);
  }

  // Decodes the first `count` packets of the tone, giving the last frame.
  std::vector<float> decode_tone(size_t count) {
    std::vector<float> frame(kSamplesPerPacket);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    // Each round overwrites the same frame, and count must not exceed the twenty packets.
    for (size_t k = 0; k < count; ++k) EXPECT_TRUE(decoder_->decode(core::ByteView(packets_[k]), frame));
    return frame;
  }

  // Empty until SetUp has a decoder from the factory, which can fail.
  std::optional<codec::Decoder> decoder_;
  std::vector<core::Bytes> packets_;
};

TEST_F(OpusDecoderTest, DecodesTenMillisecondsOfTheTone) {
  std::vector<float> frame = decode_tone(10);
  EXPECT_GT(test::peak(frame), 0.3);
  EXPECT_LT(test::peak(frame), 0.7);
  auto left = test::left_channel(frame);
  // A factor of 100 in power is 20 dB, so noise or heavy distortion in place of a clean tone fails
  // here.
  EXPECT_GT(test::goertzel_power(left, 1000.0), 100 * test::goertzel_power(left, 3000.0));
}

TEST_F(OpusDecoderTest, ConcealsAMissingPacketWithSoundNotSilence) {
  decode_tone(10);
  // The fill lies above the upper bound below, so a decoder that leaves the frame untouched fails.
  std::vector<float> frame(kSamplesPerPacket, 9.0f);
  ASSERT_TRUE(decoder_->decode(std::nullopt, frame));
  EXPECT_GT(test::peak(frame), 0.05);
  EXPECT_LT(test::peak(frame), 1.0);
}

TEST_F(OpusDecoderTest, RejectsWhatIsNotOnePacketOfTenMilliseconds) {
  std::vector<float> frame(kSamplesPerPacket);
  // A TOC byte announcing code 3 with no frame count byte after it.
  auto bad = decoder_->decode(core::Bytes{0x03}, frame);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AudioError::Kind::Codec);
  EXPECT_TRUE(bad.error().display().starts_with("Opus : ")) << bad.error().display();

  std::vector<float> twenty_ms_of_tone = test::tone(1000.0, 0, 960);
  core::Bytes out(1500);
  // A 20 ms packet does not fit a 10 ms frame.
  struct Free {
    void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
  };
  int status = 0;
  std::unique_ptr<OpusEncoder, Free> enc(opus_encoder_create(kSampleRate, kChannels, OPUS_APPLICATION_AUDIO, &status));
  int n = opus_encode_float(enc.get(), twenty_ms_of_tone.data(), 960, out.data(), 1500);
  ASSERT_GT(n, 0);
  out.resize(static_cast<size_t>(n));
  EXPECT_FALSE(decoder_->decode(core::ByteView(out), frame));

  // The packet itself is good, as decode_tone shows by starting with it; only the frame is too
  // small.
  std::vector<float> short_frame(100);
  EXPECT_FALSE(decoder_->decode(core::ByteView(packets_[0]), short_frame));
}

struct PopCase {
  std::string name;
  jitter::Pop::Kind kind;
  bool garbage;  // a payload that does not decode
  bool expect_sound;
};

class DecodePop : public OpusDecoderTest, public testing::WithParamInterface<PopCase> {};

TEST_P(DecodePop, GivesOnePacketOfSamples) {
  const PopCase& c = GetParam();
  decode_tone(10);
  jitter::Pop pop{c.kind, {}};
  // Packet 10 follows the ten already decoded, so the tone continues without a gap. Conceal and
  // Wait keep an empty payload.
  if (c.kind == jitter::Pop::Kind::Packet) pop.payload = c.garbage ? core::Bytes{0x03} : packets_[10];
  // Silence has to be written: a frame left as it was would peak at 7.
  std::vector<float> frame(kSamplesPerPacket, 7.0f);
  decode_pop(pop, *decoder_, frame);
  if (c.expect_sound) {
    EXPECT_GT(test::peak(frame), 0.05);
    EXPECT_LT(test::peak(frame), 1.0);
  } else {
    EXPECT_EQ(test::peak(frame), 0.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Outcomes, DecodePop,
                         testing::Values(PopCase{"packet_is_decoded", jitter::Pop::Kind::Packet, false, true},
                                         PopCase{"conceal_gives_concealment", jitter::Pop::Kind::Conceal, false, true},
                                         PopCase{"wait_gives_silence", jitter::Pop::Kind::Wait, false, false},
                                         PopCase{"undecodable_packet_gives_silence", jitter::Pop::Kind::Packet, true,
                                                 false}),
                         [](const auto& info) { return info.param.name; });

TEST(AudioErrorDisplay, NamesTheCodecOrTheOutputThatRuns) {
  EXPECT_EQ(AudioError::codec("corrupted stream").display(), "Opus : corrupted stream");
  EXPECT_EQ(AudioError::output("SDL (pulseaudio)", "no device").display(), "SDL (pulseaudio) : no device");
  EXPECT_EQ(fmt::format("{}", AudioError::output("SDL", "x")), "SDL : x");
}

}  // namespace
}  // namespace varnel::audio
