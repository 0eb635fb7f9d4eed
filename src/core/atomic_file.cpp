#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace varnel::core {

namespace {

// Closes a descriptor once, on every path out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // The close's own outcome: errno, or 0.
  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    fd_ = -1;
    // EINTR from close leaves the descriptor closed on Linux; retrying could
    // close someone else's descriptor.
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

 private:
  int fd_;
};

std::unexpected<Error> failed(int err, std::string_view what, const std::filesystem::path& path) {
  return std::unexpected(os_error(err).context(fmt::format("{} de {}", what, path.string())));
}

// Writes everything; a write that makes no progress is a failure. Gives 0 or errno.
int write_all(int fd, ByteView bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    bytes = bytes.subspan(static_cast<size_t>(n));
  }
  return 0;
}

int sync_fd(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

}  // namespace

std::filesystem::path tmp_path_for(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension("tmp");
  return tmp;
}

Status write_file(const std::filesystem::path& path, ByteView bytes, unsigned create_mode, Sync sync) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(create_mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed(errno, "écriture", path);
  Fd fd(raw);
  if (int err = write_all(fd.get(), bytes)) return failed(err, "écriture", path);
  if (sync == Sync::kYes) {
    if (int err = sync_fd(fd.get())) return failed(err, "écriture", path);
  }
  if (int err = fd.close()) return failed(err, "écriture", path);
  return {};
}

Status append_file(const std::filesystem::path& path, ByteView bytes, unsigned create_mode) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed(errno, "écriture", path);
  Fd fd(raw);
  if (int err = write_all(fd.get(), bytes)) return failed(err, "écriture", path);
  if (int err = fd.close()) return failed(err, "écriture", path);
  return {};
}

Status append_line(const std::filesystem::path& path, std::string_view line, unsigned create_mode) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed(errno, "écriture", path);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno, "écriture", path);
  std::string out;
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failed(errno, "lecture", path);
    if (n == 1 && last != '\n') out.push_back('\n');
  }
  out.append(line);
  // One write, so that the line feed and the line land together.
  if (int err = write_all(fd.get(), as_bytes(out))) return failed(err, "écriture", path);
  if (int err = fd.close()) return failed(err, "écriture", path);
  return {};
}

Result<Publish> rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto failed_rename = [&](int err) {
    return std::unexpected(os_error(err).context(fmt::format("renommage de {} en {}", from.string(), to.string())));
  };
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == EEXIST) return Publish::kExists;
    return failed_rename(errno);
  }
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    // Back to where it was: one name, the old one.
    ::unlink(to.c_str());
    return failed_rename(err);
  }
  return Publish::kCreated;
}

Status write_atomic(const std::filesystem::path& target, ByteView bytes, const std::filesystem::path& tmp,
                    unsigned create_mode) {
  const std::filesystem::path temp = tmp.empty() ? tmp_path_for(target) : tmp;
  if (auto st = write_file(temp, bytes, create_mode, Sync::kYes); !st) return st;
  if (::rename(temp.c_str(), target.c_str()) != 0) return failed(errno, "écriture", target);
  return {};
}

Result<Publish> write_exclusive(const std::filesystem::path& path, ByteView bytes, unsigned create_mode) {
  // Beside the target, so that link() stays within one file system.
  std::string name = path.string() + ".XXXXXX";
  int raw = ::mkostemp(name.data(), O_CLOEXEC);
  if (raw < 0) return failed(errno, "écriture", path);
  const std::filesystem::path temp = name;
  struct Unlink {
    const std::filesystem::path& p;
    ~Unlink() { ::unlink(p.c_str()); }
  } unlink_temp{temp};

  Fd fd(raw);
  if (::fchmod(fd.get(), static_cast<mode_t>(create_mode)) != 0) return failed(errno, "écriture", temp);
  if (int err = write_all(fd.get(), bytes)) return failed(err, "écriture", temp);
  if (int err = sync_fd(fd.get())) return failed(err, "écriture", temp);
  if (int err = fd.close()) return failed(err, "écriture", temp);
  if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) return Publish::kExists;
    return failed(errno, "écriture", path);
  }
  return Publish::kCreated;
}

Result<std::optional<Bytes>> read_file(const std::filesystem::path& path, size_t max_bytes) {
  const auto too_big = [&] {
    return std::unexpected(Error(fmt::format("fichier de plus de {} octets", max_bytes))
                               .context(fmt::format("lecture de {}", path.string())));
  };
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return failed(errno, "lecture", path);
  }
  Fd fd(raw);
  Bytes out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    if (static_cast<uint64_t>(st.st_size) > max_bytes) return too_big();
    out.reserve(static_cast<size_t>(st.st_size));
  }
  uint8_t chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno, "lecture", path);
    }
    if (n == 0) break;
    // A file that grows while it is read, or one whose size is not known.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_big();
    out.insert(out.end(), chunk, chunk + n);
  }
  return std::optional<Bytes>(std::move(out));
}

}  // namespace varnel::core
