#include "platform/linux/stop_signals.h"

#include <SDL.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/thread_name.h"

namespace varnel::platform::sdl {

namespace {

constexpr std::array<int, 3> kSignals{SIGINT, SIGTERM, SIGHUP};
constexpr char kRequest = 'q';
constexpr char kStop = 's';

// SIGHUP found ignored stays ignored: `nohup` (or a parent that does as
// it does) ignores it so that the program outlives its terminal. SIGINT
// and SIGTERM are taken whatever was found (see the header).
bool kept_ignored(int signal, const struct sigaction& found) {
  return signal == SIGHUP && (found.sa_flags & SA_SIGINFO) == 0 && found.sa_handler == SIG_IGN;
}

// Where the handler writes; -1 while no handler of ours is installed.
std::atomic<int> g_write_end{-1};
static_assert(std::atomic<int>::is_always_lock_free);

void on_signal(int) {
  const int saved = errno;
  const int fd = g_write_end.load(std::memory_order_relaxed);
  // A full pipe holds requests enough already.
  if (fd >= 0) (void)!::write(fd, &kRequest, 1);
  errno = saved;
}

}  // namespace

std::unique_ptr<StopSignals> StopSignals::install() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return nullptr;
  // The handler must never block on a full pipe.
  (void)::fcntl(ends[1], F_SETFL, O_NONBLOCK);
  return std::unique_ptr<StopSignals>(new StopSignals(ends[0], ends[1]));
}

StopSignals::StopSignals(int read_end, int write_end) : read_end_(read_end), write_end_(write_end) {
  thread_ = std::thread([this] { run(); });
  g_write_end.store(write_end_, std::memory_order_relaxed);
  struct sigaction action{};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (size_t i = 0; i < kSignals.size(); ++i) {
    if (sigaction(kSignals[i], nullptr, &previous_[i]) == 0 && kept_ignored(kSignals[i], previous_[i])) continue;
    sigaction(kSignals[i], &action, &previous_[i]);
  }
}

StopSignals::~StopSignals() {
  for (size_t i = 0; i < kSignals.size(); ++i) sigaction(kSignals[i], &previous_[i], nullptr);
  g_write_end.store(-1, std::memory_order_relaxed);
  // A blocking write: the stop must get through even behind a full pipe.
  (void)::fcntl(write_end_, F_SETFL, 0);
  (void)!::write(write_end_, &kStop, 1);
  thread_.join();
  ::close(write_end_);
  ::close(read_end_);
}

void StopSignals::run() {
  core::name_this_thread("signaux");
  for (;;) {
    char byte = 0;
    const ssize_t got = ::read(read_end_, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == kStop) return;
    SDL_Event quit{};
    quit.type = SDL_QUIT;
    (void)SDL_PushEvent(&quit);
  }
}

}  // namespace varnel::platform::sdl
