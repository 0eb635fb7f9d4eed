#include "macros/aside.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "macros/texts.h"
#include "store/local_json.h"
#include "core/atomic_file.h"
#include "core/random.h"
#include "core/texts.h"

namespace varnel::overlay::macros::aside {

namespace fs = std::filesystem;

namespace {

// macros.json.en-attente-XXXXXXXXXXXXXXXX
constexpr std::string_view kMark = ".en-attente-";
// Its temporary files, while one is written.
constexpr std::string_view kTemporary = ".tmp-";
// The levels a set-aside file wraps the state in: its object.
constexpr size_t kWrapping = 1;

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

core::Error unreadable_because(int err, const fs::path& path) {
  return core::os_error(err).context(fmt::format(core::texts::kReading, path.string()));
}

// The whole text of an open file, at most limit() bytes.
core::Result<std::string> read_all(int fd, const fs::path& path) {
  std::string text;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(unreadable_because(errno, path));
    if (n == 0) return text;
    if (text.size() + size_t(n) > limit()) {
      return std::unexpected(core::Error(fmt::format(core::texts::kTooBig, limit()))
                                 .context(fmt::format(core::texts::kReading, path.string())));
    }
    text.append(chunk, size_t(n));
  }
}

}  // namespace

size_t limit() { return 2 * max_file_bytes(); }

core::Result<std::string> format(const Prints& base, uint64_t saves, const MacroList& macros, const SyncState& sync,
                                 const UnreadList& unread) {
  std::string text = R"({"base":[)";
  bool first = true;
  for (const Print p : base) {
    if (!first) text += ',';
    first = false;
    text += std::to_string(p);
  }
  text += fmt::format(R"(],"saves":{},"file":)", saves);
  const size_t envelope = text.size() + 1;
  if (envelope >= limit()) return core::fail(texts::kFileTooLarge, limit());
  // The state is held to what macros.json may be, its nesting included:
  // the reader allows the one level this object adds.
  auto file = format_saved(macros, sync, unread, limit() - envelope);
  if (!file) return std::unexpected(std::move(file.error()));
  text += *file;
  text += '}';
  return text;
}

core::Result<Content> parse(std::string_view text) {
  auto tree = local_json::parse_wrapped(text, 1, kWrapping);
  if (!tree) return std::unexpected(std::move(tree.error()));
  if (tree->kind != local_json::Value::Kind::kObject) return core::fail(texts::kAsideNotAnObject);
  Content content;
  bool has_file = false;
  for (const auto& [key, value] : tree->members) {
    if (key == "saves" && value.kind == local_json::Value::Kind::kUnsigned) content.saves = value.non_negative;
    if (key == "base" && value.kind == local_json::Value::Kind::kRaw) {
      auto items = local_json::parse(value.text);
      if (!items || items->kind != local_json::Value::Kind::kArray) return core::fail(texts::kAsideBadBase);
      for (const auto& item : items->items) {
        if (item.kind != local_json::Value::Kind::kUnsigned) return core::fail(texts::kAsideBadBase);
        content.base.push_back(item.non_negative);
      }
    }
    if (key == "file" && value.kind == local_json::Value::Kind::kRaw) {
      auto saved = parse_saved(value.text);
      if (!saved) return std::unexpected(std::move(saved.error()));
      content.saved = std::move(*saved);
      has_file = true;
    }
  }
  if (!has_file) return core::fail(texts::kAsideNoFile);
  std::ranges::sort(content.base);
  return content;
}

bool is_aside_of(const fs::path& file, const fs::path& name) {
  const std::string prefix = file.filename().string() + std::string(kMark);
  const std::string n = name.filename().string();
  return n.starts_with(prefix) && n.find(kTemporary, prefix.size()) == std::string::npos;
}

core::Status Files::keep(const fs::path& file, std::string_view text, bool held) {
  // Found once: no file written here would be held either.
  if (held && cannot_hold_) return core::fail(texts::kAsideNotHeld, file.parent_path().string());
  fs::path path;
  if (own_) {
    path = own_->path;
  } else {
    // A name no other file has: another process's set-aside file must
    // never be replaced by this one.
    for (int attempt = 0;; ++attempt) {
      auto draw = core::random_u64();
      if (!draw) return std::unexpected(std::move(draw.error()));
      path = file.string() + std::string(kMark) + fmt::format("{:016x}", *draw);
      struct stat st {};
      if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) break;
      if (attempt == 8) return core::fail(texts::kAsideNameTaken, path.string());
    }
  }
  auto lock = core::write_atomic_locked(path, core::as_bytes(text), 0600);
  if (!lock) return std::unexpected(std::move(lock.error()));
  if (!lock->valid() && held) {
    ::unlink(path.c_str());
    own_.reset();
    cannot_hold_ = true;
    return core::fail(texts::kAsideNotHeld, path.string());
  }
  // The former file is gone with the rename; its lock goes with it.
  own_ = Held{std::move(path), std::move(*lock)};
  return {};
}

std::vector<Taken> Files::take_over(const fs::path& file,
                                    const std::function<void(const fs::path&, const core::Error&)>& unreadable) {
  std::vector<Taken> out;
  const auto mine = [&](const fs::path& path) {
    const auto held = [&](const Held& h) { return h.path == path; };
    return (own_ && own_->path == path) || std::ranges::any_of(taken_, held) || std::ranges::any_of(spent_, held);
  };
  const auto pass_over = [&](const fs::path& path, const core::Error& why) {
    passed_over_.insert(path);
    unreadable(path, why);
  };
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path path = it->path();
    if (!is_aside_of(file, path) || mine(path) || passed_over_.contains(path)) continue;
    // Opened for writing where it can be: a file system that emulates
    // flock with record locks (NFS) refuses an exclusive one otherwise, and
    // a live owner's file would look free.
    const auto open_as = [&](int mode) {
      int fd;
      do {
        fd = ::open(path.c_str(), mode | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
      } while (fd < 0 && errno == EINTR);
      return fd;
    };
    int raw = open_as(O_RDWR);
    if (raw < 0 && (errno == EACCES || errno == EROFS || errno == EISDIR)) raw = open_as(O_RDONLY);
    if (raw < 0) {
      // Gone meanwhile: taken over and removed by another process.
      if (errno != ENOENT) pass_over(path, unreadable_because(errno, path));
      continue;
    }
    core::Fd fd(raw);
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) {
      pass_over(path, unreadable_because(errno, path));
      continue;
    }
    if (!S_ISREG(opened.st_mode)) {
      pass_over(path, core::Error(texts::kNotARegularFile).context(path.string()));
      continue;
    }
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      // Its owner lives: the file is its own. Without flock on this file
      // system, no owner can be told, and it is taken as before.
      if (errno == EWOULDBLOCK || errno == EINTR) continue;
    }
    // The owner may have replaced or removed it meanwhile: the name then
    // stands for another file, looked at next time.
    struct stat named {};
    if (::lstat(path.c_str(), &named) != 0 || !same_file(named, opened)) continue;
    auto text = read_all(fd.get(), path);
    if (!text) {
      pass_over(path, text.error());
      continue;
    }
    auto content = parse(*text);
    if (!content) {
      pass_over(path, std::move(content.error()).context(path.string()));
      continue;
    }
    taken_.push_back(Held{path, std::move(fd)});
    out.push_back(Taken{path, std::move(*content)});
  }
  return out;
}

void Files::remove(Held& held) {
  struct stat opened {};
  struct stat named {};
  // The name stands for another file now: not this one's to remove.
  if (held.lock.valid() && ::fstat(held.lock.get(), &opened) == 0 && ::lstat(held.path.c_str(), &named) == 0 &&
      !same_file(opened, named)) {
    held.lock.close();
    return;
  }
  // Unlinked before its lock goes: a process that opened it meanwhile
  // finds, once it has the lock, that the name is gone, and passes.
  if (::unlink(held.path.c_str()) != 0 && errno != ENOENT) {
    spent_.push_back(std::move(held));
    return;
  }
  held.lock.close();
}

void Files::drop_taken() {
  for (Held& held : taken_) remove(held);
  taken_.clear();
}

void Files::drop_all() {
  drop_taken();
  if (own_) remove(*own_);
  own_.reset();
}

void Files::let_go() {
  own_.reset();
  taken_.clear();
  spent_.clear();
}

}  // namespace varnel::overlay::macros::aside
