// The clocks components read and sleep on. Production code uses the monotonic
// clock; tests hand in a manual clock that moves only when told, and whose
// sleepers wait until the test moves it, so timed behaviour is checked without
// real waits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

namespace varnel::core {

// What a GUI pass, a timed player or a stream turn reads: the steady instant
// for intervals and deadlines, the wall-clock time for what the user is shown.
class Clock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  [[nodiscard]] virtual Instant now() const = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// A clock a thread also sleeps and waits on.
class TimeSource : public Clock {
 public:
  // Returns once `until` has come.
  virtual void sleep_until(Instant until) = 0;
  // Waits on `cv` (its `lock` held) until it is notified or `until` has come;
  // like any condition wait it may also return early, so the caller checks
  // its condition again. True when `until` has come.
  virtual bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant until) = 0;
};

// The monotonic clock, shared by everyone.
[[nodiscard]] std::shared_ptr<TimeSource> steady_time();

// A clock that moves only when told. Sleepers block until it reaches their
// instant; waiters on a condition also return when notified.
class ManualTime final : public TimeSource {
 public:
  ManualTime();
  [[nodiscard]] Instant now() const override;
  // Starts at the real wall-clock time and moves with the steady reading.
  [[nodiscard]] std::chrono::system_clock::time_point wall_now() const override;
  void sleep_until(Instant until) override;
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Instant until) override;

  void advance(Duration by);
  // How many threads sleep or wait on this clock right now.
  [[nodiscard]] int waiting() const;
  // How many sleeps and waits have begun since the clock was made: a test
  // that waits for this to grow knows a thread reached its next wait.
  [[nodiscard]] uint64_t waits_begun() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable moved_;
  Instant now_;
  std::chrono::system_clock::time_point wall_;
  int waiting_ = 0;
  uint64_t begun_ = 0;
};

}  // namespace varnel::core
