// The display link on Linux: a timer thread at the link's rate that wakes the
// main thread's event loop with one SDL event per tick. The tick itself runs
// on the main thread when the loop hands the event to
// handle_display_link_event, so code driven by the link never runs elsewhere.
//
// Deadlines are absolute (start + k periods), so the rate does not drift with
// the time each wake-up takes; deadlines missed while the thread slept are
// skipped, not made up in a burst. At most one tick waits in the loop's
// queue: a deadline that finds the previous tick not yet run posts nothing.
#pragma once

#include <SDL.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "platform/display_link.h"

namespace varnel::platform::sdl {

using Nanos = std::chrono::nanoseconds;

// The timer's clock; tests drive the timer through their own.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual Nanos now() const = 0;
  // Waits on `wake` (with `lock` held) until `deadline` or until woken; may
  // return early, the caller checks again.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, Nanos deadline) = 0;
};

// The monotonic clock of the process.
std::shared_ptr<TickClock> steady_tick_clock();

// Hands one tick of a link to the main loop; false when it could not.
using TickPoster = std::function<bool(uint64_t link_id)>;

// Posts an SDL user event of display_link_event_type().
bool post_sdl_tick(uint64_t link_id);

class TimerLink final : public DisplayLink {
 public:
  TimerLink(const FrameRateRange& range, std::function<void()> on_tick, std::shared_ptr<TickClock> clock,
            TickPoster poster);
  TimerLink(const TimerLink&) = delete;
  TimerLink& operator=(const TimerLink&) = delete;
  ~TimerLink() override;

  void set_paused(bool paused) override;
  bool paused() const override;
  double timestamp() const override;
  double duration() const override;
  void invalidate() override;
  std::string_view name() const override { return "minuteur du fil display-link"; }

  uint64_t id() const { return id_; }
  Nanos period() const { return period_; }
  // Whether a tick was posted and has not run yet.
  bool tick_pending() const { return pending_.load(std::memory_order_acquire); }
  // Runs the posted tick; main thread, from the event loop.
  void deliver();

 private:
  void run();
  void fire();

  const uint64_t id_;
  const Nanos period_;
  std::function<void()> on_tick_;
  std::shared_ptr<TickClock> clock_;
  TickPoster poster_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool paused_ = false;
  bool stop_ = false;
  std::atomic<bool> pending_{false};
  std::atomic<bool> invalid_{false};
  std::atomic<int64_t> last_tick_ns_{0};
  std::thread thread_;
};

// The SDL event type of display-link ticks (registered on first use).
uint32_t display_link_event_type();

// For the main thread's event loop: runs the tick an event carries and says
// whether the event was a display-link tick (true) or something else.
bool handle_display_link_event(const SDL_Event& event);

}  // namespace varnel::platform::sdl
