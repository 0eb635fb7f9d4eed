// The process clock: microseconds since one process-wide start instant, on
// the monotonic clock. Network timestamps, timers and deadlines all count in
// it, so they fit in a u64 and never jump when the wall clock is set.
#pragma once

#include <cstdint>

namespace varnel::core {

// Fixes the start instant; call first thing in main. Later calls change
// nothing.
void start_process_clock();

// Microseconds since the start instant. If main did not start the clock, the
// first call fixes the start.
uint64_t now_us();

}  // namespace varnel::core
