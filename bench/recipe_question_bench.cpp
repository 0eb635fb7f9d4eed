// Eight stops and restarts of a recipe asking a question of nearly 16 MiB
// of a vision model that never answers (a listener here that reads every
// request and keeps none of it, so that what stays is the client's): the
// process's resident memory and threads at the start,
// after each restart and a second after the last stop, with the bytes the
// questions' carriers hold. A question its recipe's stop leaves behind is
// let go within a second, so the process stays within about one question
// of where it started. The run fails when the end stands 40 MB or more
// above the start.
//
//   build/release/bench/recipe_question_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "bot/bot.h"
#include "bot/llm.h"
#include "process_status.h"

namespace {

using namespace varnel;
using bench::status_figure;
using namespace std::chrono_literals;

constexpr int kCycles = 8;
constexpr double kMB = 1e6;
constexpr double kEndBound = 40 * kMB;

// A model on 127.0.0.1 that reads each request to its end and never
// answers; it counts the requests it read whole.
class SilentModel {
 public:
  SilentModel() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] {
      while (true) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;
        std::lock_guard lock(mutex_);
        connections_.push_back(connection);
        readers_.emplace_back([this, connection] { read_all(connection); });
      }
    });
  }
  ~SilentModel() {
    ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (const int connection : connections_) ::shutdown(connection, SHUT_RDWR);
    for (auto& reader : readers_) reader.join();
    for (const int connection : connections_) ::close(connection);
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  bool listening() const { return port_ != 0; }
  size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  // Reads the request to the end of the body its headers announce, counts
  // it, then reads on until the other side leaves.
  void read_all(int connection) {
    std::string head;
    std::optional<size_t> wanted;
    size_t body = 0;
    bool counted = false;
    char buffer[65536];
    while (true) {
      const ssize_t got = ::read(connection, buffer, sizeof buffer);
      if (got <= 0) return;
      if (!wanted) {
        head.append(buffer, size_t(got));
        const size_t end = head.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const size_t field = head.find("Content-Length:");
        wanted = field == std::string::npos ? 0 : std::stoul(head.substr(field + 15));
        body = head.size() - end - 4;
        head.clear();
      } else {
        body += size_t(got);
      }
      if (!counted && body >= *wanted) {
        counted = true;
        std::lock_guard lock(mutex_);
        ++requests_;
      }
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> readers_;
  size_t requests_ = 0;
};

void BM_StopsOfARecipeWaitingForAModel(benchmark::State& state) {
  SilentModel model;
  if (!model.listening()) {
    state.SkipWithError("no listener for the model");
    return;
  }
  ::setenv("VARNEL_BOT_LLM", model.base().c_str(), 1);
  const auto recipe =
      std::filesystem::temp_directory_path() / ("varnel-question-" + std::to_string(::getpid()) + ".lua");
  std::ofstream(recipe) << "local q = ('q'):rep(" << bot::llm::kMaxRequestBytes - 4096 << ")\n"
                        << "log('prêt')\nask(q)\n";
  for (auto _ : state) {
    const double start = status_figure("VmRSS").value_or(0);
    const double threads_at_start = status_figure("Threads").value_or(0);
    std::unique_ptr<bot::Bot> running;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      auto started = bot::Bot::start(recipe, [] {}, nullptr);
      if (!started) {
        state.SkipWithError(started.error().one_line().c_str());
        return;
      }
      // The stop of the one before, then this start.
      running = std::move(*started);
      while (model.requests() < size_t(cycle) && !running->done()) std::this_thread::sleep_for(5ms);
      std::fprintf(stderr, "restart %d: %.0f MB resident, %.0f threads, %zu bytes held by questions\n", cycle,
                   status_figure("VmRSS").value_or(0) / kMB, status_figure("Threads").value_or(0),
                   bot::llm::bodies_held());
    }
    running.reset();
    std::this_thread::sleep_for(1500ms);
    const double end = status_figure("VmRSS").value_or(0);
    // What of it the C library only keeps for later allocations.
    ::malloc_trim(0);
    const double trimmed = status_figure("VmRSS").value_or(0);
    state.counters["start_MB"] = start / kMB;
    state.counters["end_MB"] = end / kMB;
    state.counters["end_trimmed_MB"] = trimmed / kMB;
    state.counters["threads_start"] = threads_at_start;
    state.counters["threads_end"] = status_figure("Threads").value_or(0);
    state.counters["held_end_bytes"] = double(bot::llm::bodies_held());
    std::fprintf(stderr,
                 "resident memory: %.0f MB at the start, %.0f MB 1.5 s after the last stop, %.0f MB once the C "
                 "library gave back what it kept\n",
                 start / kMB, end / kMB, trimmed / kMB);
    if (end - start >= kEndBound) state.SkipWithError("resident memory stayed 40 MB or more above the start");
  }
  std::filesystem::remove(recipe);
}
BENCHMARK(BM_StopsOfARecipeWaitingForAModel)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
