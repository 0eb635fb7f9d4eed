/*
 * Runs the thread that turns packets from the jitter buffer into samples in the output queue. The
 * output's measured block size drives both how full the queue is kept and how many packets the
 * jitter buffer holds back. The handle and the thread share a Control: a stop request goes in, and
 * the reason for giving up and the end come out. The output is closed before the end is announced.
 */
#include "audio/playback.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "audio/format.h"
#include "audio/texts.h"
#include "audio/volume.h"
#include "core/thread_name.h"

namespace varnel::audio {

// A block of 512 gives max(992, 1440) = 1440; one of 1920 gives 2400.
uint64_t queue_threshold(uint64_t output_size) { return std::max(output_size + kQueueMargin, kMinQueuedSamples); }

uint64_t extra_depth_for(uint64_t output_size) {
  const bool whole = output_size % kSamplesPerPacket == 0;
  // Rounded up: 512 samples span 1 packet and give 1, as the block is not whole; 960 gives 0, 1920
  // gives 1, and 2400 spans 3 and gives 2. Size 0, before the first callback, counts as whole and
  // gives 0.
  const uint64_t packets = output_size / kSamplesPerPacket + (whole ? 0 : 1);
  const uint64_t spanned = packets > 0 ? packets - 1 : 0;
  return whole ? spanned : std::max<uint64_t>(spanned, 1);
}

void decode_pop(const jitter::Pop& pop, codec::Decoder& decoder, std::span<float> frame) {
  std::expected<void, AudioError> decoded;
  switch (pop.kind) {
    case jitter::Pop::Kind::Packet:
      decoded = decoder.decode(core::ByteView(pop.payload), frame);
      break;
    case jitter::Pop::Kind::Conceal:
      decoded = decoder.decode(std::nullopt, frame);
      break;
    case jitter::Pop::Kind::Wait:
      std::fill(frame.begin(), frame.end(), 0.0f);
      return;
  }
  if (!decoded) std::fill(frame.begin(), frame.end(), 0.0f);
}

// What the handle and the thread share: the stop request, and the end.
struct PlaybackThread::Control {
  std::atomic<bool> stopping{false};

  std::mutex mutex;
  std::condition_variable ended_signal;
  bool ended = false;                            // under `mutex`
  std::shared_ptr<output::SharedOutput> output;  // under `mutex`, once playing
  std::optional<std::string> disabled;           // under `mutex`, once it gave up

  // The flag is set before `output` is read: a stop that comes before attach() finds no queue to
  // signal, and the thread then sees the flag at its first check.
  void request_stop() {
    stopping.store(true);
    std::shared_ptr<output::SharedOutput> playing;
    {
      std::lock_guard lock(mutex);
      playing = output;
    }
    // Taking the queue's lock orders this after a check the thread made
    // under it, so the wake-up cannot fall between its check and its wait.
    if (playing) {
      std::lock_guard lock(playing->mutex);
      playing->consumed.notify_all();
    }
  }

  void attach(std::shared_ptr<output::SharedOutput> playing) {
    std::lock_guard lock(mutex);
    output = std::move(playing);
  }

  void give_up(const AudioError& error) {
    std::lock_guard lock(mutex);
    disabled = error.display();
  }

  void mark_ended() {
    {
      std::lock_guard lock(mutex);
      ended = true;
      output.reset();
    }
    ended_signal.notify_all();
  }
};

namespace {

void say_disabled(const AudioError& error) {
  fmt::print(stderr, fmt::runtime(texts::kAudioDisabled), error.display());
  std::fflush(stderr);
}

void play_until_stopped(jitter::SharedJitterBuffer& jitter, output::Playback& playback, codec::Decoder& decoder,
                        PlaybackThread::Control& control) {
  output::SharedOutput& shared = playback.shared();
  std::vector<float> frame(kSamplesPerPacket);
  while (true) {
    uint64_t size;
    {
      std::unique_lock lock(shared.mutex);
      if (control.stopping.load()) return;
      size = shared.size.load();
      if (shared.samples.size() >= queue_threshold(size)) {
        // The wait has no predicate: a callback, a stop, the timeout or a spurious wake-up leads
        // back to the top, where the flag, the size and the fill level are read afresh.
        shared.consumed.wait_for(lock, kRefillWait);
        continue;
      }
    }

    jitter::Pop pop;
    {
      std::lock_guard lock(jitter.mutex);
      uint64_t extra = extra_depth_for(size);
      // Set before the pop, so that this pop already goes by the new target. The pop hands the
      // payload over, so decoding runs after the lock is released and does not hold up the receive
      // loop.
      if (extra != jitter.buffer.extra_depth()) jitter.buffer.set_extra_depth(extra);
      pop = jitter.buffer.pop();
    }

    // A Wait pop still yields a full frame of silence, so the queue fills up and the loop goes
    // back to sleep instead of spinning while the jitter buffer fills.
    decode_pop(pop, decoder, frame);
    apply_volume(frame, stream_volume());

    std::lock_guard lock(shared.mutex);
    shared.samples.append(frame);
  }
}

void run_playback(std::shared_ptr<jitter::SharedJitterBuffer> jitter, PlaybackOptions options,
                  std::shared_ptr<PlaybackThread::Control> control) {
  core::name_this_thread("audio-playback");
  {
    // Declared before `playback`, so it is destroyed only after the output has closed.
    platform::AudioThreadState thread_state;
    auto playback = output::Playback::open(options.open_output, options.output_name);
    auto disabled = [&](const AudioError& error) {
      say_disabled(error);
      control->give_up(error);
    };
    if (!playback) {
      disabled(playback.error());
    } else if (auto decoder = codec::Decoder::create(); !decoder) {
      disabled(decoder.error());
    } else if (auto played = playback->play(); !played) {
      disabled(played.error());
    } else {
      control->attach(playback->shared_ptr());
      play_until_stopped(*jitter, *playback, *decoder, *control);
    }
    // As a parameter it would otherwise live past mark_ended(), and whoever waited for the end
    // could still find the buffer held here.
    jitter.reset();
  }  // the output is closed here, before the end is announced

  control->mark_ended();
}

}  // namespace

PlaybackThread& PlaybackThread::operator=(PlaybackThread&& other) noexcept {
  if (this != &other) {
    // Assigning to a std::thread that is still joinable terminates the program, so the old thread
    // is stopped and joined first.
    finish();
    control_ = std::move(other.control_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

PlaybackThread::~PlaybackThread() { finish(); }

void PlaybackThread::finish() {
  // Without the stop, the join could wait forever. A moved-from handle has neither control nor
  // thread, so both steps do nothing.
  stop();
  if (thread_.joinable()) thread_.join();
}

void PlaybackThread::stop() {
  if (control_) control_->request_stop();
}

std::optional<std::string> PlaybackThread::disabled() const {
  if (!control_) return std::nullopt;
  std::lock_guard lock(control_->mutex);
  return control_->disabled;
}

bool PlaybackThread::wait_for_end(std::chrono::milliseconds timeout) {
  if (!control_) return true;
  {
    std::unique_lock lock(control_->mutex);
    if (!control_->ended_signal.wait_for(lock, timeout, [&] { return control_->ended; })) return false;
  }
  // mark_ended() is the thread's last step, so this join is brief. A later call finds `ended`
  // still set and nothing left to join.
  if (thread_.joinable()) thread_.join();
  return true;
}

core::Result<PlaybackThread> spawn_playback(std::shared_ptr<jitter::SharedJitterBuffer> jitter,
                                            PlaybackOptions options) {
  auto control = std::make_shared<PlaybackThread::Control>();
  try {
    // The constructor throws when the system cannot start a thread. `control` is copied in, so it
    // lives until both the thread and the handle have let go of it.
    std::thread thread(run_playback, std::move(jitter), std::move(options), control);
    return PlaybackThread(std::move(control), std::move(thread));
  } catch (const std::system_error& e) {
    return core::fail(std::string(e.what()));
  }
}

}  // namespace varnel::audio
