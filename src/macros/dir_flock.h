// The flock that client processes sharing a data directory take around
// every read-modify-write of macros.json in it, with the count of writes
// the lock file keeps.
//
// The lock file is a name in a folder the user owns, yet whatever stands
// there is opened: a link would have the count written into its target
// (or, dangling, create a file outside the folder), a pipe would block the
// opening, another process may hold the flock for ever. So it is opened
// without following links and without blocking, and used only when it is a
// regular file; otherwise the flock goes on the directory itself, which
// every process then falls back to alike. A bounded take polls, since
// flock(2) has no time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace varnel::overlay::macros {

class DirFlock {
 public:
  DirFlock() = default;
  ~DirFlock() { release(); }
  DirFlock(const DirFlock&) = delete;
  DirFlock& operator=(const DirFlock&) = delete;

  // Takes the flock of `dir` until `deadline` (none: as long as it takes);
  // false when another process kept it. Where nothing can be locked (no
  // flock on the file system, no folder to open) it counts as held.
  [[nodiscard]] bool take(const std::filesystem::path& dir,
                          std::optional<std::chrono::steady_clock::time_point> deadline);
  void release();

  [[nodiscard]] bool held() const { return held_; }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }
  // How many writes of the file processes announced in the lock file, or
  // nothing without one.
  [[nodiscard]] std::optional<uint64_t> writes() const;
  // After a write of the file.
  void announce_write();

 private:
  std::filesystem::path dir_;
  int fd_ = -1;         // what carries the flock, or -1
  bool counts_ = false;  // fd_ is the lock file, which counts the writes
  bool held_ = false;
};

}  // namespace varnel::overlay::macros
