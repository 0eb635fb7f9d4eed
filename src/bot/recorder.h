// The capture recorder: while the stream runs with the option `bot_record`,
// a reduced picture of the screen is saved every period together with the
// user's real pad state, to prepare recipes. Pictures are written by the
// detached thread "bot-rec"; the stream's main thread never waits for the
// disk: a capture that finds four still queued is dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "core/error.h"
#include "core/time_source.h"
#include "input/event.h"

namespace varnel::bot {

inline constexpr size_t kRecordQueue = 4;
inline constexpr const char* kRecordLines = "inputs.jsonl";

class Recorder {
 public:
  // Creates the folder, opens its "inputs.jsonl" for appending and starts
  // "bot-rec". Pictures are numbered on from the largest "NNNNNN.png"
  // already there, so a second recording keeps the first one's pictures
  // that its lines name.
  [[nodiscard]] static core::Result<std::unique_ptr<Recorder>> start(
      const std::filesystem::path& folder, std::chrono::milliseconds every,
      std::shared_ptr<core::TimeSource> clock = core::steady_time());
  // Closes the queue; the writer finishes what is queued and ends.
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Whether a period has passed since the last capture (at once after the start).
  [[nodiscard]] bool due() const;
  // Takes one capture of a BGRA picture and the pad state; never blocks.
  void push_frame(std::span<const uint8_t> bgra, uint64_t bytes_per_row, uint32_t width, uint32_t height,
                  const input::PadState& pad);

  struct Queue;

 private:
  Recorder() = default;

  std::shared_ptr<Queue> queue_;
  std::shared_ptr<core::TimeSource> clock_;
  core::TimeSource::Instant started_;
  core::TimeSource::Instant last_frame_;
  std::chrono::milliseconds every_{250};
  uint64_t frame_count_ = 0;
};

// "000042.png": the capture number with at least six digits.
[[nodiscard]] std::string capture_name(uint64_t number);

}  // namespace varnel::bot
