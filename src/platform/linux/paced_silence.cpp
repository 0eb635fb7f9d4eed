/*
 * Calls the render callback from a thread of its own each time a block falls due, and discards the
 * samples. The pacer turns the frames asked for since its anchor into the next deadline; run()
 * sleeps until then, takes the block and renders it.
 */
#include "platform/linux/paced_silence.h"

#include <algorithm>
#include <system_error>

#include "core/thread_name.h"

namespace varnel::platform::sdl {

namespace {

constexpr const char* kNoThread = "sortie audio silencieuse : fil impossible";

}  // namespace

BlockPacer::BlockPacer(uint32_t block_frames, int sample_rate, Clock::time_point start)
    : block_frames_(block_frames), rate_(uint64_t(std::max(sample_rate, 1))), anchor_(start) {}

BlockPacer::Clock::duration BlockPacer::offset(uint64_t frames) const {
  // Whole seconds first: frames × 10⁹ alone would overflow after four days.
  const uint64_t ns = frames / rate_ * 1'000'000'000 + frames % rate_ * 1'000'000'000 / rate_;
  return std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns));
}

void BlockPacer::take(Clock::time_point now) {
  // With 256-frame blocks at 48 kHz the limit is about 10.67 ms. Beyond it the schedule restarts
  // at `now`, so the next block is due one block later.
  if (now - due() > offset(kCatchUpBlocks * block_frames_)) {
    ++underruns_;
    anchor_ = now;
    frames_ = 0;
  }
  frames_ += block_frames_;
}

PacedSilence::PacedSilence(const AudioOutputConfig& config, AudioRenderCallback render)
    : render_(std::move(render)),
      block_frames_(config.buffer_frames.value_or(kDefaultBlockFrames)),
      sample_rate_(config.sample_rate),
      block_(size_t(block_frames_) * size_t(std::max(config.channels, 1))) {}

PacedSilence::~PacedSilence() {
  {
    // Set under the mutex so that run() cannot miss the wake-up between testing the flag and
    // waiting.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

core::Status PacedSilence::start() {
  if (thread_.joinable()) return {};
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    return core::fail("{} : {}", kNoThread, e.what());
  }
  return {};
}

void PacedSilence::run() {
  core::name_this_thread("audio-output");
  std::unique_lock lock(mutex_);
  BlockPacer pacer(block_frames_, sample_rate_, BlockPacer::Clock::now());
  while (!stopping_) {
    const auto due = pacer.due();
    if (BlockPacer::Clock::now() < due) {
      // A stop or a spurious wake-up can end the wait early, so the loop tests both conditions
      // again.
      wake_.wait_until(lock, due);
      continue;
    }
    pacer.take(BlockPacer::Clock::now());
    // Unlocked so that a slow callback does not hold up the destructor's stop request.
    lock.unlock();
    render_(block_);
    lock.lock();
  }
}

}  // namespace varnel::platform::sdl
