// A temporary HOME for one test: the data directory lands in a folder of
// the test's own, which goes away with it, and the previous HOME comes back.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace varnel::test_support {

class TempHome {
 public:
  // `tag` names the folder, so a leftover one says which test made it.
  explicit TempHome(const std::string& tag = "varnel") {
    if (const char* home = ::getenv("HOME")) old_home_ = home;
    std::string pattern = "/tmp/" + tag + "-XXXXXX";
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
    ::setenv("HOME", path_.c_str(), 1);
  }
  ~TempHome() {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  // Empty when no folder could be made.
  const std::filesystem::path& path() const { return path_; }
  bool made() const { return !path_.empty(); }

 private:
  std::optional<std::string> old_home_;
  std::filesystem::path path_;
};

}  // namespace varnel::test_support
