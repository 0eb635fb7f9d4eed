/*
 * Runs the playback thread against a fake device whose blocks the tests pull themselves, as a
 * sound card's callback would. The fixture shares one jitter buffer and one device with the
 * thread: packets go in on one side, samples come out on the other. Both are guarded by their own
 * mutex, because the thread works on them while a test looks. Opening, failing and stopping happen
 * on that thread, so tests wait for a state before checking it. One test goes through the real SDL
 * output instead.
 */
#include "audio/playback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "audio/volume.h"
#include "audio_test_support.h"
#include "fake_output.h"
#include "support/output_capture.h"
#include "support/scoped_env.h"
#include "support/temp_home.h"

namespace varnel::audio {
namespace {

using namespace std::chrono_literals;
using test::FakeDevice;
using testing::HasSubstr;

// Generous: these only bound a hang, they measure nothing.
constexpr auto kPatience = 10s;

template <class Pred>
bool eventually(Pred pred) {
  auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  // Looks once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  return pred();
}

class PlaybackThreadTest : public testing::Test {
 protected:
  // The volume belongs to the process, not to the fixture: a test that lowers it would make later
  // ones quieter.
  void TearDown() override { set_stream_volume(kFullVolume); }

  // The name given here, "SDL (test)", is the prefix the tests expect in the messages about a lost
  // output.
  PlaybackThread spawn() {
    auto thread = spawn_playback(jitter_, PlaybackOptions{test::fake_opener(device_), [] { return "SDL (test)"; }});
    EXPECT_TRUE(thread) << thread.error().one_line();
    return std::move(*thread);
  }

  // Takes the device's mutex itself, so call it before locking that mutex in a test.
  bool playing() {
    std::lock_guard lock(device_->mutex);
    return device_->playing;
  }

  // Packets 0 .. count-1 of a 1 kHz tone, as the receive loop pushes them.
  void push_tone(uint32_t count) {
    // Encoding comes before the lock, so the jitter buffer is held only for the pushes.
    auto packets = test::ToneEncoder().encode_tone(1000.0, count);
    std::lock_guard lock(jitter_->mutex);
    for (uint32_t k = 0; k < count; ++k) {
      core::Bytes wire = test::audio_payload(k, uint64_t{k} * 10'000, packets[k]);
      // Each packet arrives 20 ms after its own timestamp (packet 3: stamped 30'000 µs, arriving
      // at 50'000), so the stream shows no jitter. `wire` has to outlive the push, as the decoded
      // packet is a view into it.
      jitter_->buffer.push(*packet::AudioPacket::decode(wire), uint64_t{k} * 10'000 + 20'000);
    }
  }

  jitter::Counters counters() {
    std::lock_guard lock(jitter_->mutex);
    return jitter_->buffer.counters();
  }

  // Tests read the use count: back at 1, only the fixture holds the buffer and the thread has let
  // go of its share.
  std::shared_ptr<jitter::SharedJitterBuffer> jitter_ = std::make_shared<jitter::SharedJitterBuffer>();
  std::shared_ptr<FakeDevice> device_ = std::make_shared<FakeDevice>();
};

TEST_F(PlaybackThreadTest, OpensTheOutputWithTheShortFixedPeriodOnItsOwnNamedThread) {
  PlaybackThread thread = spawn();
  ASSERT_TRUE(eventually([&] { return playing(); }));
  EXPECT_FALSE(thread.disabled()) << "said to play no sound while it plays";
  std::lock_guard lock(device_->mutex);
  // Exactly one attempt: a second entry would mean the fallback ran although 256 was accepted.
  EXPECT_THAT(device_->opened_with, testing::ElementsAre(std::optional<uint32_t>(256)));
  EXPECT_EQ(device_->opened_on_thread, "audio-playback");
}

TEST_F(PlaybackThreadTest, FallsBackToTheDefaultPeriodWhenTheFixedOneIsRefused) {
  device_->refuse_fixed_period = true;
  // Capturing starts before the spawn, since the thread may log the refusal at once.
  testing::internal::CaptureStderr();
  PlaybackThread thread = spawn();
  // The result is kept and asserted after the capture has ended; a failed assertion here would
  // return with stderr still redirected.
  bool started = eventually([&] { return playing(); });
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started);
  EXPECT_THAT(err, HasSubstr("période audio refusée, celle par défaut error=\"period of 256 refused\""));
  std::lock_guard lock(device_->mutex);
  EXPECT_THAT(device_->opened_with, testing::ElementsAre(std::optional<uint32_t>(256), std::nullopt));
}

TEST_F(PlaybackThreadTest, GoesOnWithoutSoundWhenNoOutputOpens) {
  device_->refuse_fixed_period = true;
  device_->refuse_default_period = true;
  testing::internal::CaptureStderr();
  PlaybackThread thread = spawn();
  bool ended = thread.wait_for_end(kPatience);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  // One line: the period was not what kept the sound away, so no line says
  // it was refused.
  EXPECT_EQ(err, "audio désactivé côté client : SDL (test) : period of 0 refused\n");
  // The stream's page reads why, in the same words.
  EXPECT_EQ(thread.disabled(), "SDL (test) : period of 0 refused");
}

// As on a machine without a sound card: the system's sound library finds
// no device to open. Its own lines, in English, stay off the terminal,
// which reads one French line saying the stream goes on without sound.
TEST_F(PlaybackThreadTest, WithoutASoundCardOneFrenchLineReachesTheTerminal) {
  test_support::TempHome home("varnel-audio");
  const auto config = home.path() / "asound.conf";
  // The default device gets a type that does not exist, so opening it fails even on a machine with
  // a sound card. The temporary stream is closed at the end of this statement, before SDL reads
  // the file.
  std::ofstream(config) << "pcm.!default { type absent }\n";
  test_support::ScopedEnv driver("SDL_AUDIODRIVER", "alsa");
  test_support::ScopedEnv alsa_config("ALSA_CONFIG_PATH", config.string());
  std::string err;
  // Declared after the environment overrides, so the handle is destroyed before they are, and
  // outside the braces, so it outlives the capture.
  std::optional<PlaybackThread> thread;
  {
    test_support::StderrCapture captured;
    auto spawned = spawn_playback(jitter_);
    ASSERT_TRUE(spawned) << spawned.error().one_line();
    thread.emplace(std::move(*spawned));
    ASSERT_TRUE(thread->wait_for_end(kPatience));
    err = captured.text();
  }
  // Without an ALSA driver SDL fails earlier, when its audio starts, not when the device is
  // opened, and the line under test cannot appear.
  if (err.find("audio du système impossible à démarrer") != std::string::npos)
    GTEST_SKIP() << "SDL has no ALSA driver here";
  EXPECT_EQ(err, "audio désactivé côté client : SDL (alsa) : sortie audio impossible à ouvrir\n");
}

TEST_F(PlaybackThreadTest, GoesOnWithoutSoundAndClosesTheOutputWhenItDoesNotStart) {
  // Here the output opens and only its start fails, so unlike a refused opening there is something
  // to close.
  device_->refuse_play = true;
  testing::internal::CaptureStderr();
  PlaybackThread thread = spawn();
  bool ended = thread.wait_for_end(kPatience);
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ended);
  EXPECT_THAT(err, HasSubstr("audio désactivé côté client : SDL (test) : device busy\n"));
  EXPECT_TRUE(device_->is_closed());
}

TEST_F(PlaybackThreadTest, LogsAnOutputErrorAndPlaysOn) {
  PlaybackThread thread = spawn();
  ASSERT_TRUE(eventually([&] { return playing(); }));
  testing::internal::CaptureStderr();
  // Called from the test's thread and read back without waiting: the line has to be written before
  // the call returns.
  device_->on_error("device lost");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, HasSubstr("sortie audio error=\"device lost\""));
  EXPECT_THAT(err, HasSubstr("warn"));
  EXPECT_TRUE(playing());
}

TEST_F(PlaybackThreadTest, PlaysTheBufferedPacketsAtTheStreamVolume) {
  // Set before the thread starts, so no packet is played at full volume.
  set_stream_volume(50);
  push_tone(30);
  PlaybackThread thread = spawn();
  std::vector<float> heard;
  ASSERT_TRUE(eventually([&] {
    if (auto block = device_->pull(512)) heard.insert(heard.end(), block->begin(), block->end());
    // A pile of 30 is more than the buffer keeps: some are shed.
    jitter::Counters c = counters();
    return c.played + c.skipped == 30;
  }));
  // Drain what is still queued.
  for (int i = 0; i < 8; ++i)
    if (auto block = device_->pull(512)) heard.insert(heard.end(), block->begin(), block->end());
  // A 0.5 tone at volume 50 is scaled by a quarter.
  EXPECT_GT(test::peak(heard), 0.10);
  // 0.5 × (50/100)² = 0.125; the bounds leave room for the lossy codec, yet shut out a linear
  // scale (0.25) and no scaling (0.5).
  EXPECT_LT(test::peak(heard), 0.16);
  auto left = test::left_channel(heard);
  EXPECT_NEAR(test::zero_crossing_hz(left), 1000.0, 20.0);
}

TEST_F(PlaybackThreadTest, DeepensTheJitterBufferForAnOutputTakingLargeBlocks) {
  PlaybackThread thread = spawn();
  ASSERT_TRUE(eventually([&] { return playing(); }));
  ASSERT_TRUE(eventually([&] {
    (void)device_->pull(2048);
    // Callbacks less than 2 ms apart count as one burst, so a 3 ms pause keeps each pull a block
    // of 2048 samples. That is more than two packets of 960, hence an extra depth of 2.
    std::this_thread::sleep_for(3ms);
    std::lock_guard lock(jitter_->mutex);
    return jitter_->buffer.extra_depth() == 2;
  }));
  std::lock_guard lock(jitter_->mutex);
  EXPECT_EQ(jitter_->buffer.target(), 3u);
}

TEST_F(PlaybackThreadTest, RenderingNeverWaitsForTheJitterBuffer) {
  PlaybackThread thread = spawn();
  ASSERT_TRUE(eventually([&] { return playing(); }));
  // While the receive loop holds the jitter buffer, the playback thread
  // wants to pop it; the output must still be served from the queue.
  std::unique_lock held(jitter_->mutex);
  auto pulls = std::async(std::launch::async, [&] {
    for (int i = 0; i < 20; ++i) {
      (void)device_->pull(1024);
      std::this_thread::sleep_for(1ms);
    }
  });
  // Expected, not asserted: returning here would destroy the future first, which waits for its
  // task while the lock is still held. Going on to the unlock lets blocked pulls finish.
  EXPECT_EQ(pulls.wait_for(kPatience), std::future_status::ready);
  held.unlock();
}

TEST_F(PlaybackThreadTest, StopEndsTheThreadAndClosesTheOutput) {
  PlaybackThread thread = spawn();
  ASSERT_TRUE(eventually([&] { return playing(); }));
  thread.stop();
  // Stopping again must be harmless, both while the thread is ending and, further down, after it
  // has ended.
  thread.stop();
  ASSERT_TRUE(thread.wait_for_end(kPatience));
  EXPECT_TRUE(device_->is_closed());
  EXPECT_EQ(jitter_.use_count(), 1) << "the thread still holds the jitter buffer";
  thread.stop();
  EXPECT_TRUE(thread.wait_for_end(0ms));
}

TEST_F(PlaybackThreadTest, ReleasingTheHandleEndsTheThreadAndClosesTheOutput) {
  PlaybackThread thread = spawn();
  ASSERT_TRUE(eventually([&] { return playing(); }));
  // The task is ready only once `gone` is destroyed. The checks below wait for nothing, so the
  // destructor itself has to see the thread to its end.
  auto released =
      std::async(std::launch::async, [t = std::move(thread)]() mutable { PlaybackThread gone = std::move(t); });
  ASSERT_EQ(released.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(device_->is_closed());
  EXPECT_EQ(jitter_.use_count(), 1);
}

TEST_F(PlaybackThreadTest, ReleasingItBeforeTheOutputIsOpenLeavesNothingOpen) {
  { PlaybackThread thread = spawn(); }
  std::lock_guard lock(device_->mutex);
  // No test step waited for the opening, so the output may have been opened and closed or never
  // opened; both must end here.
  EXPECT_FALSE(device_->open);
  EXPECT_EQ(jitter_.use_count(), 1);
}

TEST_F(PlaybackThreadTest, AMovedHandleStopsOnlyOnce) {
  PlaybackThread first = spawn();
  ASSERT_TRUE(eventually([&] { return playing(); }));
  PlaybackThread second = std::move(first);
  first.stop();  // a moved-from handle does nothing
  EXPECT_TRUE(playing());
  second.stop();
  EXPECT_TRUE(second.wait_for_end(kPatience));
}

}  // namespace
}  // namespace varnel::audio
