// An audio output for tests: nothing plays, the test pulls samples through
// the render callback itself, and can refuse to open or to start.
#pragma once

#include <pthread.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/output.h"
#include "platform/audio_output.h"

namespace varnel::audio::test {

struct FakeDevice {
  // What the test decides.
  bool refuse_fixed_period = false;
  bool refuse_default_period = false;
  bool refuse_play = false;

  // What the playback path did, under `mutex`.
  std::mutex mutex;
  std::vector<std::optional<uint32_t>> opened_with;  // buffer_frames of each open attempt
  std::string opened_on_thread;
  bool open = false;
  bool playing = false;
  bool closed = false;
  platform::AudioRenderCallback render;
  platform::AudioErrorCallback on_error;

  // Runs one render callback of n samples, as the system's audio thread
  // would; gives nothing when the output is not playing.
  std::optional<std::vector<float>> pull(size_t n) {
    std::lock_guard lock(mutex);
    if (!playing || !render) return std::nullopt;
    std::vector<float> out(n, -1.0f);
    render(out);
    return out;
  }

  bool is_closed() {
    std::lock_guard lock(mutex);
    return closed;
  }
};

class FakeOutput final : public platform::AudioOutput {
 public:
  explicit FakeOutput(std::shared_ptr<FakeDevice> device) : device_(std::move(device)) {}
  ~FakeOutput() override {
    std::lock_guard lock(device_->mutex);
    device_->open = false;
    device_->playing = false;
    device_->closed = true;
    device_->render = nullptr;
  }
  core::Status play() override {
    std::lock_guard lock(device_->mutex);
    if (device_->refuse_play) return core::fail("device busy");
    device_->playing = true;
    return {};
  }

 private:
  std::shared_ptr<FakeDevice> device_;
};

inline output::OutputOpener fake_opener(std::shared_ptr<FakeDevice> device) {
  return [device](const platform::AudioOutputConfig& config, platform::AudioRenderCallback render,
                  platform::AudioErrorCallback on_error) -> core::Result<std::unique_ptr<platform::AudioOutput>> {
    std::lock_guard lock(device->mutex);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    device->opened_on_thread = name;
    device->opened_with.push_back(config.buffer_frames);
    if (config.channels != 2 || config.sample_rate != 48'000) return core::fail("unexpected format");
    if (config.buffer_frames ? device->refuse_fixed_period : device->refuse_default_period)
      return core::fail("period of {} refused", config.buffer_frames.value_or(0));
    device->open = true;
    device->closed = false;
    device->render = std::move(render);
    device->on_error = std::move(on_error);
    return std::make_unique<FakeOutput>(device);
  };
}

}  // namespace varnel::audio::test
