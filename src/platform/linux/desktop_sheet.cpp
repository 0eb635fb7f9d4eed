#include "platform/linux/desktop_sheet.h"

#include <SDL.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/linux/web_auth_texts.h"
#include "core/thread_name.h"
#include "platform/sso_callback.h"

namespace varnel::platform::desktop {

namespace {

namespace texts = web_auth_texts;

constexpr size_t kMaxCallback = 16 * 1024;
constexpr const char* kNoClient = "aucune connexion en attente sur {}";

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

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

// The listening end of one sheet: a thread waits for the callback
// program's connection, or for the sheet's end through `stop_`.
class Waiting {
 public:
  Waiting(std::filesystem::path path, std::string scheme, WebAuthReply reply)
      : path_(std::move(path)), scheme_(lower(scheme)), reply_(std::move(reply)) {}
  ~Waiting() { end(); }
  Waiting(const Waiting&) = delete;
  Waiting& operator=(const Waiting&) = delete;

  core::Status start() {
    std::error_code ec;
    const auto folder = path_.parent_path();
    std::filesystem::create_directories(folder, ec);
    // Only the user reaches the socket: its folder is theirs alone.
    if (::chmod(folder.c_str(), 0700) != 0) return core::fail("{} : {}", folder.string(), std::strerror(errno));
    std::filesystem::remove(path_, ec);
    sockaddr_un address;
    if (!socket_address(path_, address)) return core::fail("{} : chemin trop long", path_.string());
    listener_ = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    stop_ = Fd(::eventfd(0, EFD_CLOEXEC));
    if (listener_.get() < 0 || stop_.get() < 0) return core::fail("socket : {}", std::strerror(errno));
    if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::chmod(path_.c_str(), 0600) != 0 || ::listen(listener_.get(), 4) != 0) {
      return core::fail("{} : {}", path_.string(), std::strerror(errno));
    }
    try {
      thread_ = std::thread([this] {
        core::name_this_thread("web-auth");
        serve();
      });
    } catch (const std::system_error&) {
      return core::fail(texts::kNoThread);
    }
    return {};
  }

  // Ends the wait; the reply gets `result` unless one was sent.
  void end(std::optional<WebAuthResult> result = std::nullopt) {
    if (result) reply_.send(std::move(*result));
    if (stop_.get() >= 0) {
      const uint64_t one = 1;
      (void)!::write(stop_.get(), &one, sizeof one);
    }
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;
      Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) continue;
      std::string url;
      char chunk[1024];
      for (;;) {
        const ssize_t n = ::read(peer.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        url.append(chunk, size_t(n));
        if (url.size() > kMaxCallback) break;
      }
      while (!url.empty() && (url.back() == '\n' || url.back() == '\r')) url.pop_back();
      // Anything but a URL of the application's scheme is not the answer.
      if (url.size() > kMaxCallback || !lower(url).starts_with(scheme_ + ":")) continue;
      const char ok = '1';
      (void)!::write(peer.get(), &ok, 1);
      reply_.send(std::move(url));
      break;
    }
    listener_.reset();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }

  std::filesystem::path path_;
  std::string scheme_;
  WebAuthReply reply_;
  Fd listener_;
  Fd stop_;
  std::thread thread_;
};

class Sheet final : public WebAuth {
 public:
  Sheet(OpenBrowser open, std::filesystem::path socket) : open_(std::move(open)), socket_(std::move(socket)) {}
  ~Sheet() override { cancel(); }

  void web_auth_open(std::string url, std::string callback_scheme, WebAuthReply reply) override {
    std::lock_guard lock(mutex_);
    cancel_locked();
    if (!browser_may_open(url)) return reply.send(std::unexpected(texts::kBadUrl));
    auto waiting = std::make_unique<Waiting>(socket_, std::move(callback_scheme), reply);
    if (auto started = waiting->start(); !started) return reply.send(std::unexpected(started.error().one_line()));
    if (!open_(url)) {
      waiting->end(std::unexpected(std::string(texts::kNoThread)));
      return;
    }
    current_ = std::move(waiting);
  }

  void cancel() override {
    std::lock_guard lock(mutex_);
    cancel_locked();
  }

 private:
  void cancel_locked() {
    if (!current_) return;
    current_->end(std::unexpected(std::string(texts::kCancelled)));
    current_.reset();
  }

  OpenBrowser open_;
  std::filesystem::path socket_;
  std::mutex mutex_;
  std::unique_ptr<Waiting> current_;
};

}  // namespace

OpenBrowser system_browser() {
  return [](const std::string& url) { return SDL_OpenURL(url.c_str()) == 0; };
}

std::filesystem::path callback_socket() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && runtime[0] == '/') {
    return std::filesystem::path(runtime) / "varnel" / "sso.sock";
  }
  return std::filesystem::path(fmt::format("/tmp/varnel-{}", ::getuid())) / "sso.sock";
}

bool browser_may_open(std::string_view url) {
  const std::string l = lower(url);
  if (l.starts_with("https://")) return l.size() > 8;
  if (!l.starts_with("http://")) return false;
  std::string_view host = std::string_view(l).substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const size_t at = host.rfind('@'); at != std::string_view::npos) host = host.substr(at + 1);
  if (host.starts_with("[::1]")) return host.size() == 5 || host[5] == ':';
  host = host.substr(0, host.find(':'));
  return host == "localhost" || host == "127.0.0.1";
}

std::unique_ptr<WebAuth> sheet(OpenBrowser open_browser, std::filesystem::path socket) {
  return std::make_unique<Sheet>(std::move(open_browser), std::move(socket));
}

core::Status send_callback(const std::filesystem::path& socket, std::string_view url) {
  sockaddr_un address;
  if (!socket_address(socket, address)) return core::fail(kNoClient, socket.string());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return core::fail(kNoClient, socket.string());
  }
  size_t sent = 0;
  while (sent < url.size()) {
    const ssize_t n = ::write(fd.get(), url.data() + sent, url.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail(kNoClient, socket.string());
    sent += size_t(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  char ok = 0;
  ssize_t n;
  do {
    n = ::read(fd.get(), &ok, 1);
  } while (n < 0 && errno == EINTR);
  if (n != 1 || ok != '1') return core::fail(kNoClient, socket.string());
  return {};
}

}  // namespace varnel::platform::desktop

namespace varnel::platform {

core::Status pass_sso_callback(std::string_view url) {
  return desktop::send_callback(desktop::callback_socket(), url);
}

}  // namespace varnel::platform
