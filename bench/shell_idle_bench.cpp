// What the application costs while nothing moves on screen, and how soon a
// click shows: the real shell in an offscreen window drawn by Mesa's
// software OpenGL (its rasteriser threads as the program has them), signed
// in to the test account server, which runs as its own program beside.
//
// Idle: the shell is left on a view until its job results, notices and
// animations are over, then its loop runs 10 s with nothing happening. The
// process's CPU time over those seconds is printed as a share of one core,
// with the main thread's own share, the loop's turns and the frames painted.
//   login    the login card of a device without an account, whose backdrop
//            moves at 20 frames a second: its cost is that of those frames
//   hidden   the same login card, its window hidden: nothing is drawn
//   hosts    the host list of a signed-in account
//   details  a host's details over the list
//   overlay  a stream's overlay while the host sends nothing (the test
//            host runs in this process and holds its pictures back; the
//            share printed first is the main thread's with the rasteriser's
//            threads, the process's follows)
// Every view but the login card is held to 2 % of one core at rest; the
// line says whether it kept to it.
// Click: in a host's details, the pointer is moved onto "Éteindre", then a
// press and its release are pushed into SDL's queue from another thread
// while the loop sleeps, as the window system delivers a click. Printed: the
// time from the push until the frame showing the button's highlight (the
// move) and "Confirmer l'arrêt" (the click) is presented and finished by
// OpenGL, median and worst of the rounds.
//
//   cmake -G Ninja -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DVARNEL_BENCH=ON
//   cmake --build build/release --target shell_idle_bench varnel_test_account_server
//   build/release/bench/shell_idle_bench
// SDL's offscreen video and Mesa's software OpenGL are chosen unless the
// environment names others.
#include <GL/gl.h>
#include <benchmark/benchmark.h>
#include <SDL.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "peer/full_host.h"
#include "platform/event_loop.h"
#include "render/draw_recorder.h"
#include "server/requests.h"
#include "shell/shell.h"
#include "store/identity.h"
#include "store/probe_cache.h"
#include "support/account_program.h"
#include "support/temp_home.h"
#include "transport/handshake.h"

namespace {

namespace fs = std::filesystem;
namespace platform = varnel::platform;
namespace shell = varnel::shell;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kIdle = 10s;
constexpr auto kPatience = 30s;
constexpr int kClickRounds = 7;
// The test account server lists this many hosts; every seventh can be
// powered off.
constexpr const char* kListedHosts = "7";
// What a view at rest may cost, in percent of one core.
constexpr double kRestBudget = 2.0;

void headless() {
  setenv("SDL_VIDEODRIVER", "offscreen", 0);
  setenv("SDL_AUDIODRIVER", "dummy", 0);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 0);
  // Loopback traffic never goes through a proxy of the environment.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
}

double seconds(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }

double process_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The CPU time of the rasteriser's threads ("llvmpipe-N") alive now.
double rasteriser_cpu() {
  const double tick = double(sysconf(_SC_CLK_TCK));
  double total = 0;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (!name.starts_with("llvmpipe")) continue;
    std::ifstream stat(task.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the name in parentheses, the 14th and 15th of the line.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::stoull(field);
      if (i == 15) stime = std::stoull(field);
    }
    total += double(utime + stime) / tick;
  }
  return total;
}

struct CpuReading {
  double process = 0;
  double main = 0;
  double rasteriser = 0;
  static CpuReading now() { return {process_cpu(), thread_cpu(), rasteriser_cpu()}; }
};

using AccountServer = varnel::test_support::AccountProgram;

// The shell on a loop of its own, handed every event as the program does,
// its turns and painted frames counted.
class ShellRig : public platform::AppHandler {
 public:
  static std::unique_ptr<ShellRig> start(benchmark::State& state) {
    auto loop = platform::create_event_loop();
    if (!loop) {
      state.SkipWithError(loop.error().one_line().c_str());
      return nullptr;
    }
    auto rig = std::unique_ptr<ShellRig>(new ShellRig(std::move(*loop)));
    if (!rig->loop_->run_turn(*rig) || !rig->shell->window) {
      state.SkipWithError("pas de fenêtre");
      return nullptr;
    }
    return rig;
  }
  ~ShellRig() override {
    shell.reset();
    loop_.reset();
  }

  void event(platform::EventLoop& loop, const platform::Event& event) override { shell->event(loop, event); }
  void about_to_wait(platform::EventLoop& loop) override {
    ++turns;
    if (!shell->occluded && (shell->repaint || (shell->repaint_at && shell->clock->now() >= *shell->repaint_at)))
      ++painted;
    shell->about_to_wait(loop);
  }

  // Turns, with a wake every 50 ms so that a loop with nothing to do still
  // comes back to look, until `done` or the time-out.
  bool turn_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
    std::atomic<bool> over{false};
    std::jthread ticker([&over, proxy = loop_->proxy()] {
      while (!over) {
        std::this_thread::sleep_for(50ms);
        (void)proxy.wake();
      }
    });
    const auto until = Clock::now() + timeout;
    bool met = done();
    while (!met && Clock::now() < until && loop_->run_turn(*this)) met = done();
    over = true;
    return met;
  }

  // The loop left alone for `span`; a single wake at its end brings it back.
  void run_alone(std::chrono::milliseconds span) {
    std::atomic<bool> over{false};
    std::jthread alarm([&over, span, proxy = loop_->proxy()] {
      std::this_thread::sleep_for(span);
      over = true;
      (void)proxy.wake();
    });
    while (!over && loop_->run_turn(*this)) {
    }
  }

  // Runs the loop `span` with nothing happening and reports its cost.
  void measure_idle(benchmark::State& state, const char* view, bool animated,
                    std::chrono::milliseconds span = kIdle) {
    turns = painted = 0;
    const CpuReading before = CpuReading::now();
    const auto start = Clock::now();
    run_alone(span);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const CpuReading after = CpuReading::now();
    const double process = 100 * (after.process - before.process) / wall;
    const double main = 100 * (after.main - before.main) / wall;
    state.counters["cpu_pct"] = process;
    state.counters["main_pct"] = main;
    state.counters["turns"] = double(turns);
    state.counters["frames"] = double(painted);
    const double fps = double(painted) / wall;
    if (animated) {
      std::printf("animé, %-8s : processus %5.2f %% d'un cœur, fil principal %5.2f %%, %llu tours, %llu images "
                  "en %.1f s (%.1f images/s)\n",
                  view, process, main, static_cast<unsigned long long>(turns),
                  static_cast<unsigned long long>(painted), wall, fps);
    } else {
      std::printf("au repos, %-8s : processus %5.2f %% d'un cœur, fil principal %5.2f %%, %llu tours, %llu images "
                  "en %.1f s (objectif %.0f %% : %s)\n",
                  view, process, main, static_cast<unsigned long long>(turns),
                  static_cast<unsigned long long>(painted), wall, kRestBudget,
                  process <= kRestBudget ? "tenu" : "DÉPASSÉ");
    }
    std::fflush(stdout);
  }

  platform::EventLoop& loop() { return *loop_; }
  platform::WindowId window_id() const { return *shell->window_id; }

  std::unique_ptr<shell::Shell> shell;
  uint64_t turns = 0;
  uint64_t painted = 0;

 private:
  explicit ShellRig(std::unique_ptr<platform::EventLoop> loop) : loop_(std::move(loop)) {
    shell = std::make_unique<shell::Shell>(loop_->proxy(), shell::Startup::from_env());
  }

  std::unique_ptr<platform::EventLoop> loop_;
};

// Signs alice in on this device, so that the next shell starts on her host
// list; false (the benchmark skipped) when the server cannot be reached.
bool sign_in(benchmark::State& state, const AccountServer& server) {
  if (server.base().empty()) {
    state.SkipWithError("serveur de comptes de test absent (cible varnel_test_account_server)");
    return false;
  }
  auto account = varnel::server::login(server.base(), "alice", "motdepasse");
  if (!account) state.SkipWithError(account.error().one_line().c_str());
  return account.has_value();
}

enum class View { Login, Hosts, Details, LoginHidden };

// The shell on a view, in a data directory of its own, past the notices
// (4 s) and whatever the view animates once shown.
struct Scene {
  varnel::test_support::TempHome home{"varnel-bench"};
  std::optional<AccountServer> server;
  std::unique_ptr<ShellRig> rig;

  // False, the benchmark skipped, when the view cannot be reached.
  bool set_up(benchmark::State& state, View view) {
    const bool login = view == View::Login || view == View::LoginHidden;
    if (!login) {
      server.emplace(home.path(), std::vector<std::string>{"--hosts", kListedHosts});
      if (!sign_in(state, *server)) return false;
    }
    rig = ShellRig::start(state);
    if (!rig) return false;
    if (!login &&
        !rig->turn_until([&] { return !rig->shell->hosts.empty() && !rig->shell->status; })) {
      state.SkipWithError("la liste des hosts n'est pas venue");
      return false;
    }
    if (view == View::Details) {
      const auto& hosts = rig->shell->hosts;
      const auto powered = std::ranges::find_if(hosts, &varnel::server::HostSummary::can_power);
      if (powered == hosts.end()) {
        state.SkipWithError("pas de host à éteindre dans la liste");
        return false;
      }
      rig->shell->open_detail(*powered);
      rig->shell->repaint = true;
    }
    if (view == View::LoginHidden) rig->shell->window->set_visible(false);
    rig->run_alone(5s);
    return true;
  }
};

void BM_ShellIdle(benchmark::State& state) {
  headless();
  const auto view = View(state.range(0));
  for (auto _ : state) {
    Scene scene;
    if (!scene.set_up(state, view)) return;
    switch (view) {
      case View::Login: scene.rig->measure_idle(state, "login", true); break;
      case View::Hosts: scene.rig->measure_idle(state, "hosts", false); break;
      case View::Details: scene.rig->measure_idle(state, "details", false); break;
      case View::LoginHidden: scene.rig->measure_idle(state, "caché", false); break;
    }
  }
}

// Pushes SDL events into the loop's queue from another thread after
// `delay`, while the loop sleeps; the instant of the push.
Clock::time_point push_later(std::vector<SDL_Event> events, std::chrono::milliseconds delay, ShellRig& rig,
                             const std::function<bool()>& shown, Clock::time_point& presented) {
  std::atomic<int64_t> pushed_at{0};
  std::jthread pusher([&pushed_at, delay, events = std::move(events)]() mutable {
    std::this_thread::sleep_for(delay);
    pushed_at = Clock::now().time_since_epoch().count();
    for (SDL_Event& event : events) SDL_PushEvent(&event);
  });
  presented = Clock::time_point{};
  // Turns until the pushed events are in and a frame shows their effect.
  const auto until = Clock::now() + kPatience;
  while (Clock::now() < until) {
    if (!rig.loop().run_turn(rig)) break;
    if (pushed_at != 0 && shown()) {
      // The software rasteriser may still be filling the frame in: it is
      // on screen once OpenGL has finished it.
      glFinish();
      presented = Clock::now();
      break;
    }
  }
  pusher.join();
  return Clock::time_point(Clock::duration(pushed_at.load()));
}

SDL_Event motion(platform::WindowId window, float x, float y) {
  SDL_Event e{};
  e.type = SDL_MOUSEMOTION;
  e.motion.windowID = window;
  e.motion.x = int(x);
  e.motion.y = int(y);
  return e;
}

SDL_Event button(platform::WindowId window, bool down) {
  SDL_Event e{};
  e.type = down ? SDL_MOUSEBUTTONDOWN : SDL_MOUSEBUTTONUP;
  e.button.windowID = window;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.state = down ? SDL_PRESSED : SDL_RELEASED;
  e.button.clicks = 1;
  return e;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_ClickToFrame(benchmark::State& state) {
  headless();
  for (auto _ : state) {
    Scene scene;
    if (!scene.set_up(state, View::Details)) return;
    auto& rig = scene.rig;
    varnel::render::DrawRecorder recorder;
    using varnel::render::DrawKind;
    const char* kPowerOff = "Éteindre";
    const char* kConfirm = "Confirmer l'arrêt";
    rig->shell->repaint = true;
    if (!rig->turn_until([&] { return recorder.find(DrawKind::Button, kPowerOff).has_value(); }))
      return state.SkipWithError("pas de bouton Éteindre");
    const auto target = recorder.find(DrawKind::Button, kPowerOff)->rect;
    const platform::WindowId window = rig->window_id();
    std::vector<double> hovers;
    std::vector<double> clicks;
    for (int round = 0; round < kClickRounds; ++round) {
      // Away from the button, disarmed, then left alone.
      rig->shell->power_armed = false;
      std::vector<SDL_Event> away{motion(window, 2, 2)};
      for (SDL_Event& e : away) SDL_PushEvent(&e);
      rig->run_alone(400ms);

      recorder.clear();
      Clock::time_point shown_at;
      const Clock::time_point moved = push_later(
          {motion(window, target.cx(), target.cy())}, 150ms, *rig,
          [&] {
            const auto drawn = recorder.find(DrawKind::Button, kPowerOff);
            return drawn && drawn->highlighted;
          },
          shown_at);
      if (shown_at == Clock::time_point{}) return state.SkipWithError("le survol ne s'est jamais vu");
      hovers.push_back(std::chrono::duration<double, std::milli>(shown_at - moved).count());
      rig->run_alone(400ms);

      recorder.clear();
      const Clock::time_point clicked = push_later(
          {button(window, true), button(window, false)}, 150ms, *rig,
          [&] { return recorder.find(DrawKind::Button, kConfirm).has_value(); }, shown_at);
      if (shown_at == Clock::time_point{}) return state.SkipWithError("le clic ne s'est jamais vu");
      clicks.push_back(std::chrono::duration<double, std::milli>(shown_at - clicked).count());
    }
    state.counters["hover_ms"] = median(hovers);
    state.counters["click_ms"] = median(clicks);
    std::printf("survol -> image : médiane %.1f ms, pire %.1f ms ; clic -> image : médiane %.1f ms, pire %.1f ms "
                "(%d essais)\n",
                median(hovers), *std::ranges::max_element(hovers), median(clicks), *std::ranges::max_element(clicks),
                kClickRounds);
    std::fflush(stdout);
  }
}

void BM_OverlayIdle(benchmark::State& state) {
  headless();
  for (auto _ : state) {
    varnel::test_support::TempHome home("varnel-bench");
    std::atomic<bool> hold{false};
    varnel::peer::FullHostConfig config;
    config.audio = false;
    config.cursor = false;
    config.hold_frames = [&hold] { return hold.load(); };
    auto host = varnel::peer::FullHost::start(std::move(config));
    if (!host) return state.SkipWithError(host.error().one_line().c_str());
    const auto address = (*host)->host().addr();
    const std::string key = varnel::transport::handshake::encode_key((*host)->host().public_key());
    // The key is known and a bandwidth measure is fresh: the stream starts
    // without asking or testing.
    auto dir = varnel::identity::data_dir();
    if (!dir) return state.SkipWithError(dir.error().one_line().c_str());
    fs::create_directories(*dir);
    std::ofstream(*dir / "known_hosts") << address.to_string() << ' ' << key << '\n';
    (void)varnel::identity::update_probe_cache(
        varnel::identity::probe_cache_key((*host)->host().public_key(), address), 50'000,
        varnel::identity::unix_now_secs());
    setenv("VARNEL_APP_TEST_DIRECT", (address.to_string() + " " + key).c_str(), 1);
    auto rig = ShellRig::start(state);
    unsetenv("VARNEL_APP_TEST_DIRECT");
    if (!rig) return;
    auto stream = [&] { return rig->shell->stream.get(); };
    if (!rig->turn_until([&] { return stream() && stream()->frames().figures().presented >= 3; }))
      return state.SkipWithError("pas d'image du host de test");
    hold = true;
    // Past the HUD's first seconds and its fading.
    rig->run_alone(8s);
    if (!stream() || stream()->overlay() == nullptr) return state.SkipWithError("pas d'overlay");
    const uint64_t passes_before = stream()->overlay()->passes();
    const CpuReading before = CpuReading::now();
    const auto start = Clock::now();
    rig->run_alone(kIdle);
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    const CpuReading after = CpuReading::now();
    if (!stream()) return state.SkipWithError("le flux s'est arrêté");
    const uint64_t passes = stream()->overlay()->passes() - passes_before;
    const double drawing =
        100 * ((after.main - before.main) + (after.rasteriser - before.rasteriser)) / wall;
    const double process = 100 * (after.process - before.process) / wall;
    state.counters["cpu_pct"] = drawing;
    state.counters["process_pct"] = process;
    state.counters["passes"] = double(passes);
    std::printf("au repos, overlay  : fil principal et rendu %5.2f %% d'un cœur (processus, host compris, "
                "%5.2f %%), %llu passes en %.1f s (objectif %.0f %% : %s)\n",
                drawing, process, static_cast<unsigned long long>(passes), wall, kRestBudget,
                drawing <= kRestBudget ? "tenu" : "DÉPASSÉ");
    std::fflush(stdout);
    rig->shell->end_stream();
    rig.reset();
    (*host)->stop();
  }
}

BENCHMARK(BM_ShellIdle)
    ->Arg(int(View::Login))
    ->Arg(int(View::Hosts))
    ->Arg(int(View::Details))
    ->Arg(int(View::LoginHidden))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_ClickToFrame)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_OverlayIdle)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
