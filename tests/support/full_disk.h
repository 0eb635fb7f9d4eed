// A disk that is full for one file: while a FullDisk lives, every
// replacement of a file of that name (any file: "*") fails as on a full
// disk, after half its bytes reached the temporary file. Tests run as root,
// which no permission stops, so a write is made to fail this way.
#pragma once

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
