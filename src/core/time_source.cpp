#include "core/time_source.h"

namespace varnel::core {
namespace {

class SteadyTime final : public TimeSource {
 public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
  void sleep_until(Instant until) override {
    // A sleep cannot be woken; waiting on a private condition gives the same
    // with the clock the waits use.
    std::mutex mutex;
    std::condition_variable never;
    std::unique_lock lock(mutex);
    while (now() < until) never.wait_until(lock, until);
  }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant until) override {
    return cv.wait_until(lock, until) == std::cv_status::timeout;
  }
};

// How often a manual-clock waiter looks at the clock again while nobody
// notifies it: the wait cannot hold the clock's lock and its own at once.
constexpr auto kManualPoll = std::chrono::milliseconds(1);

}  // namespace

std::shared_ptr<TimeSource> steady_time() {
  static const std::shared_ptr<TimeSource> clock = std::make_shared<SteadyTime>();
  return clock;
}

// Starts at an arbitrary instant well away from zero, so subtracting a second
// or two from the start stays meaningful.
ManualTime::ManualTime() : now_(Instant{} + std::chrono::hours(1)), wall_(std::chrono::system_clock::now()) {}

TimeSource::Instant ManualTime::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

std::chrono::system_clock::time_point ManualTime::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

void ManualTime::sleep_until(Instant until) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  ++begun_;
  moved_.notify_all();
  moved_.wait(lock, [&] { return now_ >= until; });
  --waiting_;
}

bool ManualTime::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant until) {
  {
    std::lock_guard guard(mutex_);
    if (now_ >= until) return true;
    ++waiting_;
    ++begun_;
  }
  (void)cv.wait_for(lock, kManualPoll);
  std::lock_guard guard(mutex_);
  --waiting_;
  return now_ >= until;
}

void ManualTime::advance(Duration by) {
  std::lock_guard lock(mutex_);
  now_ += by;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  moved_.notify_all();
}

int ManualTime::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

uint64_t ManualTime::waits_begun() const {
  std::lock_guard lock(mutex_);
  return begun_;
}

}  // namespace varnel::core
