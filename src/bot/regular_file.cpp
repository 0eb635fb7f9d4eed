#include "bot/regular_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "bot/texts.h"

namespace varnel::bot {

ReadFile::~ReadFile() {
  if (fd_ >= 0) ::close(fd_);
}

int ReadFile::release() { return std::exchange(fd_, -1); }

std::expected<size_t, int> ReadFile::read_some(char* into, size_t size) const {
  while (true) {
    const ssize_t got = ::read(fd_, into, size);
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return std::unexpected(errno);
  }
}

std::expected<ReadFile, int> open_regular(const std::filesystem::path& path) {
  // Looked at before the open, so that no device is opened at all; and
  // again on what was opened, which a rename in between may have changed.
  struct stat before {};
  if (::stat(path.c_str(), &before) != 0) return std::unexpected(errno);
  if (!S_ISREG(before.st_mode)) return std::unexpected(kNotRegular);
  int raw = -1;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return std::unexpected(errno);
  ReadFile file(raw);
  struct stat opened {};
  if (::fstat(file.get(), &opened) != 0) return std::unexpected(errno);
  if (!S_ISREG(opened.st_mode)) return std::unexpected(kNotRegular);
  return file;
}

std::string not_regular_text(const std::filesystem::path& path) {
  return fmt::format(fmt::runtime(texts::kNotRegularFile), path.string());
}

}  // namespace varnel::bot
