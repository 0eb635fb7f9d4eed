// The program: logging, the main thread's event loop, the shell built from
// the data directory and the environment, then the loop until the user or
// the system ends it. The program reads no arguments.
#include <cstdio>
#include <cstdlib>

#include "shell/shell.h"
#include "core/clock.h"
#include "core/log.h"
#include "platform/event_loop.h"

int main() {
  using namespace varnel;
  core::start_process_clock();
  core::init_logging();

  auto loop = platform::create_event_loop();
  if (!loop) {
    std::fprintf(stderr, "%s\n", loop.error().one_line().c_str());
    return EXIT_FAILURE;
  }
  shell::Shell shell((*loop)->proxy(), shell::Startup::from_env());
  (*loop)->run(shell);
  return shell.exit_status();
}
