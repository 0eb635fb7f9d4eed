// The system's audio output, as the audio path needs it: a stream of
// interleaved 32-bit float samples that the system pulls through a render
// callback on its own audio thread, at a fixed block size when it can.
//
// Closing the output (destroying it) stops the callbacks before it returns,
// so whatever the callbacks use may be freed right after.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace varnel::platform {

struct AudioOutputConfig {
  int channels = 2;
  int sample_rate = 48'000;
  // Frames per callback; none leaves the block size to the system.
  std::optional<uint32_t> buffer_frames;
};

// Runs on the system's audio thread: fill every sample of `out`. It must not
// block for long nor allocate.
using AudioRenderCallback = std::function<void(std::span<float> out)>;

// Runs when the running output fails (for example, its device went away).
using AudioErrorCallback = std::function<void(std::string_view error)>;

class AudioOutput {
 public:
  virtual ~AudioOutput() = default;

  // Starts the callbacks.
  [[nodiscard]] virtual core::Status play() = 0;
};

// Opens the default output device with exactly this format (the system
// converts if the device wants another), paused until play(). When a fixed
// block size is asked for and cannot be had, opening fails: the caller may
// try again without one.
[[nodiscard]] core::Result<std::unique_ptr<AudioOutput>> open_audio_output(const AudioOutputConfig& config,
                                                                           AudioRenderCallback render,
                                                                           AudioErrorCallback on_error);

// What plays the sound, as the console names it: on Linux "SDL" with the
// driver SDL ran for the latest output opened ("SDL (pulseaudio)"), "SDL"
// alone before any. Any thread.
[[nodiscard]] std::string audio_output_name();

// Held by a thread that opens audio outputs, for as long as it runs. On
// leaving it frees what the audio layer keeps per thread (the system keeps
// such state and frees it only for threads it created itself).
class AudioThreadState {
 public:
  AudioThreadState() = default;
  AudioThreadState(const AudioThreadState&) = delete;
  AudioThreadState& operator=(const AudioThreadState&) = delete;
  ~AudioThreadState();
};

}  // namespace varnel::platform
