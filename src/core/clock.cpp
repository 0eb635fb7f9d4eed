#include "core/clock.h"

#include <chrono>

namespace varnel::core {

namespace {

// A function-local static: initialised once, thread-safely, by whichever of
// the two calls comes first.
std::chrono::steady_clock::time_point start_instant() {
  static const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  return start;
}

}  // namespace

void start_process_clock() { (void)start_instant(); }

uint64_t now_us() {
  auto start = start_instant();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

}  // namespace varnel::core
