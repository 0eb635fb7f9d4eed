// The signals that stop a test program run on its own: SIGINT and SIGTERM,
// but not one it was started with ignored (scripts/run starts its peers so,
// to stop them itself once the client has ended). Blocked, for the program
// to take them in a synchronous wait: a blocked signal would reach that
// wait even when ignored, so an ignored one stays out of the set.
#pragma once

#include <signal.h>

namespace varnel::peer {

// Blocks the stop signals in the calling thread (before any other thread
// starts, which inherits the mask) and returns them for sigwait.
[[nodiscard]] sigset_t block_stop_signals();

}  // namespace varnel::peer
