// The threads of this process as the kernel shows them (/proc/self/task):
// which bear a name, the CPU time one has used, and the system call one is
// blocked in. For tests that check what a thread does after it was asked
// to stop, not how long the test waited.
#pragma once

#include <pthread.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace varnel::test_support {

inline std::set<pid_t> threads_named(const std::string& name) {
  std::set<pid_t> found;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) found.insert(pid_t(std::stol(task.path().filename().string())));
  }
  return found;
}

// User and system time; none once the thread has ended.
inline std::optional<std::chrono::milliseconds> thread_cpu_time(pid_t thread) {
  std::ifstream stat("/proc/self/task/" + std::to_string(thread) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // After the name in parentheses: the state (field 3) ... user time (14)
  // and system time (15), in clock ticks.
  std::istringstream fields(line.substr(line.rfind(')') + 1));
  std::string field;
  uint64_t ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::stoull(field);
  return std::chrono::milliseconds(ticks * 1000 / uint64_t(::sysconf(_SC_CLK_TCK)));
}

// The number of the system call the thread is blocked in; none while it
// runs, outside a system call, or once it has ended.
inline std::optional<long> thread_system_call(pid_t thread) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  if (!(syscall >> number) || number < 0) return std::nullopt;
  return number;
}

// For its life no thread can be made in this process: the default stack
// asked of the system is more than it can give.
class ThreadsRefused {
 public:
  ThreadsRefused() {
    (void)pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 46);
    refused_ = pthread_setattr_default_np(&huge) == 0;
    pthread_attr_destroy(&huge);
  }
  ~ThreadsRefused() {
    (void)pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }
  ThreadsRefused(const ThreadsRefused&) = delete;
  ThreadsRefused& operator=(const ThreadsRefused&) = delete;
  bool refused() const { return refused_; }

 private:
  pthread_attr_t saved_{};
  bool refused_ = false;
};

}  // namespace varnel::test_support
