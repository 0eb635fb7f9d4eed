// Holds threads of one name inside a call while shut, as a call the system
// blocks would: what a recipe's stop cannot end, for the tests that show
// nothing waits for such a recipe.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string_view>

namespace varnel::test_support {

class ThreadGate {
 public:
  void shut() {
    std::lock_guard lock(mutex_);
    shut_ = true;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      shut_ = false;
    }
    opened_.notify_all();
  }
  // How many threads wait in the gate now.
  size_t holding() const {
    std::lock_guard lock(mutex_);
    return holding_;
  }
  // Waits while the gate is shut when the calling thread is named `thread`
  // and fewer than `at_most` threads already wait; returns at once otherwise.
  void hold(std::string_view thread, size_t at_most = std::numeric_limits<size_t>::max()) {
    char name[16] = {};
    if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || std::string_view(name) != thread) return;
    std::unique_lock lock(mutex_);
    if (!shut_ || holding_ >= at_most) return;
    ++holding_;
    opened_.wait(lock, [&] { return !shut_; });
    --holding_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool shut_ = false;
  size_t holding_ = 0;
};

}  // namespace varnel::test_support
