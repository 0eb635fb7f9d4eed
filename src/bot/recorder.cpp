/*
 * Turns screen pictures and pad states into numbered PNG files and one JSON line per saved
 * picture. The calling thread asks due, then push_frame converts the picture and puts it in a
 * shared queue; a detached writer takes entries out in order and does the slow disk work. The
 * queue and its flag are the only state the two threads share, and both hold it by shared_ptr, so
 * the writer can outlive the Recorder. The capture count and last capture time have no lock, so
 * due and push_frame belong on one thread.
 */
#include "bot/recorder.h"

#include <cstdio>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bot/frame.h"
#include "bot/texts.h"
#include "core/log.h"
#include "core/thread_name.h"

namespace varnel::bot {

namespace fs = std::filesystem;

namespace {


struct FileClose {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileClose>;

struct Entry {
  frame::Frame picture;
  input::PadState pad;
  uint64_t ms = 0;
};

// The largest capture number among the folder's "NNNNNN.png" files.
uint64_t largest_capture(const fs::path& folder) {
  uint64_t largest = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& path = it->path();
    if (path.extension() != ".png") continue;
    const std::string stem = path.stem().string();
    // At most 19 digits, as 9999999999999999999 still fits in 64 bits and stoull cannot throw;
    // "000042" gives 42, while "42" is skipped as too short.
    if (stem.size() < 6 || stem.size() > 19 || stem.find_first_not_of("0123456789") != std::string::npos) continue;
    largest = std::max<uint64_t>(largest, std::stoull(stem));
  }
  return largest;
}

std::string line_for(const Entry& entry, const std::string& image) {
  const nlohmann::json line = {
      {"buttons", entry.pad.buttons},   {"image", image},           {"lt", entry.pad.left_trigger},
      {"lx", entry.pad.left_x},         {"ly", entry.pad.left_y},   {"ms", entry.ms},
      {"rt", entry.pad.right_trigger},  {"rx", entry.pad.right_x},  {"ry", entry.pad.right_y},
  };
  // dump without an indent escapes line breaks inside strings, so each entry stays on one line of
  // the file.
  return line.dump() + "\n";
}

}  // namespace

struct Recorder::Queue {
  // Guards both entries and closed; the writer's wait tests the two together.
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Entry> entries;
  bool closed = false;
};

// Six is a minimum width: 1234567 gives "1234567.png", which largest_capture still counts.
std::string capture_name(uint64_t number) { return fmt::format("{:06}.png", number); }

core::Result<std::unique_ptr<Recorder>> Recorder::start(const fs::path& folder, std::chrono::milliseconds every,
                                                        std::shared_ptr<core::TimeSource> clock) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return core::fail("{} : {}", folder.string(), core::system_error_text(ec));
  File file(std::fopen((folder / kRecordLines).c_str(), "ab"));
  if (!file) return core::fail("{} : {}", (folder / kRecordLines).string(), core::system_error_text(errno));

  std::unique_ptr<Recorder> recorder(new Recorder());
  recorder->queue_ = std::make_shared<Queue>();
  recorder->clock_ = std::move(clock);
  recorder->every_ = every;
  recorder->started_ = recorder->clock_->now();
  // One period back, so that due is already true at the first call.
  recorder->last_frame_ = recorder->started_ - every;
  recorder->frame_count_ = largest_capture(folder);
  fmt::print(fmt::runtime(texts::kRecording), folder.string());
  std::fflush(stdout);

  try {
    // Holds only what it was handed: the program may end while it writes.
    std::thread([queue = recorder->queue_, folder, file = std::move(file), log = core::logger("bot")] {
      core::name_this_thread("bot-rec");
      while (true) {
        Entry entry;
        {
          std::unique_lock lock(queue->mutex);
          queue->ready.wait(lock, [&] { return queue->closed || !queue->entries.empty(); });
          // Woken with nothing queued means closed; entries left at closing are therefore written
          // before the thread ends.
          if (queue->entries.empty()) return;
          entry = std::move(queue->entries.front());
          queue->entries.pop_front();
        }
        const std::string name = capture_name(entry.picture.number());
        if (auto saved = entry.picture.save_png(folder / name); !saved) {
          core::log_warn(*log, texts::kPictureNotSaved, saved.error());
          // No line is written for a picture that failed to save, so lines name only pictures
          // saved before them.
          continue;
        }
        const std::string line = line_for(entry, name);
        (void)std::fwrite(line.data(), 1, line.size(), file.get());
        (void)std::fflush(file.get());
      }
    }).detach();
  } catch (const std::system_error& e) {
    return core::fail(e.what());
  }
  return recorder;
}

Recorder::~Recorder() {
  {
    std::lock_guard lock(queue_->mutex);
    // Set under the lock, or the writer could test the flag, miss the notify and sleep for ever.
    queue_->closed = true;
  }
  queue_->ready.notify_all();
}

bool Recorder::due() const { return clock_->now() - last_frame_ >= every_; }

void Recorder::push_frame(std::span<const uint8_t> bgra, uint64_t bytes_per_row, uint32_t width, uint32_t height,
                          const input::PadState& pad) {
  const auto now = clock_->now();
  // Moved on even when this capture is then dropped, so the next try waits a full period.
  last_frame_ = now;
  const uint64_t number = ++frame_count_;
  auto picture = frame::Frame::from_bgra(bgra, bytes_per_row, width, height, number);
  if (!picture) return;
  const auto ms = uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - started_).count());
  {
    std::lock_guard lock(queue_->mutex);
    // The entry being written has already left the queue, so up to five pictures can be in memory.
    if (queue_->entries.size() >= kRecordQueue) return;  // dropped: its number stays used
    queue_->entries.push_back(Entry{std::move(*picture), pad, ms});
  }
  queue_->ready.notify_one();
}

}  // namespace varnel::bot
