/*
 * Feeds the system's audio callback from the shared sample queue and opens the stream that makes
 * those callbacks. Each render call first updates the burst figures and publishes the block size,
 * then drains the queue under its lock, fills the rest with silence and wakes the waiting thread.
 * Opening creates the shared queue, gives each attempt its own render callback on it, and returns
 * a Playback that holds both queue and stream.
 */
#include "audio/output.h"

#include <algorithm>

#include "audio/format.h"
#include "audio/texts.h"
#include "core/log.h"

namespace varnel::audio::output {

namespace {

// A failed exchange reloads `seen`, so the loop ends once the stored value is at least
// `candidate`; a smaller burst never overwrites a larger one from another stream.
void raise_to(std::atomic<uint64_t>& value, uint64_t candidate) {
  uint64_t seen = value.load(std::memory_order_relaxed);
  while (seen < candidate && !value.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
  }
}

platform::AudioRenderCallback make_render(const std::shared_ptr<SharedOutput>& shared, OutputCounters& counters) {
  auto renderer = std::make_shared<Renderer>(shared, counters);
  return [renderer](std::span<float> out) { renderer->render(out, Clock::now()); };
}

void log_output_failure(std::string_view error) { core::log_warn(core::logger("audio"), texts::kOutputFailure, error); }

}  // namespace

OutputCounters& process_counters() {
  static OutputCounters counters;
  return counters;
}

uint64_t take_burst() { return process_counters().burst.exchange(0); }
uint64_t take_short() { return process_counters().short_samples.exchange(0); }

void Renderer::render(std::span<float> out, Clock::time_point now) {
  uint64_t n = out.size();
  // The gap runs from the previous call, not from the start of the burst: 512 samples and 512 more
  // 1 ms later make 1024, while a call 10 ms later starts again at its own n.
  burst_ = previous_call_ && now - *previous_call_ < kBurstGap ? burst_ + n : n;
  previous_call_ = now;

  if (!window_start_) {
    window_start_ = now;
  } else if (now - *window_start_ > kWindow) {
    // The finished window's largest burst still counts through the next one, so `size` drops only
    // after a whole window without a burst that large.
    window_start_ = now;
    previous_window_largest_ = window_largest_;
    window_largest_ = 0;
  }
  window_largest_ = std::max(window_largest_, burst_);
  shared_->size.store(std::max(window_largest_, previous_window_largest_));
  raise_to(counters_.burst, burst_);

  std::lock_guard lock(shared_->mutex);
  size_t queued = shared_->samples.size();
  // Counted before take() shrinks the queue: 960 asked with 700 queued adds 260.
  if (n > queued) counters_.short_samples.fetch_add(n - queued, std::memory_order_relaxed);
  size_t taken = shared_->samples.take(out);
  std::fill(out.begin() + static_cast<std::ptrdiff_t>(taken), out.end(), 0.0f);
  shared_->consumed.notify_all();
}

std::expected<Playback, AudioError> Playback::open(const OutputOpener& opener, const OutputNamer& name,
                                                   OutputCounters& counters) {
  auto shared = std::make_shared<SharedOutput>();
  platform::AudioOutputConfig config{
      .channels = kChannels, .sample_rate = kSampleRate, .buffer_frames = kFixedBufferFrames};
  auto stream = opener(config, make_render(shared, counters), log_output_failure);
  if (!stream) {
    // Kept aside because the second attempt overwrites `stream`, and both outcomes below log this
    // first error.
    const core::Error refused = std::move(stream.error());
    config.buffer_frames.reset();
    stream = opener(config, make_render(shared, counters), log_output_failure);
    if (!stream) {
      // No output at all, whatever the period (no sound card, most often):
      // the period was not what was refused. The console gets the one line
      // that says the stream goes on without sound, in our words; the
      // system's own, in English, go to the debug log.
      const auto log = core::logger("audio");
      core::log_with_error(log, core::LogLevel::debug, texts::kNoOutputLog, refused);
      core::log_with_error(log, core::LogLevel::debug, texts::kNoOutputLog, stream.error());
      return std::unexpected(AudioError::output(name(), stream.error().outermost()));
    }
    core::log_with_error(core::logger("audio"), core::LogLevel::info, texts::kPeriodRefused, refused);
  }
  return Playback(std::move(shared), std::move(*stream), name());
}

std::expected<void, AudioError> Playback::play() {
  if (auto started = stream_->play(); !started) {
    return std::unexpected(AudioError::output(name_, started.error().one_line()));
  }
  return {};
}

}  // namespace varnel::audio::output
