// The Linux audio output over SDL2, on SDL's silent driver.
#include <SDL.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio_output.h"
#include "support/eventually.h"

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

TEST_F(SdlAudioOutput, IsNamedAfterTheDriverSdlRuns) {
  auto output = open(256);
  ASSERT_TRUE(output) << output.error().one_line();
  EXPECT_EQ(audio_output_name(), "SDL (dummy)");
  output->reset();
  EXPECT_EQ(audio_output_name(), "SDL (dummy)") << "the name outlives the output, for its errors";
}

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

// SDL's own silent driver sleeps whole milliseconds between blocks; the
// output asks for them from a paced thread of its own instead.
TEST_F(SdlAudioOutput, OnTheSilentDriverBlocksOfTheAskedSizeComeFromAPacedThreadOfOurs) {
  struct Seen {
    std::mutex mutex;
    std::vector<size_t> sizes;
    std::string thread;
  };
  auto seen = std::make_shared<Seen>();
  auto output = open_audio_output(
      {.channels = 2, .sample_rate = 48'000, .buffer_frames = 256},
      [seen](std::span<float> out) {
        std::fill(out.begin(), out.end(), 0.0f);
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard lock(seen->mutex);
        seen->sizes.push_back(out.size());
        seen->thread = name;
      },
      [](std::string_view) {});
  ASSERT_TRUE(output) << output.error().one_line();
  ASSERT_TRUE((*output)->play());
  ASSERT_TRUE(test_support::eventually([&] {
    std::lock_guard lock(seen->mutex);
    return seen->sizes.size() >= 3;
  }));
  output->reset();
  std::lock_guard lock(seen->mutex);
  EXPECT_EQ(seen->thread, "audio-output");
  for (size_t n : seen->sizes) EXPECT_EQ(n, 512u);
}

TEST_F(SdlAudioOutput, ABlockSizeItCannotAskForIsRefusedWithoutTouchingSdl) {
  for (uint32_t frames : {0u, 70'000u}) {
    auto refused = open(frames);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().one_line(), "bloc audio de " + std::to_string(frames) + " trames impossible à demander");
  }
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

// Said in French, SDL's own text (in English) as the cause.
TEST_F(SdlAudioOutput, AnUnknownDriverFailsInFrenchWithSdlsTextAsTheCause) {
  setenv("SDL_AUDIODRIVER", "no-such-driver", 1);
  auto refused = open(256);
  ASSERT_FALSE(refused);
  const auto& chain = refused.error().chain();
  ASSERT_EQ(chain.size(), 2u) << refused.error().one_line();
  EXPECT_EQ(chain[0], "audio du système impossible à démarrer");
  EXPECT_FALSE(chain[1].empty()) << "SDL's text is lost";
  EXPECT_EQ(SDL_WasInit(SDL_INIT_AUDIO), 0u);
}

}  // namespace
}  // namespace varnel::platform
