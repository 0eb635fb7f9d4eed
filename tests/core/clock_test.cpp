/*
 * Checks that the microsecond clock never runs backwards, that starting it twice keeps the first
 * start, and that threads read the same time line.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace varnel::core {
namespace {

TEST(ProcessClock, NeverGoesBackAndStartingAgainDoesNotReset) {
  start_process_clock();
  uint64_t first = now_us();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  start_process_clock();
  uint64_t second = now_us();
  // Sleeping lasts at least 2 ms, so a restart that reset the count would fall short of this.
  EXPECT_GE(second, first + 2000);
  uint64_t previous = second;
  for (int i = 0; i < 1000; ++i) {
    uint64_t t = now_us();
    ASSERT_GE(t, previous);
    previous = t;
  }
}

TEST(ProcessClock, AllThreadsShareOneStart) {
  uint64_t before = now_us();
  uint64_t seen = 0;
  std::thread([&] { seen = now_us(); }).join();
  EXPECT_GE(seen, before);
  EXPECT_LE(seen, now_us());
}

}  // namespace
}  // namespace varnel::core
