#include "platform/linux/desktop_sheet.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/web_auth_texts.h"
#include "core/error.h"
#include "core/fd.h"
#include "core/log.h"
#include "core/thread_name.h"
#include "core/web_address.h"
#include "platform/sso_callback.h"

extern char** environ;

namespace varnel::platform::desktop {

namespace {

namespace texts = web_auth_texts;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxCallback = 16 * 1024;
// Connections read side by side; later ones wait in the listen queue until
// one is done or runs out of time.
constexpr size_t kMaxReaders = 16;

std::shared_ptr<spdlog::logger> log() { return core::logger("platform"); }

using core::Fd;

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool socket_address(const std::filesystem::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string text = path.string();
  if (text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.c_str(), text.size());
  return true;
}

// What makes a folder unfit to hold the socket; null when it is fit.
const char* folder_fault(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return texts::kFolderIsLink;
  if (!S_ISDIR(st.st_mode)) return texts::kFolderIsNoFolder;
  if (st.st_uid != ::geteuid()) return texts::kFolderOfAnother;
  if ((st.st_mode & 077) != 0) return texts::kFolderOpen;
  return nullptr;
}

// The socket's folder, for the user alone. What already stands there is
// used only when it is a real folder of the user's that nobody else may
// enter; anything else is refused as it is (never followed, never
// chmodded): it may be another user's trap, or another user's folder.
core::Status private_folder(const std::filesystem::path& folder) {
  int made = ::mkdir(folder.c_str(), 0700);
  if (made != 0 && errno == ENOENT) {
    // A folder under the home folder may want its parents first.
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    made = ::mkdir(folder.c_str(), 0700);
  }
  if (made != 0 && errno != EEXIST) {
    return core::fail(texts::kFolderFailed, folder.string(), core::system_error_text(errno));
  }
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    return core::fail(texts::kFolderFailed, folder.string(), core::system_error_text(errno));
  }
  if (const char* fault = folder_fault(st)) return core::fail(texts::kUnsafeFolder, folder.string(), fault);
  return {};
}

// Whether a folder already stands and is fit to hold the socket; the
// callback program makes nothing.
bool fit_folder(const std::filesystem::path& folder) {
  struct stat st {};
  return ::lstat(folder.c_str(), &st) == 0 && folder_fault(st) == nullptr;
}

// A launcher running as a child process. A thread of its own starts it
// and waits for its end, so that it is reaped even when it goes on as the
// browser long after the sheet, and tells how it ended.
void launch(const std::string& url, const LauncherEnded& ended) {
  auto spawn_and_wait = [url, ended] {
    core::name_this_thread("navigateur");
    // The program ignores SIGPIPE; the launcher and the browser it starts
    // get the default back, as a desktop starts them.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    // What the launcher and the browser print is theirs, not the client's.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = kLauncher;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, kLauncher, &files, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      log()->warn(fmt::runtime(texts::kLauncherMissing), kLauncher);
      return ended(core::fail(texts::kLauncherNotFound, kLauncher));
    }
    int status = 0;
    pid_t gone;
    do {
      gone = ::waitpid(pid, &status, 0);
    } while (gone < 0 && errno == EINTR);
    if (gone == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return ended({});
    const int code = gone == pid && WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    log()->warn(fmt::runtime(texts::kLauncherFailed), kLauncher, code);
    ended(core::fail(texts::kLauncherEnded, kLauncher, code));
  };
  try {
    std::thread(std::move(spawn_and_wait)).detach();
  } catch (const std::system_error&) {
    ended(core::fail(texts::kLauncherNoThread, kLauncher));
  }
}

// One connection being read: what it wrote so far and until when it may.
struct Reader {
  Fd fd;
  std::string text;
  Clock::time_point deadline;
};

enum class Read { More, Ended, Broken };

// Reads what the connection has for now, without waiting.
Read read_some(Reader& reader) {
  char chunk[1024];
  for (;;) {
    const ssize_t n = ::read(reader.fd.get(), chunk, sizeof chunk);
    if (n > 0) {
      reader.text.append(chunk, size_t(n));
      if (reader.text.size() > kMaxCallback) return Read::Broken;
      continue;
    }
    if (n == 0) return Read::Ended;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::Broken;
  }
}

// The listening end of one sheet: a thread serves every connection of the
// callback program side by side until one brings a link of the scheme, or
// the sheet ends through `stop_`.
class Waiting {
 public:
  Waiting(std::string scheme, WebAuthReply reply, std::chrono::milliseconds deadline)
      : scheme_(lower(scheme)), reply_(std::move(reply)), deadline_(deadline) {}
  ~Waiting() { end(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  // Listens at the first of `places` that lets it; what stood in the way
  // of the first is the error when none does.
  core::Status start(const SocketPlaces& places) {
    std::optional<core::Error> first;
    for (const auto& place : places) {
      auto listening = listen_at(place);
      if (listening) break;
      if (!first) first = std::move(listening.error());
    }
    if (listener_.get() < 0) return std::unexpected(first.value_or(core::Error(texts::kNotOpened)));
    stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
    if (stop_.get() < 0) return core::fail("socket : {}", core::system_error_text(errno));
    try {
      thread_ = std::thread([this] {
        core::name_this_thread("web-auth");
        serve();
      });
    } catch (const std::system_error&) {
      return core::fail(texts::kNotOpened);
    }
    return {};
  }

  bool answered() const { return reply_.answered(); }

  // Ends the wait; the reply gets `result` unless one was sent. The socket
  // is gone by the time the reply is.
  void end(std::optional<WebAuthResult> result = std::nullopt) {
    if (stop_.get() >= 0) {
      const uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    if (result) reply_.send(std::move(*result));
  }

 private:
  core::Status listen_at(const std::filesystem::path& path) {
    if (auto folder = private_folder(path.parent_path()); !folder) return folder;
    std::error_code ec;
    std::filesystem::remove(path, ec);
    sockaddr_un address;
    if (!socket_address(path, address)) return core::fail("{} : chemin trop long", path.string());
    Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (listener.get() < 0) return core::fail("socket : {}", core::system_error_text(errno));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path.c_str(), 0600) != 0 || ::listen(listener.get(), 4) != 0) {
      return core::fail("{} : {}", path.string(), core::system_error_text(errno));
    }
    listener_ = std::move(listener);
    path_ = path;
    return {};
  }

  void serve() {
    std::vector<Reader> readers;
    std::vector<pollfd> fds;
    for (bool done = false; !done;) {
      fds.clear();
      fds.push_back({stop_.get(), POLLIN, 0});
      // A full table leaves newcomers queued; poll skips a negative fd.
      fds.push_back({readers.size() < kMaxReaders ? listener_.get() : -1, POLLIN, 0});
      for (const Reader& r : readers) fds.push_back({r.fd.get(), POLLIN, 0});
      int timeout = -1;
      if (!readers.empty()) {
        const auto first = std::ranges::min_element(readers, {}, &Reader::deadline)->deadline;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
        timeout = int(std::clamp<int64_t>(left, 0, 60'000));
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[0].revents != 0) break;
      for (size_t i = 0; i < readers.size() && !done; ++i) {
        if (fds[i + 2].revents == 0) continue;
        const Read read = read_some(readers[i]);
        if (read == Read::More) continue;
        if (read == Read::Ended) done = answer(readers[i]);
        readers[i].fd.close();
      }
      const auto now = Clock::now();
      std::erase_if(readers, [&](const Reader& r) { return r.fd.get() < 0 || r.deadline <= now; });
      if (!done && fds[1].revents != 0) {
        Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (peer.get() >= 0) readers.push_back({std::move(peer), {}, now + deadline_});
      }
    }
    listener_.close();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  // A connection's whole text: the reply when it is a link of the scheme.
  bool answer(Reader& reader) {
    std::string& url = reader.text;
    while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
    if (!lower(url).starts_with(scheme_ + ":")) return false;
    // The callback program may be gone already: its link still counts.
    const char ok = '1';
    (void)::send(reader.fd.get(), &ok, 1, MSG_NOSIGNAL);
    reply_.send(std::move(url));
    return true;
  }

  std::filesystem::path path_;
  std::string scheme_;
  WebAuthReply reply_;
  std::chrono::milliseconds deadline_;
  Fd listener_;
  Fd stop_;
  std::thread thread_;
};

// What a sheet shares with the launcher it started, which may end after
// the sheet is gone.
struct SheetState {
  std::mutex mutex;
  std::unique_ptr<Waiting> current;
  // Counts the sheets opened, so that a launcher's end ends only its own.
  uint64_t opened = 0;

  void cancel_locked() {
    if (!current) return;
    current->end(std::unexpected(std::string(texts::kCancelled)));
    current.reset();
  }
};

class Sheet final : public WebAuth {
 public:
  Sheet(OpenBrowser open, SocketPlaces sockets, std::chrono::milliseconds link_deadline)
      : open_(std::move(open)), sockets_(std::move(sockets)), link_deadline_(link_deadline) {}
  ~Sheet() override { cancel(); }

  void web_auth_open(std::string url, std::string callback_scheme, WebAuthReply reply) override {
    uint64_t mine = 0;
    {
      std::lock_guard lock(state_->mutex);
      state_->cancel_locked();
      if (!browser_may_open(url)) return reply.send(std::unexpected(texts::kBadUrl));
      auto waiting = std::make_unique<Waiting>(std::move(callback_scheme), reply, link_deadline_);
      if (auto started = waiting->start(sockets_); !started)
        return reply.send(std::unexpected(started.error().one_line()));
      state_->current = std::move(waiting);
      mine = ++state_->opened;
    }
    // The launcher's failure, at once or long after, ends this sheet's wait
    // with it, unless the sheet was cancelled or another opened meanwhile.
    open_(url, [weak = std::weak_ptr<SheetState>(state_), mine](core::Status ended) {
      if (ended) return;
      const std::shared_ptr<SheetState> state = weak.lock();
      if (!state) return;
      std::lock_guard lock(state->mutex);
      if (state->opened != mine || !state->current) return;
      state->current->end(std::unexpected(fmt::format(texts::kNotOpenedBecause, texts::kNotOpened,
                                                      ended.error().one_line())));
      state->current.reset();
    });
  }

  void cancel() override {
    std::lock_guard lock(state_->mutex);
    state_->cancel_locked();
  }

  bool waiting() const override {
    std::lock_guard lock(state_->mutex);
    return state_->current && !state_->current->answered();
  }

 private:
  OpenBrowser open_;
  SocketPlaces sockets_;
  std::chrono::milliseconds link_deadline_;
  std::shared_ptr<SheetState> state_ = std::make_shared<SheetState>();
};

}  // namespace

OpenBrowser system_browser() { return launch; }

SocketPlaces callback_sockets() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return {std::filesystem::path(runtime) / "varnel" / "sso.sock"};
  }
  SocketPlaces places{std::filesystem::path(fmt::format("/tmp/varnel-{}", ::getuid())) / "sso.sock"};
  // A relative home would put the socket wherever the program started.
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    places.push_back(std::filesystem::path(home) / ".cache" / "varnel-sso" / "sso.sock");
  }
  return places;
}

bool browser_may_open(std::string_view url) { return core::stays_private(url); }

std::unique_ptr<WebAuth> sheet(OpenBrowser open_browser, SocketPlaces sockets,
                               std::chrono::milliseconds link_deadline) {
  return std::make_unique<Sheet>(std::move(open_browser), std::move(sockets), link_deadline);
}

core::Status send_callback(const SocketPlaces& sockets, std::string_view url) {
  std::string places;
  for (const auto& socket : sockets) places += (places.empty() ? "" : texts::kNorOn) + socket.string();
  Fd fd;
  for (const auto& socket : sockets) {
    // A folder another user holds may hide anyone's socket: the link, which
    // opens the account, never goes there.
    sockaddr_un address;
    if (!fit_folder(socket.parent_path()) || !socket_address(socket, address)) continue;
    Fd attempt(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (attempt.get() >= 0 && ::connect(attempt.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      fd = std::move(attempt);
      break;
    }
  }
  if (fd.get() < 0) return core::fail(texts::kNoClient, places);
  size_t sent = 0;
  while (sent < url.size()) {
    const ssize_t n = ::send(fd.get(), url.data() + sent, url.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail(texts::kNoClient, places);
    sent += size_t(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  char ok = 0;
  ssize_t n;
  do {
    n = ::read(fd.get(), &ok, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || ok != '1') return core::fail(texts::kNoClient, places);
  return {};
}

}  // namespace varnel::platform::desktop

namespace varnel::platform {

core::Status pass_sso_callback(std::string_view url) {
  return desktop::send_callback(desktop::callback_sockets(), url);
}

}  // namespace varnel::platform
