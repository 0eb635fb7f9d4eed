// The time a GUI, a timed player or a stream turn reads: the steady instant
// for intervals and deadlines, the wall-clock time for what is shown to the
// user. Code that waits on time takes a Clock so that tests can move it.
#pragma once

#include <chrono>
#include <memory>

namespace varnel::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::steady_clock::time_point now() const = 0;
  [[nodiscard]] virtual std::chrono::system_clock::time_point wall_now() const = 0;
};

// The system's clocks.
class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point wall_now() const override { return std::chrono::system_clock::now(); }
};

[[nodiscard]] inline std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

// A clock that moves only when told, for tests and benches; both readings
// advance together.
class ManualClock final : public Clock {
 public:
  ManualClock()
      : now_(std::chrono::steady_clock::now()), wall_(std::chrono::system_clock::now()) {}
  std::chrono::steady_clock::time_point now() const override { return now_; }
  std::chrono::system_clock::time_point wall_now() const override { return wall_; }
  void advance(std::chrono::nanoseconds by) {
    now_ += by;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

 private:
  std::chrono::steady_clock::time_point now_;
  std::chrono::system_clock::time_point wall_;
};

}  // namespace varnel::platform
