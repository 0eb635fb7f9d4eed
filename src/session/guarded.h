// A value and the mutex that guards it, so that each mutable part of the
// session's shared state has its own lock and nobody reaches the value
// without it. A thread that fails while holding a lock unwinds through the
// guard, so a lock is never left held.
//
// A thread that must look at a value on every turn of its loop (the
// network thread) uses poll(): while the value is settled (nothing to do
// until someone changes it) a look costs one atomic load, not a lock.
#pragma once

#include <atomic>
#include <mutex>
#include <utility>

namespace varnel::client {

template <class T>
class Guarded {
 public:
  template <class... Args>
  explicit Guarded(Args&&... args) : value_(std::forward<Args>(args)...) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  // Runs `f` on the value with the lock held and gives what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    // Under the lock, so that a poll() that read the value before this
    // change cannot mark it settled after it.
    settled_.store(false, std::memory_order_relaxed);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }

  // A copy taken under the lock.
  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    settled_.store(false, std::memory_order_relaxed);
    value_ = std::move(value);
  }

  // Runs `f` on the value with the lock held, as with() does, unless the
  // last poll's `f` found it settled (returned true) and no with() or
  // set() has run since. For one polling thread: time-driven work in `f`
  // must report the value unsettled while any remains.
  template <class F>
  void poll(F&& f) {
    if (settled_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    settled_.store(std::forward<F>(f)(value_), std::memory_order_relaxed);
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> settled_ = false;
  T value_;
};

}  // namespace varnel::client
