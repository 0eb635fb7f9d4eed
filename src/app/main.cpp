// The program: logging, the main thread's event loop, the shell built from
// the data directory and the environment, then the loop until the user or
// the system ends it. The program reads no arguments.
#include <cstdio>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "shell/shell.h"
#include "macros/sync.h"
#include "core/clock.h"
#include "core/log.h"
#include "platform/event_loop.h"
#include "platform/process.h"

int main() {
  using namespace varnel;
  platform::ignore_broken_pipes();
  core::start_process_clock();
  core::init_logging();

  auto loop = platform::create_event_loop();
  if (!loop) {
    std::fprintf(stderr, "%s\n", loop.error().one_line().c_str());
    return EXIT_FAILURE;
  }
  int status = EXIT_SUCCESS;
  {
    shell::Shell shell((*loop)->proxy(), shell::Startup::from_env());
    (*loop)->run(shell);
    status = shell.exit_status();
  }
  // A macro synchronisation pass may still wait on the network. Returning
  // would tear down what it uses (the loggers, OpenSSL, the macros file's
  // lock) under it, so it gets a moment to finish and the process then
  // leaves without static destruction.
  (void)overlay::macros::wait_for_passes(std::chrono::seconds(2));
  // The last saves of the macro list may still be on their way to the file.
  overlay::macros::flush_saves();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  std::quick_exit(status);
}
