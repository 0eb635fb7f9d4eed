#include "core/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/random.h"
#include "core/texts.h"

namespace varnel::core {

namespace {

// `what`: the context, texts::kWriting or texts::kReading.
std::unexpected<Error> failed(int err, const char* what, const std::filesystem::path& path) {
  return std::unexpected(os_error(err).context(fmt::format(fmt::runtime(what), path.string())));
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

// Appends all of `bytes` to a file of `size` bytes, or nothing: a write
// cut short (a full disk) is cut off again, so the file never ends in half
// a line, unless another writer appended meanwhile. Gives 0 or errno.
int append_whole(int fd, off_t size, ByteView bytes) {
  const size_t total = bytes.size();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    const int err = n < 0 ? errno : EIO;
    struct stat now {};
    const off_t ours = size + static_cast<off_t>(total - bytes.size());
    if (::fstat(fd, &now) == 0 && now.st_size == ours) {
      while (::ftruncate(fd, size) != 0 && errno == EINTR) {
      }
    }
    return err;
  }
  return 0;
}

// The names of the files whose writes fail or pause, for tests.
struct WritesForTest {
  std::mutex mutex;
  std::optional<std::string> failing;
  std::optional<std::string> pausing;
  std::function<void(const std::filesystem::path&)> pause;
};
WritesForTest& writes_for_test() {
  static WritesForTest writes;
  return writes;
}

bool names(const std::optional<std::string>& name, const std::filesystem::path& target) {
  return name && (*name == "*" || *name == target.filename().string());
}

bool fails_for_test(const std::filesystem::path& target) {
  WritesForTest& w = writes_for_test();
  std::lock_guard lock(w.mutex);
  return names(w.failing, target);
}

void pause_for_test(const std::filesystem::path& target, const std::filesystem::path& temporary) {
  std::function<void(const std::filesystem::path&)> pause;
  {
    WritesForTest& w = writes_for_test();
    std::lock_guard lock(w.mutex);
    if (names(w.pausing, target)) pause = w.pause;
  }
  if (pause) pause(temporary);
}

constexpr std::string_view kTempChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr size_t kTempDrawn = 6;

// Whether `name` is one that TempFile::create gives: a file's name, then
// ".tmp-" and six of kTempChars.
bool is_temporary_name(std::string_view name) {
  constexpr std::string_view kMark = ".tmp-";
  if (name.size() <= kMark.size() + kTempDrawn) return false;
  const std::string_view drawn = name.substr(name.size() - kTempDrawn);
  return name.substr(name.size() - kTempDrawn - kMark.size(), kMark.size()) == kMark &&
         drawn.find_first_not_of(kTempChars) == std::string_view::npos;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the temporary file `name` of the folder `dir_fd` when it is a
// regular file of ours whose writer is gone: nobody holds its flock.
bool remove_if_stale(int dir_fd, const char* name) {
  struct stat named {};
  if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(named.st_mode) || named.st_uid != ::geteuid()) return false;
  int raw;
  do {
    raw = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return false;
  Fd fd(raw);
  struct stat opened {};
  if (::fstat(fd.get(), &opened) != 0 || !same_file(opened, named)) return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  // The writer may have renamed its file away in the meantime, and the name
  // may stand for another file now.
  struct stat again {};
  if (::fstatat(dir_fd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(again, opened)) return false;
  // Unlinked before the lock goes with the descriptor: a writer that took
  // its lock only now finds its file without a name and starts over.
  return ::unlinkat(dir_fd, name, 0) == 0;
}

// A temporary file of one write: created under a name nobody else has,
// locked from its creation until its name is gone, and removed on every way
// out but the rename that publishes it.
class TempFile {
 public:
  // Its name and descriptor, or errno.
  static std::expected<TempFile, int> create(const std::filesystem::path& target, unsigned create_mode) {
    const std::string prefix = tmp_prefix_for(target).string();
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto draw = random_u64();
      if (!draw) return std::unexpected(EIO);
      uint64_t bits = *draw;
      std::string name = prefix;
      for (size_t i = 0; i < kTempDrawn; ++i, bits /= kTempChars.size()) {
        name.push_back(kTempChars[bits % kTempChars.size()]);
      }
      int raw;
      do {
        raw = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, static_cast<mode_t>(create_mode));
      } while (raw < 0 && errno == EINTR);
      if (raw < 0) {
        if (errno != EEXIST) return std::unexpected(errno);
        continue;
      }
      TempFile file(target, std::move(name), raw);
      auto locked = file.lock();
      if (!locked) return std::unexpected(locked.error());
      if (*locked) return file;
      // A cleaner of another process took the file for a leftover between
      // its creation and the lock: the name is the cleaner's to remove.
      file.path_.clear();
    }
    return std::unexpected(EEXIST);
  }
  TempFile(TempFile&& other) noexcept
      : target_(std::move(other.target_)),
        path_(std::move(other.path_)),
        fd_(std::exchange(other.fd_, -1)),
        lock_fd_(std::exchange(other.lock_fd_, -1)) {
    other.path_.clear();
  }
  TempFile& operator=(TempFile&&) = delete;
  ~TempFile() {
    // The name goes before the lock does, so no cleaner ever finds it unlocked.
    if (!path_.empty()) ::unlink(path_.c_str());
    close();
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }
  const std::filesystem::path& path() const { return path_; }

  // Every byte, on the disk. Gives 0 or errno.
  int write_synced(ByteView bytes) {
    int err = 0;
    if (fails_for_test(target_)) {
      bytes = bytes.first(bytes.size() / 2);
      err = ENOSPC;
    }
    if (int e = write_all(fd_, bytes)) return e;
    if (err) return err;
    if (int e = sync_fd(fd_)) return e;
    return close();
  }
  // The descriptor that carries the file's flock, now the caller's: the
  // lock outlives this temporary file's end. Invalid on a file system
  // without flock.
  Fd take_lock() { return Fd(std::exchange(lock_fd_, -1)); }
  // Renamed over `target`: it is the target's now. Gives 0 or errno.
  int publish(const std::filesystem::path& target) {
    pause_for_test(target, path_);
    if (::rename(path_.c_str(), target.c_str()) != 0) return errno;
    path_.clear();
    return 0;
  }
  // Published with link(), which never replaces: kExists when `target` was
  // taken. Gives the outcome or errno.
  std::expected<Publish, int> publish_exclusive(const std::filesystem::path& target) {
    if (::link(path_.c_str(), target.c_str()) == 0) return Publish::kCreated;
    if (errno == EEXIST) return Publish::kExists;
    return std::unexpected(errno);
  }

 private:
  TempFile(std::filesystem::path target, std::string path, int fd)
      : target_(std::move(target)), path_(std::move(path)), fd_(fd) {}

  // Takes the flock that marks the write as live, on a descriptor of its
  // own that stays open when the written one is closed (a flock lasts as
  // long as one descriptor of the open file does). false: a cleaner took the
  // file first; errno when no descriptor is left for the lock.
  std::expected<bool, int> lock() {
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return false;
      // A file system without flock: the write goes on unmarked, and no
      // cleaner can take the lock of its file either.
      return true;
    }
    struct stat st {};
    if (::fstat(fd_, &st) == 0 && st.st_nlink == 0) return false;
    lock_fd_ = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (lock_fd_ < 0) return std::unexpected(errno);
    return true;
  }

  int close() {
    if (fd_ < 0) return 0;
    int rc = ::close(std::exchange(fd_, -1));
    return rc == 0 || errno == EINTR ? 0 : errno;
  }

  std::filesystem::path target_;
  std::filesystem::path path_;
  int fd_;
  int lock_fd_ = -1;
};

}  // namespace

std::filesystem::path tmp_prefix_for(const std::filesystem::path& target) {
  std::filesystem::path prefix = target;
  prefix += ".tmp-";
  return prefix;
}

void fail_writes_for_test(std::optional<std::string> name) {
  WritesForTest& w = writes_for_test();
  std::lock_guard lock(w.mutex);
  w.failing = std::move(name);
}

void pause_writes_for_test(std::optional<std::string> name, std::function<void(const std::filesystem::path&)> pause) {
  WritesForTest& w = writes_for_test();
  std::lock_guard lock(w.mutex);
  w.pausing = std::move(name);
  w.pause = std::move(pause);
}

size_t remove_stale_temporaries(const std::filesystem::path& dir) {
  int raw;
  do {
    raw = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return 0;
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::fdopendir(raw), &::closedir);
  if (!listing) {
    ::close(raw);
    return 0;
  }
  // The names first, the removals after: the listing of a folder that
  // changes under it may skip or repeat names.
  std::vector<std::string> found;
  while (const dirent* entry = ::readdir(listing.get())) {
    if (is_temporary_name(entry->d_name)) found.emplace_back(entry->d_name);
  }
  size_t removed = 0;
  for (const std::string& name : found) removed += remove_if_stale(::dirfd(listing.get()), name.c_str()) ? 1 : 0;
  return removed;
}

Status write_file(const std::filesystem::path& path, ByteView bytes, unsigned create_mode, Sync sync) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(create_mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed(errno, texts::kWriting, path);
  Fd fd(raw);
  if (int err = write_all(fd.get(), bytes)) return failed(err, texts::kWriting, path);
  if (sync == Sync::kYes) {
    if (int err = sync_fd(fd.get())) return failed(err, texts::kWriting, path);
  }
  if (int err = fd.close()) return failed(err, texts::kWriting, path);
  return {};
}

Status append_file(const std::filesystem::path& path, ByteView bytes, unsigned create_mode) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed(errno, texts::kWriting, path);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno, texts::kWriting, path);
  if (int err = append_whole(fd.get(), st.st_size, bytes)) return failed(err, texts::kWriting, path);
  if (int err = fd.close()) return failed(err, texts::kWriting, path);
  return {};
}

Status append_line(const std::filesystem::path& path, std::string_view line, unsigned create_mode) {
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(create_mode));
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) return failed(errno, texts::kWriting, path);
  Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(errno, texts::kWriting, path);
  std::string out;
  if (st.st_size > 0) {
    char last = 0;
    ssize_t n;
    do {
      n = ::pread(fd.get(), &last, 1, st.st_size - 1);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return failed(errno, texts::kReading, path);
    if (n == 1 && last != '\n') out.push_back('\n');
  }
  out.append(line);
  // One write, so that the line feed and the line land together.
  if (int err = append_whole(fd.get(), st.st_size, as_bytes(out))) return failed(err, texts::kWriting, path);
  if (int err = fd.close()) return failed(err, texts::kWriting, path);
  return {};
}

Result<Publish> rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto failed_rename = [&](int err) {
    return std::unexpected(os_error(err).context(fmt::format(texts::kRenaming, from.string(), to.string())));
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

Status write_atomic(const std::filesystem::path& target, ByteView bytes, unsigned create_mode) {
  auto temp = TempFile::create(target, create_mode);
  if (!temp) return failed(temp.error(), texts::kWriting, target);
  if (int err = temp->write_synced(bytes)) return failed(err, texts::kWriting, target);
  if (int err = temp->publish(target)) return failed(err, texts::kWriting, target);
  return {};
}

Result<Fd> write_atomic_locked(const std::filesystem::path& target, ByteView bytes, unsigned create_mode) {
  auto temp = TempFile::create(target, create_mode);
  if (!temp) return failed(temp.error(), texts::kWriting, target);
  if (int err = temp->write_synced(bytes)) return failed(err, texts::kWriting, target);
  // Taken out only once the rename is through: until then the temporary
  // file's end must still remove it and let go of its lock.
  if (int err = temp->publish(target)) return failed(err, texts::kWriting, target);
  return temp->take_lock();
}

Result<Publish> write_exclusive(const std::filesystem::path& path, ByteView bytes, unsigned create_mode) {
  // Beside the target, so that link() stays within one file system.
  auto temp = TempFile::create(path, create_mode);
  if (!temp) return failed(temp.error(), texts::kWriting, path);
  if (int err = temp->write_synced(bytes)) return failed(err, texts::kWriting, path);
  auto published = temp->publish_exclusive(path);
  if (!published) return failed(published.error(), texts::kWriting, path);
  return *published;
}

Result<std::optional<Bytes>> read_file(const std::filesystem::path& path, size_t max_bytes) {
  const auto too_big = [&] {
    return std::unexpected(Error(fmt::format(texts::kTooBig, max_bytes))
                               .context(fmt::format(texts::kReading, path.string())));
  };
  int raw;
  do {
    raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (raw < 0 && errno == EINTR);
  if (raw < 0) {
    if (errno == ENOENT) return std::optional<Bytes>();
    return failed(errno, texts::kReading, path);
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
      return failed(errno, texts::kReading, path);
    }
    if (n == 0) break;
    // A file that grows while it is read, or one whose size is not known.
    if (out.size() + static_cast<size_t>(n) > max_bytes) return too_big();
    out.insert(out.end(), chunk, chunk + n);
  }
  return std::optional<Bytes>(std::move(out));
}

}  // namespace varnel::core
