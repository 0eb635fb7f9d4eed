// A silent audio output that asks for its blocks at the real rate, in place
// of SDL's "dummy" driver. That driver sleeps a whole number of milliseconds
// between blocks (5 ms for a block of 5.33 ms at 48 kHz) and drifts further
// when its thread is late, so it pulls sound at whatever pace the scheduler
// gives it; a stream's jitter buffer behind it then counts concealments and
// pile-ups that no real output would cause.
//
// Deadlines are absolute (start + k blocks), so the rate does not drift with
// the time each wake-up takes. Like a sound card that plays one period while
// the next waits in its buffer, it makes up a block asked for late by up to
// two blocks' time (the next one is then asked for at once); a longer stall
// is an underrun: that time went by in silence and is not asked for again.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/audio_output.h"

namespace varnel::platform::sdl {

// When each block of the output is due.
class BlockPacer {
 public:
  using Clock = std::chrono::steady_clock;

  // How many blocks' time a block may be asked for late and still be made up.
  static constexpr uint64_t kCatchUpBlocks = 2;

  BlockPacer(uint32_t block_frames, int sample_rate, Clock::time_point start);

  // When the next block is due.
  Clock::time_point due() const { return anchor_ + offset(frames_); }

  // The next block is asked for at `now`, which is not before due().
  void take(Clock::time_point now);

  // Stalls given up as underruns since the start.
  uint64_t underruns() const { return underruns_; }

 private:
  // How long `frames` last at the output's rate, to the nanosecond.
  Clock::duration offset(uint64_t frames) const;

  uint32_t block_frames_;
  uint64_t rate_;
  Clock::time_point anchor_;
  uint64_t frames_ = 0;  // asked for since `anchor_`
  uint64_t underruns_ = 0;
};

class PacedSilence {
 public:
  // Block size when the caller leaves it to the output: about 46 ms at
  // 48 kHz, what SDL itself picks.
  static constexpr uint32_t kDefaultBlockFrames = 4096;

  PacedSilence(const AudioOutputConfig& config, AudioRenderCallback render);
  PacedSilence(const PacedSilence&) = delete;
  PacedSilence& operator=(const PacedSilence&) = delete;
  // Stops the callbacks before it returns.
  ~PacedSilence();

  // Starts the callbacks; calling it again does nothing. Fails when the
  // system refuses the thread that paces them.
  core::Status start();

 private:
  void run();

  AudioRenderCallback render_;
  uint32_t block_frames_;
  int sample_rate_;
  std::vector<float> block_;

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;  // under `mutex_`
  std::thread thread_;
};

}  // namespace varnel::platform::sdl
