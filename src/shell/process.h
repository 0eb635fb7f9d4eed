// The program's start and its way out, whatever ended its loop (the user's
// quit, SIGINT, SIGTERM or SIGHUP): the program's entry point takes them,
// and so do the tests that run a program the same way.
#pragma once

#include <memory>

#include "platform/event_loop.h"

namespace varnel::shell {

// SIGPIPE ignored, the process clock started, logging, then the main
// thread's event loop (which takes the stop signals over); none, after a
// line on standard error, when the loop cannot be made.
[[nodiscard]] std::unique_ptr<platform::EventLoop> start_process();

// A macro synchronisation pass may still wait on the network. Returning
// would tear down what it uses (the loggers, OpenSSL, the macros file's
// lock) under it, so it gets a moment (2 s) to finish; the last saves of
// the macro list queued for the file are then written, the logs and the
// standard streams flushed, and the process leaves with `status` without
// static destruction.
[[noreturn]] void end_process(int status);

}  // namespace varnel::shell
