// MACROS_LOCK: a recursive mutex for this process's threads and the flock
// of the data directory (dir_flock.h) for the processes that share it.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <thread>

#include "macros/dir_flock.h"
#include "macros/model.h"
#include "macros/texts.h"
#include "store/identity.h"
#include "core/error.h"
#include "core/log.h"

namespace varnel::overlay::macros {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kLockFile = "macros.lock";

int open_retrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Why the lock file cannot serve, said once per process: every later take
// falls back the same way.
void say_unusable(const fs::path& path, const std::string& why) {
  static std::once_flag said;
  std::call_once(said, [&] {
    core::logger("macros")->warn("{}", fmt::format(fmt::runtime(texts::kLockFileUnusable), path.string(), why));
  });
}

// What carries the flock: the lock file, or the data directory when the
// lock file is no regular file of ours; -1 without either.
struct LockTarget {
  int fd = -1;
  bool counts = false;
};

LockTarget open_target(const fs::path& dir) {
  const fs::path path = dir / kLockFile;
  int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  std::string why;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return {fd, true};
    ::close(fd);
    why = texts::kNotARegularFile;
  } else {
    why = errno == ELOOP ? std::string(texts::kALink) : core::system_error_text(errno);
  }
  say_unusable(path, why);
  return {open_retrying(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), false};
}

}  // namespace

bool DirFlock::take(const fs::path& dir, std::optional<Clock::time_point> deadline) {
  release();
  dir_ = dir;
  const LockTarget target = open_target(dir);
  // Nothing to lock: this process's own part, as before there was a lock file.
  if (target.fd < 0) {
    held_ = true;
    return true;
  }
  Clock::duration pause = std::chrono::milliseconds(2);
  for (;;) {
    if (::flock(target.fd, deadline ? LOCK_EX | LOCK_NB : LOCK_EX) == 0) break;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK || !deadline) {
      // A file system without flocks: nothing to exclude with.
      ::close(target.fd);
      held_ = true;
      return true;
    }
    const auto now = Clock::now();
    if (now >= *deadline) {
      ::close(target.fd);
      return false;
    }
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, *deadline - now));
    pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(50));
  }
  fd_ = target.fd;
  counts_ = target.counts;
  held_ = true;
  return true;
}

void DirFlock::release() {
  // Closing what carries the flock gives it back.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  counts_ = false;
  held_ = false;
}

std::optional<uint64_t> DirFlock::writes() const {
  if (fd_ < 0 || !counts_) return std::nullopt;
  std::array<uint8_t, 8> bytes{};
  ssize_t n;
  do {
    n = ::pread(fd_, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(bytes.size())) return 0;
  uint64_t count = 0;
  for (size_t i = bytes.size(); i-- > 0;) count = count << 8 | bytes[i];
  return count;
}

void DirFlock::announce_write() {
  const std::optional<uint64_t> now = writes();
  if (!now) return;
  const uint64_t count = *now + 1;  // wraps
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(count >> (8 * i));
  ssize_t n;
  do {
    n = ::pwrite(fd_, bytes.data(), bytes.size(), 0);
  } while (n < 0 && errno == EINTR);
}

core::Result<std::filesystem::path> macros_dir() {
  auto dir = identity::data_dir();
  if (dir) return dir;
  return identity::data_dir_path();
}

MacrosLock::FileLock MacrosLock::take_file_lock(std::optional<Clock::time_point> deadline) {
  // Without a data directory there is no file to guard either.
  auto dir = macros_dir();
  if (!dir) {
    file_held_ = true;
    return FileLock::kHeld;
  }
  if (!flock_.take(*dir, deadline)) return FileLock::kBusy;
  file_held_ = true;
  return FileLock::kHeld;
}

bool MacrosLock::take_process_part(Clock::time_point deadline) {
  if (!mutex_.try_lock_until(deadline)) return false;
  ++depth_;
  return true;
}

void MacrosLock::lock() {
  mutex_.lock();
  if (depth_++ == 0) (void)take_file_lock(std::nullopt);
}

bool MacrosLock::try_lock() {
  if (!mutex_.try_lock()) return false;
  if (depth_ == 0 && take_file_lock(Clock::now()) == FileLock::kBusy) {
    mutex_.unlock();
    return false;
  }
  ++depth_;
  return true;
}

bool MacrosLock::try_lock_for(std::chrono::milliseconds limit) {
  // Only another process's hold counts against `limit`: it may last for
  // ever (a process stopped mid-write). This process's threads hold the
  // lock for work that ends (a write or a merge of the file), which a
  // loaded machine may stretch well past `limit` with nothing wrong, so
  // their hold is bounded only against a hang. This process's part is let
  // go of between two looks at another process's hold, so that this wait
  // never holds up the other threads' bounded ones (the program's exit
  // among them).
  const auto hung = Clock::now() + kLongestHoldHere;
  Clock::duration elsewhere{};
  Clock::duration pause = std::chrono::milliseconds(2);
  for (;;) {
    if (!mutex_.try_lock_until(hung)) return false;
    if (depth_ > 0 || take_file_lock(Clock::now()) == FileLock::kHeld) {
      ++depth_;
      return true;
    }
    mutex_.unlock();
    if (elsewhere >= limit) return false;
    const Clock::duration step = std::min<Clock::duration>(pause, limit - elsewhere);
    std::this_thread::sleep_for(step);
    elsewhere += step;
    pause = std::min<Clock::duration>(pause * 2, std::chrono::milliseconds(50));
  }
}

void MacrosLock::unlock() {
  if (--depth_ == 0) {
    flock_.release();
    file_held_ = false;
  }
  mutex_.unlock();
}

const DirFlock* MacrosLock::flock() const { return file_held_ ? &flock_ : nullptr; }

}  // namespace varnel::overlay::macros
