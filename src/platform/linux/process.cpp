/*
 * Makes writes to a closed pipe or socket fail with EPIPE instead of ending the process.
 */
#include "platform/process.h"

#include <csignal>

namespace varnel::platform {

void ignore_broken_pipes() { std::signal(SIGPIPE, SIG_IGN); }

}  // namespace varnel::platform
