// Regular files that never end, or not soon, for the tests of readers that
// must stop at a bound: a link to a file of /proc (whose size reads 0), a
// large sparse file (nothing written, nothing on the disk), and a file that
// a thread of the test keeps appending to.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>

namespace varnel::test_support {

// A link at `at` to /proc/self/pagemap: eight bytes for each page of the
// reading process's address space, hundreds of gigabytes.
inline bool link_to_proc(const std::filesystem::path& at) {
  std::error_code ec;
  std::filesystem::create_symlink("/proc/self/pagemap", at, ec);
  return !ec;
}

// A file of `size` bytes, none of them written.
inline bool make_sparse(const std::filesystem::path& at, off_t size) {
  const int fd = ::open(at.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool sized = ::ftruncate(fd, size) == 0;
  ::close(fd);
  return sized;
}

// A file that a thread of its own keeps appending to, a MiB at a time,
// until it holds `most` bytes or this goes.
class GrowingFile {
 public:
  // The file is there, empty, once this is made.
  GrowingFile(std::filesystem::path at, size_t most)
      : path_(std::move(at)),
        fd_(::open(path_.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_APPEND | O_CLOEXEC, 0600)),
        writer_([this, most](std::stop_token stop) {
          const std::string block(size_t(1) << 20, '-');
          for (size_t written = 0; fd_ >= 0 && written < most && !stop.stop_requested();) {
            const ssize_t put = ::write(fd_, block.data(), block.size());
            if (put <= 0) break;
            written += size_t(put);
          }
        }) {}
  ~GrowingFile() {
    writer_.request_stop();
    writer_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  GrowingFile(const GrowingFile&) = delete;
  GrowingFile& operator=(const GrowingFile&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // What it holds now.
  size_t size() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    return ec ? 0 : size_t(size);
  }

 private:
  std::filesystem::path path_;
  int fd_;
  std::jthread writer_;
};

// What the process has read so far through read calls, every thread and
// file together (the system's "rchar"); none without /proc.
inline std::optional<size_t> bytes_read() {
  const int fd = ::open("/proc/self/io", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[1024] = {};
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  size_t value = 0;
  if (std::sscanf(text, "rchar: %zu", &value) != 1) return std::nullopt;
  return value;
}

}  // namespace varnel::test_support
