// Display pacing: pictures are shown in step with the screen's refresh
// instead of as soon as they are decoded. A display link ticks on the main
// thread at every refresh; each tick records timing statistics and, while
// pacing is on, raises the process-wide due flag and wakes the main loop,
// which then presents the newest waiting picture. The same record keeps the
// statistics that the stream's report shows and counts pictures replaced
// before they were shown.
//
// The record is process-wide, behind one mutex; the due flag, the last-tick
// stamp, the links-made counter and the paced flag are atomics beside it.
// Ticks, start, the guard's release and the report run on the main thread.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/display_link.h"
#include "platform/screen.h"

namespace varnel::pace {

using Instant = std::chrono::steady_clock::time_point;

// The process-wide pacing record.
struct State {
  std::vector<float> vsync_ms;    // between consecutive ticks
  std::vector<float> present_ms;  // between consecutive presented pictures
  std::vector<float> age_ms;      // time presenting each picture took
  std::vector<float> decode_ms;   // between consecutive decoded pictures
  uint32_t ticks = 0;
  std::array<uint32_t, 3> per_tick{};  // ticks that saw 0, 1, 2+ pictures presented since the previous one
  uint32_t presented = 0;
  uint32_t decoded = 0;
  uint32_t replaced = 0;  // decoded pictures replaced by a newer one before being shown
  uint32_t forced = 0;    // presented without a tick because the link stayed silent
  std::optional<Instant> last_tick;
  std::optional<Instant> last_present;
  std::optional<Instant> last_decoded;
  std::function<void()> waker;  // wakes the main thread; only posts a wake-up
  uint32_t since_tick = 0;      // pictures presented since the last tick
  uint32_t hz = 0;
};

// One report's worth of statistics, taken out of the record.
struct Period {
  std::vector<float> vsync_ms;
  std::vector<float> present_ms;
  std::vector<float> age_ms;
  std::vector<float> decode_ms;
  uint32_t ticks = 0;
  std::array<uint32_t, 3> per_tick{};
  uint32_t presented = 0;
  uint32_t decoded = 0;
  uint32_t replaced = 0;
  uint32_t forced = 0;
};

namespace detail {
std::mutex& state_mutex();
State& state_locked();  // creates the record when absent; mutex held
}  // namespace detail

// Runs f(State&) under the pacing mutex, creating the record when absent.
// f must not call back into pace.
template <class F>
decltype(auto) with_state(F&& f) {
  std::lock_guard lock(detail::state_mutex());
  return std::forward<F>(f)(detail::state_locked());
}

// Takes the lists and counters out, leaving them empty; instants, waker,
// since_tick and hz stay.
[[nodiscard]] Period take_period();

// Counts one picture replaced before it was shown.
void replaced();

// The due flag: taken (read and cleared at once) by the frame handling.
[[nodiscard]] bool take_due();
// Microseconds since the pacing start instant plus 1 at the latest tick;
// 0 before any tick.
[[nodiscard]] uint64_t last_tick_stamp();
// Microseconds since the pacing start instant now (the stamp's clock).
[[nodiscard]] uint64_t stamp_now();
[[nodiscard]] uint32_t links_made();
void set_paced(bool paced);
[[nodiscard]] bool paced();

// The display link's target: stateless, its tick runs at every refresh.
class PaceTarget {
 public:
  void tick() const;
};

struct Link {
  std::unique_ptr<platform::DisplayLink> link;
  PaceTarget target;
};

// The rates a link for `fps` asks for: min(fps / 2, 60) to fps, fps preferred.
[[nodiscard]] platform::FrameRateRange frame_rate_range(uint32_t fps);

// Makes a running link for the refresh rate and counts it. Main thread.
[[nodiscard]] Link make_link(uint32_t fps, bool alt);

// What makes links; the platform's display link unless replaced (tests drive
// ticks by hand through their own).
using LinkMaker = std::function<std::unique_ptr<platform::DisplayLink>(
    const platform::FrameRateRange& range, std::function<void()> on_tick, bool alt)>;
void set_link_maker(LinkMaker maker);

// While a stream holds it, pacing stays active; releasing it removes the
// waker, clears the due flag and pauses this thread's link. Release the
// previous guard before calling start again: a later release would undo the
// newer start.
class Guard {
 public:
  Guard() = default;
  Guard(Guard&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  Guard& operator=(Guard&& other) noexcept;
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
  ~Guard() { release(); }

  void release();

 private:
  friend Guard start(uint32_t hz, std::function<void()> waker);
  explicit Guard(bool active) : active_(active) {}
  bool active_ = false;
};

// Installs the waker, resets the statistics, makes this thread's link on
// first use and runs it. Off the main thread it only warns and drops the
// waker, and still gives a guard.
[[nodiscard]] Guard start(uint32_t hz, std::function<void()> waker);

// For the statistics report: when a waker is installed, replaces this
// thread's link with a new one at `fps` (alternating the link's kind) and
// says whether it did.
bool remake_link(uint32_t fps);

// This thread's link, described for the report; none without a link.
struct LinkFacts {
  bool paused = false;
  double timestamp = 0;
  double duration = 0;
};
[[nodiscard]] std::optional<LinkFacts> link_facts();

// The main screen: width and height in pixels in the current orientation, and
// its highest refresh rate. Any thread.
struct Display {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  friend bool operator==(const Display&, const Display&) = default;
};
[[nodiscard]] std::optional<Display> main_display();
// The same for one reading of the screen: the pixel size is turned to the
// current orientation.
[[nodiscard]] Display display_from(const platform::ScreenReading& reading);

}  // namespace varnel::pace
