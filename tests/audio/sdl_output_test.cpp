// The Linux audio output over SDL2, on SDL's silent driver.
#include <SDL.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/audio_output.h"

namespace varnel::platform {
namespace {

class SdlAudioOutput : public testing::Test {
 protected:
  void SetUp() override { setenv("SDL_AUDIODRIVER", "dummy", 1); }

  static core::Result<std::unique_ptr<AudioOutput>> open(std::optional<uint32_t> frames) {
    return open_audio_output(
        {.channels = 2, .sample_rate = 48'000, .buffer_frames = frames},
        [](std::span<float> out) { std::fill(out.begin(), out.end(), 0.0f); }, [](std::string_view) {});
  }
};

TEST_F(SdlAudioOutput, TheLastClosedOutputReleasesTheAudioSubsystem) {
  auto fixed = open(256);
  ASSERT_TRUE(fixed) << fixed.error().one_line();
  ASSERT_TRUE((*fixed)->play());
  // The silent driver has a single device: a second output may be refused,
  // and a refusal must leave the first one as it was.
  auto second = open(std::nullopt);
  EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
  fixed->reset();
  if (second) {
    EXPECT_NE(SDL_WasInit(SDL_INIT_AUDIO), 0u);
    second->reset();
  }
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

TEST_F(SdlAudioOutput, ABlockSizeItCannotAskForIsRefusedWithoutTouchingSdl) {
  for (uint32_t frames : {0u, 70'000u}) {
    auto refused = open(frames);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line(), "SDL_OpenAudioDevice : samples = " + std::to_string(frames));
  }
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

TEST_F(SdlAudioOutput, AnUnknownDriverFailsWithSdlsText) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  auto refused = open(256);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().one_line().starts_with("SDL_InitSubSystem : ")) << refused.error().one_line();
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

}  // namespace
}  // namespace varnel::platform
