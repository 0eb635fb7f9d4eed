// Waiting for other threads in tests: a condition polled until it holds or
// a generous time limit passes (the limit only matters when a test fails).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varnel::test_support {

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace varnel::test_support
