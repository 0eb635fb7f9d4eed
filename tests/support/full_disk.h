// A disk that is full for one file: while a FullDisk lives, every
// replacement of a file of that name (any file: "*") fails as on a full
// disk, after half its bytes reached the temporary file. Tests run as root,
// which no permission stops, so a write is made to fail this way.
#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "core/atomic_file.h"

namespace varnel::test_support {

class FullDisk {
 public:
  explicit FullDisk(std::string file_name = "*") { core::fail_writes_for_test(std::move(file_name)); }
  ~FullDisk() { core::fail_writes_for_test(std::nullopt); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;
};

// A disk with no room for a file past `bytes`, as the kernel sees this
// process: its soft file-size limit, which any process may lower and raise
// again up to the hard one. A write past it fails with EFBIG ("fichier trop
// volumineux"); SIGXFSZ, which would end the process, is ignored meanwhile.
// Process-wide, every thread's writes of regular files alike.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before_);
    handler_ = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lower{std::min(bytes, before_.rlim_max), before_.rlim_max};
    set_ = ::setrlimit(RLIMIT_FSIZE, &lower) == 0;
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &before_);
    ::signal(SIGXFSZ, handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  [[nodiscard]] bool set() const { return set_; }

 private:
  rlimit before_{};
  sighandler_t handler_ = SIG_DFL;
  bool set_ = false;
};

// The entries of `dir` whose names start with `prefix`: a temporary file
// left behind shows here.
inline std::vector<std::string> names_starting(const std::filesystem::path& dir, const std::string& prefix) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) found.push_back(std::move(name));
  }
  return found;
}

}  // namespace varnel::test_support
