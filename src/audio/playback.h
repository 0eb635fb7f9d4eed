// The "audio-playback" thread of a stream: opens the audio output and an
// Opus decoder, and keeps the output's sample queue a little ahead of what
// the output consumes. For every 10 ms it needs it pops the session's jitter
// buffer, decodes the packet or conceals the loss, applies the stream volume
// and appends the samples.
//
// It never holds the jitter buffer's lock and the sample queue's at the same
// time. When it cannot start (no output, no decoder) it says so on standard
// error and ends; the stream goes on without sound.
//
// The thread belongs to its stream: releasing the PlaybackThread (or calling
// stop()) ends it and closes the audio output, so a finished stream leaves no
// device open behind it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <span>
#include <thread>

#include "audio/decoder.h"
#include "audio/jitter.h"
#include "audio/output.h"
#include "core/error.h"

namespace varnel::audio {

// How long the thread sleeps at most while the queue is full enough.
inline constexpr auto kRefillWait = std::chrono::milliseconds(50);
// The queue is kept at least this full (15 ms)...
inline constexpr uint64_t kMinQueuedSamples = 1'440;
// ...and 5 ms beyond the output's block.
inline constexpr uint64_t kQueueMargin = 480;

// Samples the queue should hold before the thread stops filling it: the
// output's block plus 5 ms, and never less than 15 ms.
uint64_t queue_threshold(uint64_t output_size);

// Packets the jitter buffer holds beyond what the jitter asks for, so that
// an output that takes `output_size` samples at once finds them there: one
// less than the packets its block spans, but at least one when the block is
// not a whole number of packets. Such an output asks for packets at its own
// callbacks, which fall up to a block ahead of the packets' 10 ms grid; with
// nothing in hand, a packet can be wanted before it arrives, for as long as
// the stream lasts.
uint64_t extra_depth_for(uint64_t output_size);

// One packet's worth of samples for a pop: the decoded packet, concealment,
// or silence while buffering; a packet that fails to decode gives silence.
void decode_pop(const jitter::Pop& pop, codec::Decoder& decoder, std::span<float> frame);

struct PlaybackOptions {
  output::OutputOpener open_output = platform::open_audio_output;
  output::OutputNamer output_name = platform::audio_output_name;
};

class PlaybackThread {
 public:
  PlaybackThread(PlaybackThread&& other) noexcept = default;
  PlaybackThread& operator=(PlaybackThread&& other) noexcept;
  PlaybackThread(const PlaybackThread&) = delete;
  PlaybackThread& operator=(const PlaybackThread&) = delete;

  // Stops the thread and waits for it; the output is closed after this.
  ~PlaybackThread();

  // Asks the thread to end; returns at once. Calling it again does nothing.
  void stop();

  // Waits at most `timeout` for the thread to end (its output closed); true
  // when it has.
  [[nodiscard]] bool wait_for_end(std::chrono::milliseconds timeout);

  // Why the stream plays no sound on this device, once the thread gave up
  // at its start (the AudioError's display form); none while it plays or
  // before it tried.
  [[nodiscard]] std::optional<std::string> disabled() const;

  struct Control;

 private:
  friend core::Result<PlaybackThread> spawn_playback(std::shared_ptr<jitter::SharedJitterBuffer>, PlaybackOptions);
  PlaybackThread(std::shared_ptr<Control> control, std::thread thread)
      : control_(std::move(control)), thread_(std::move(thread)) {}
  void finish();

  std::shared_ptr<Control> control_;
  std::thread thread_;
};

// Starts "audio-playback" on the session's jitter buffer.
[[nodiscard]] core::Result<PlaybackThread> spawn_playback(std::shared_ptr<jitter::SharedJitterBuffer> jitter,
                                                          PlaybackOptions options = {});

}  // namespace varnel::audio
