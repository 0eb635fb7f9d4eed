// A running bot: a recipe script that watches the host's screen and plays
// the host's first game pad. The stream owns at most one `Bot` and calls it
// from its main thread; the recipe runs on the thread "bot", instructions
// typed on a terminal are read by "bot-consigne". They meet in `Shared`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "bot/frame.h"
#include "core/bytes.h"
#include "core/error.h"
#include "core/time_source.h"
#include "input/event.h"
#include "input/pad_sample.h"

namespace varnel::bot {

// Wakes the stream's event loop; called from the bot's threads.
using Wake = std::function<void()>;

// A model request's answer: its HTTP status and body.
struct ModelAnswer {
  uint16_t status = 0;
  core::Bytes body;
};
// Carries one request body to a vision model and back. `abandoned` is set
// once nobody waits for the answer any more (the recipe that asked was
// stopped): the carrier then gives up soon, so that the body, up to 16 MiB,
// goes with it rather than at the end of a wait of minutes.
using ModelCall = std::function<core::Result<ModelAnswer>(const core::Bytes& body, const std::atomic<bool>& abandoned)>;
// None: the bot talks to the model directly.
using ModelTransport = std::shared_ptr<const ModelCall>;

// A pad-only macro the recipe may replay.
struct Gesture {
  std::string name;
  std::vector<input::PadSample> track;
  uint32_t length_ms = 0;
  friend bool operator==(const Gesture&, const Gesture&) = default;
};

// The script file extension.
inline constexpr const char* kScriptExtension = "lua";
// The most a recipe's own file may hold, as what one question to the model
// may carry: a longer one is refused ("fichier de plus de 16 Mio") as soon
// as its reading passes this.
inline constexpr size_t kMaxRecipeBytes = size_t(16) << 20;
// Lines of the bot's log kept for the overlay.
inline constexpr size_t kLogLines = 60;
// A line of the log keeps at most this many bytes of its text, cut before a
// character that would not fit whole and then marked as cut.
inline constexpr size_t kLogLineBytes = 1024;

// What the stream and the bot's threads share. Each lock guards only its own
// members and no two are ever held together; `wake` is called after the lock
// is let go.
class Shared {
 public:
  Shared(Wake wake, std::shared_ptr<core::TimeSource> clock);

  // "bot : {}" on standard output, one line of the log, a wake.
  void say(std::string_view text);
  [[nodiscard]] std::pair<std::string, uint64_t> instruction() const;
  // Stores the text trimmed and counts it; does not wake.
  void set_instruction(std::string_view text);

  // The latest reduced frame; each new one wakes the frame waiters.
  void put_frame(frame::FrameRef frame);
  // Under the frame lock: a frame numbered above `seen`, waiting until
  // `until` at most (in slices of `slice`); none when the time ran out or the
  // bot stops.
  [[nodiscard]] frame::FrameRef next_frame(uint64_t seen, core::TimeSource::Instant until,
                                           core::TimeSource::Duration slice);

  // Changes the pad under its lock; a real change is flagged and wakes.
  void change_pad(const std::function<void(input::PadState&)>& change);
  [[nodiscard]] input::PadState pad() const;
  // Reads and clears the change flag; the pad when it was set.
  [[nodiscard]] std::optional<input::PadState> take_pad_change();

  [[nodiscard]] std::vector<Gesture> gestures() const;
  // Replaces the list when it differs; true when it did.
  bool replace_gestures(std::vector<Gesture> list);

  [[nodiscard]] uint64_t log_total() const;
  [[nodiscard]] std::vector<std::string> log_lines() const;

  // Sets `stop` and wakes every waiter.
  void request_stop();
  // Waits until `until`, or less when the bot stops; true when it stopped.
  bool sleep_until(core::TimeSource::Instant until);
  // Sets `done` and wakes whoever waits for the recipe's end.
  void mark_done();
  // Waits, on no clock, until the recipe has ended or is asked to stop.
  void wait_done_or_stop() const;
  // Waits until the recipe has ended or `until` has come; true when it ended.
  bool wait_done(core::TimeSource::Instant until) const;

  // The CPU time the thread "bot" has used: so far while it runs, all of it
  // once it has ended. What a stopped recipe still costs shows there.
  struct RecipeCpu {
    std::chrono::nanoseconds used{};
    bool ended = false;
    // What it had used when the recipe's own work ended, before its state
    // was freed; none before.
    std::optional<std::chrono::nanoseconds> at_work_end;
  };
  // None before the thread has begun.
  [[nodiscard]] std::optional<RecipeCpu> recipe_cpu() const;
  // Called on the thread "bot", first and last.
  void recipe_thread_began();
  void recipe_thread_ending();
  // Called by the run on its thread once the recipe's work has ended.
  void recipe_work_ended();

  core::TimeSource& clock() const { return *clock_; }
  void wake() const {
    if (wake_) wake_();
  }

  std::atomic<bool> stop{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> done{false};

 private:
  Wake wake_;
  std::shared_ptr<core::TimeSource> clock_;

  mutable std::mutex frame_mutex_;
  std::condition_variable frame_ready_;
  frame::FrameRef latest_frame_;

  mutable std::mutex pad_mutex_;
  input::PadState pad_;
  bool pad_changed_ = false;

  mutable std::mutex instruction_mutex_;
  std::string instruction_text_;
  uint64_t instruction_count_ = 0;

  mutable std::mutex log_mutex_;
  std::deque<std::string> log_ring_;
  uint64_t log_total_ = 0;

  mutable std::mutex gesture_mutex_;
  std::vector<Gesture> gesture_list_;

  mutable std::mutex cpu_mutex_;
  std::optional<clockid_t> cpu_clock_;
  std::optional<std::chrono::nanoseconds> cpu_at_work_end_;
  RecipeCpu cpu_at_end_;

  mutable std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  mutable std::condition_variable ended_or_stopped_;
};

// What a recipe's Lua state may hold in all, counting what the states of
// stopped recipes not yet freed still hold; past it an allocation fails.
inline constexpr size_t kMemoryLimit = size_t(512) << 20;

// The bot's fixed waits and its memory, the system's own by default. An
// acceptance test on a busy machine lengthens a wait whose expiry would
// measure the scheduler rather than the recipe.
struct Limits {
  // `frame` gives up when no newer picture came within this time.
  std::chrono::seconds frame_wait{3};
  // A stopped recipe still running after this time (inside a call the
  // system blocks, which nothing interrupts) is abandoned to its thread; a
  // recipe waits at most this long for the memory a stopped one holds.
  std::chrono::seconds stop_grace{5};
  size_t memory_bytes = kMemoryLimit;
};

class Bot {
 public:
  // Opens the recipe, which must be a regular file, and starts the thread
  // "bot", which reads it (and "bot-consigne" when standard input is a
  // terminal): the caller, the stream's thread that draws, never reads it.
  [[nodiscard]] static core::Result<std::unique_ptr<Bot>> start(
      const std::filesystem::path& recipe, Wake wake, ModelTransport transport,
      std::shared_ptr<core::TimeSource> clock = core::steady_time(), Limits limits = {});
  // Asks the recipe to stop and returns at once: the thread "bot-fin" joins
  // its thread once it has ended, or leaves it to itself, with a line that
  // says so, when it has not ended within the stop grace.
  ~Bot();
  Bot(const Bot&) = delete;
  Bot& operator=(const Bot&) = delete;

  // Whether the next picture is wanted: not once done, at most every 33 ms.
  [[nodiscard]] bool wants_frame() const;
  // One BGRA picture of `height` rows `bytes_per_row` apart, copied reduced.
  // A buffer too short for its rows is skipped.
  void push_frame(std::span<const uint8_t> bgra, uint64_t bytes_per_row, uint32_t width, uint32_t height);
  // The pad the bot wants the host to see, when it changed and the bot is
  // not paused; a change made while paused is used up.
  [[nodiscard]] std::optional<input::PadState> take_pad();
  // Flips the pause and says so; the new value.
  bool toggle_pause();
  void set_gestures(std::vector<Gesture> list);
  [[nodiscard]] uint64_t log_count() const { return shared_->log_total(); }
  [[nodiscard]] std::vector<std::string> log_lines() const { return shared_->log_lines(); }

  const std::string& name() const { return name_; }
  bool done() const { return shared_->done.load(); }
  bool paused() const { return shared_->paused.load(); }
  Shared& shared() const { return *shared_; }
  const std::shared_ptr<Shared>& shared_handle() const { return shared_; }

 private:
  Bot() = default;

  std::string name_;
  std::shared_ptr<Shared> shared_;
  mutable std::mutex last_frame_mutex_;
  core::TimeSource::Instant last_frame_;
  std::mutex count_mutex_;
  uint64_t frame_count_ = 0;
};

// The thread "bot-consigne": reads lines from `fd` until its end, a read
// error, a line that is not UTF-8, or the bot gone or done; each non-blank
// line becomes the instruction and is echoed in the log.
void read_instructions(int fd, const std::weak_ptr<Shared>& shared);

// The application's recipe folder: "../Resources/bots" or "bots" beside the
// executable, the first that is a folder.
[[nodiscard]] std::optional<std::filesystem::path> recipe_dir();
// Same, from a given executable path (tests).
[[nodiscard]] std::optional<std::filesystem::path> recipe_dir_for(const std::filesystem::path& executable);
// The file a recipe name or path names, if any: the name itself, else in
// the folder the name with the script ending added (the listing's rule
// backwards), then the name as it is.
[[nodiscard]] std::optional<std::filesystem::path> find_recipe(const std::filesystem::path& name,
                                                               const std::optional<std::filesystem::path>& dir);
[[nodiscard]] std::optional<std::filesystem::path> find_recipe(const std::filesystem::path& name);
// The recipe names of a folder and its direct subfolders, sorted.
[[nodiscard]] std::vector<std::string> recipe_names(const std::optional<std::filesystem::path>& dir);
[[nodiscard]] std::vector<std::string> recipe_names();

}  // namespace varnel::bot
