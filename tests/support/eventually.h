// Waiting for other threads in tests: a condition polled until it holds or
// a generous time limit passes (the limit only matters when a test fails).
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace varnel::test_support {

// The limit counts looks as well as time: a machine short of memory can
// stall the whole process for longer than the limit, and a wait that ended
// on waking from such a stall would not have let the awaited thread run
// once since. It ends after the time and at least this many looks.
inline constexpr int kFewestLooks = 100;

inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(5)) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (int looks = 0; looks < kFewestLooks || std::chrono::steady_clock::now() < end; ++looks) {
    if (done()) return true;
    std::this_thread::sleep_for(poll);
  }
  return done();
}

}  // namespace varnel::test_support
