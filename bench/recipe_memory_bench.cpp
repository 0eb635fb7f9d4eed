// The process's resident memory over twenty stops of a recipe that fills its
// memory limit, each followed at once by the next start, while the stopped
// recipe is still freeing what it held: at its peak, and once every recipe
// has ended, against where it started. Resident memory, not the heap in use:
// what the C library keeps after Lua freed it counts here, as it does for
// the system. The run fails when the peak reaches 700 MB or when the end
// stands 100 MB or more above the start.
//
//   build/bench/bench/recipe_memory_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bot/bot.h"
#include "process_status.h"

namespace {

using namespace varnel;
using bench::status_figure;
using namespace std::chrono_literals;

constexpr int kCycles = 20;
constexpr double kMB = 1e6;
constexpr double kPeakBound = 700 * kMB;
constexpr double kEndBound = 100 * kMB;

// Coroutines in a linked list until the limit refuses one, then a loop that
// runs until the stop. Each coroutine is a small block of its own.
constexpr const char* kBomb =
    "local head\n"
    "pcall(function() while true do head = {coroutine.create(print), head} end end)\n"
    "log('plein')\n"
    "while true do end\n";

// Starts the peak resident memory afresh, as the kernel counts it.
bool reset_peak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return clear.good();
}

// The resident memory's peak: the kernel's own when it could be reset, else
// readings every millisecond on a thread of its own.
class PeakRss {
 public:
  PeakRss() : kernel_(reset_peak()), sampler_([this](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const double now = status_figure("VmRSS").value_or(0);
      double seen = peak_.load();
      while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
      }
      std::this_thread::sleep_for(1ms);
    }
  }) {}

  double peak() const {
    if (kernel_) {
      if (auto hwm = status_figure("VmHWM")) return *hwm;
    }
    return peak_.load();
  }

 private:
  bool kernel_;
  std::atomic<double> peak_{0};
  std::jthread sampler_;
};

bool said(const bot::Bot& bot, const std::string& line) {
  const auto lines = bot.log_lines();
  return std::ranges::find(lines, line) != lines.end();
}

void BM_StopAndStartOfARecipeThatFillsItsLimit(benchmark::State& state) {
  const auto recipe = std::filesystem::temp_directory_path() / ("varnel-bombe-" + std::to_string(::getpid()) + ".lua");
  std::ofstream(recipe) << kBomb;
  for (auto _ : state) {
    const double start = status_figure("VmRSS").value_or(0);
    PeakRss peak;
    std::vector<std::shared_ptr<bot::Shared>> ran;
    int full = 0;
    std::unique_ptr<bot::Bot> running;
    for (int cycle = 0; cycle < kCycles; ++cycle) {
      auto started = bot::Bot::start(recipe, [] {}, nullptr);
      if (!started) {
        state.SkipWithError(started.error().one_line().c_str());
        return;
      }
      // The stop of the one before, then this start, at once.
      running = std::move(*started);
      ran.push_back(running->shared_handle());
      while (!said(*running, "plein") && !running->done()) std::this_thread::sleep_for(5ms);
      if (said(*running, "plein")) {
        ++full;
      } else {
        for (const auto& line : running->log_lines()) std::fprintf(stderr, "run %d: %s\n", cycle + 1, line.c_str());
      }
    }
    running.reset();
    for (const auto& shared : ran) {
      while (!shared->done.load()) std::this_thread::sleep_for(5ms);
    }
    // The last thread's own exit, after it said it was done.
    std::this_thread::sleep_for(200ms);
    const double end = status_figure("VmRSS").value_or(0);
    state.counters["start_MB"] = start / kMB;
    state.counters["peak_MB"] = peak.peak() / kMB;
    state.counters["end_MB"] = end / kMB;
    state.counters["full_runs"] = full;
    std::fprintf(stderr, "resident memory: %.0f MB at the start, %.0f MB at the peak, %.0f MB at the end; %d of %d runs full\n",
                 start / kMB, peak.peak() / kMB, end / kMB, full, kCycles);
    if (full != kCycles) state.SkipWithError("a recipe did not get its memory");
    if (peak.peak() >= kPeakBound) state.SkipWithError("resident memory peaked at 700 MB or more");
    if (end - start >= kEndBound) state.SkipWithError("resident memory stayed 100 MB or more above the start");
  }
  std::filesystem::remove(recipe);
}
BENCHMARK(BM_StopAndStartOfARecipeThatFillsItsLimit)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
