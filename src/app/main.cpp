// The program: logging, the main thread's event loop, the shell built from
// the data directory and the environment, then the loop until the user or
// the system ends it. The program reads no arguments.
#include <cstdlib>

#include "shell/process.h"
#include "shell/shell.h"

int main() {
  using namespace varnel;
  auto loop = shell::start_process();
  if (!loop) return EXIT_FAILURE;
  int status = EXIT_SUCCESS;
  {
    shell::Shell shell(loop->proxy(), shell::Startup::from_env());
    loop->run(shell);
    status = shell.exit_status();
  }
  shell::end_process(status);
}
