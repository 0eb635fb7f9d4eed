// The audio output of a stream: the system's output stream (through the
// platform layer) and the queue of decoded samples that feeds it.
//
// The playback thread keeps the queue a little ahead of the output; the
// render callback, on the system's audio thread, drains it and plays silence
// for whatever is missing. The callback also measures how many samples the
// output really takes at once (callbacks closer than 2 ms merged into one
// burst, the largest burst over the current and previous 2-second windows)
// and publishes it as `size`, so that the playback thread keeps enough ahead
// and the jitter buffer deep enough for outputs that ask for large blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "audio/audio_error.h"
#include "audio/sample_ring.h"
#include "platform/audio_output.h"

namespace varnel::audio::output {

using Clock = std::chrono::steady_clock;

// 30 ms of stereo samples.
inline constexpr size_t kQueueCapacity = 2'880;
// A short fixed period keeps latency low where the output allows it.
inline constexpr uint32_t kFixedBufferFrames = 256;
// Callbacks closer than this are one burst.
inline constexpr auto kBurstGap = std::chrono::milliseconds(2);
// How long a largest burst counts.
inline constexpr auto kWindow = std::chrono::seconds(2);

// What the playback thread and the render callback share.
struct SharedOutput {
  std::mutex mutex;
  // Signalled after each render callback, so the playback thread refills.
  std::condition_variable consumed;
  SampleRing samples{kQueueCapacity};  // under `mutex`
  // The output's block size in samples as measured by the render callback;
  // 0 before the first callback.
  std::atomic<uint64_t> size{0};
};

// The output's silence figures; the statistics report takes and resets them.
struct OutputCounters {
  // Largest burst the output asked for, in samples.
  std::atomic<uint64_t> burst{0};
  // Samples asked for that the queue did not hold (played as silence).
  std::atomic<uint64_t> short_samples{0};
};

// The process-wide counters that every stream's output feeds.
OutputCounters& process_counters();
// Take-and-reset of the process-wide counters.
uint64_t take_burst();
uint64_t take_short();

// The render callback's logic, with the instant of each call given.
class Renderer {
 public:
  Renderer(std::shared_ptr<SharedOutput> shared, OutputCounters& counters)
      : shared_(std::move(shared)), counters_(counters) {}

  // Fills `out` from the queue, with silence past its end.
  void render(std::span<float> out, Clock::time_point now);

 private:
  std::shared_ptr<SharedOutput> shared_;
  OutputCounters& counters_;
  std::optional<Clock::time_point> previous_call_;
  uint64_t burst_ = 0;
  // The first window starts with the first callback.
  std::optional<Clock::time_point> window_start_;
  uint64_t window_largest_ = 0;
  uint64_t previous_window_largest_ = 0;
};

// How an output stream is opened, and what the console calls it once the
// opener ran; tests give their own.
using OutputOpener = std::function<core::Result<std::unique_ptr<platform::AudioOutput>>(
    const platform::AudioOutputConfig&, platform::AudioRenderCallback, platform::AudioErrorCallback)>;
using OutputNamer = std::function<std::string()>;

class Playback {
 public:
  // Opens the output with the short fixed period, else with the system's
  // default one; paused until play().
  [[nodiscard]] static std::expected<Playback, AudioError> open(
      const OutputOpener& opener = platform::open_audio_output, const OutputNamer& name = platform::audio_output_name,
      OutputCounters& counters = process_counters());

  [[nodiscard]] std::expected<void, AudioError> play();

  SharedOutput& shared() { return *shared_; }
  const std::shared_ptr<SharedOutput>& shared_ptr() const { return shared_; }

 private:
  Playback(std::shared_ptr<SharedOutput> shared, std::unique_ptr<platform::AudioOutput> stream, std::string name)
      : shared_(std::move(shared)), name_(std::move(name)), stream_(std::move(stream)) {}

  std::shared_ptr<SharedOutput> shared_;
  std::string name_;
  // Declared last so it closes first: no callback runs once it is gone.
  std::unique_ptr<platform::AudioOutput> stream_;
};

}  // namespace varnel::audio::output
