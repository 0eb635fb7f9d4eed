#include "platform/main_thread.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace varnel::platform {

// On Linux the main thread is the one whose thread id is the process id.
bool on_main_thread() { return static_cast<pid_t>(syscall(SYS_gettid)) == getpid(); }

}  // namespace varnel::platform
