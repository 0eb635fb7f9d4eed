// Standard output or standard error into a file for the life of the value,
// readable at any time: the threads under test print from their own threads.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace varnel::test_support {

template <int Fd>
class OutputCapture {
 public:
  OutputCapture() {
    char pattern[] = "/tmp/varnel-output-XXXXXX";
    const int fd = ::mkstemp(pattern);
    path_ = pattern;
    std::fflush(stream());
    saved_ = ::dup(Fd);
    ::dup2(fd, Fd);
    ::close(fd);
  }
  ~OutputCapture() {
    std::fflush(stream());
    ::dup2(saved_, Fd);
    ::close(saved_);
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  std::string text() const {
    std::fflush(stream());
    std::ifstream in(path_);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  static std::FILE* stream() { return Fd == STDERR_FILENO ? stderr : stdout; }

  std::filesystem::path path_;
  int saved_ = -1;
};

using StdoutCapture = OutputCapture<STDOUT_FILENO>;
using StderrCapture = OutputCapture<STDERR_FILENO>;

}  // namespace varnel::test_support
