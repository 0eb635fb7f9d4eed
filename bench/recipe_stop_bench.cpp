// What a recipe still costs once stopped, for long works of each kind: the
// CPU time its thread spends on the work after the stop (to the end of the
// work, then to the thread's end, the freeing of its state included),
// against what it had spent on it before the stop, and the wall time the
// stop took its caller. The tests check only that the work after the stop
// is less than the work before it (the same thread on the same work) and
// that the stop never waits for the thread; these are the figures.
//
//   build/release/bench/recipe_stop_bench
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bot/bot.h"
#include "bot/frame.h"

namespace {

using namespace varnel;
using namespace std::chrono_literals;

// The work runs this long before its stop (short works end sooner: their
// runs say so).
constexpr auto kBusy = 20ms;

double ms(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool said(const bot::Bot& bot, const std::string& line) {
  const auto lines = bot.log_lines();
  return std::ranges::find(lines, line) != lines.end();
}

// A folder of the run's own, with the picture the image work reads; gone
// at the program's end.
struct Folder {
  Folder() {
    std::filesystem::create_directories(path);
    const uint32_t side = 4600;
    const auto black = bot::frame::Frame::from_rgb(std::vector<uint8_t>(size_t(side) * side * 3), side, side);
    if (black) (void)black->save_png(path / "grand.png");
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
  }
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("varnel-arret-" + std::to_string(::getpid()));
};

const std::filesystem::path& folder() {
  static const Folder made;
  return made.path;
}

void BM_WorkAfterTheStop(benchmark::State& state, const char* setup, const char* work) {
  const auto recipe = folder() / "recette.lua";
  std::ofstream(recipe) << setup << "\nlog('prêt')\n" << work << "\n";
  for (auto _ : state) {
    auto started = bot::Bot::start(recipe, [] {}, nullptr);
    if (!started) {
      state.SkipWithError(started.error().one_line().c_str());
      return;
    }
    std::unique_ptr<bot::Bot> running = std::move(*started);
    while (!said(*running, "prêt") && !running->done()) std::this_thread::sleep_for(1ms);
    auto shared = running->shared_handle();
    const auto ready = shared->recipe_cpu();
    std::optional<bot::Shared::RecipeCpu> busy;
    do {
      std::this_thread::sleep_for(1ms);
      busy = shared->recipe_cpu();
    } while (ready && busy && !busy->ended && busy->used - ready->used < kBusy);
    const auto before_drop = std::chrono::steady_clock::now();
    running.reset();
    const auto dropped = std::chrono::steady_clock::now();
    const auto at_stop = shared->recipe_cpu();
    std::optional<bot::Shared::RecipeCpu> last;
    do {
      std::this_thread::sleep_for(1ms);
      last = shared->recipe_cpu();
    } while (!last || !last->ended);
    const auto ended = std::chrono::steady_clock::now();
    if (!ready || !busy || !at_stop || !last->at_work_end) {
      state.SkipWithError("no CPU time for the recipe's thread");
      return;
    }
    const auto work_after = std::max(*last->at_work_end - at_stop->used, std::chrono::nanoseconds::zero());
    const auto all_after = std::max(last->used - at_stop->used, std::chrono::nanoseconds::zero());
    state.counters["before_ms"] = ms(busy->used - ready->used);
    state.counters["work_after_ms"] = ms(work_after);
    state.counters["all_after_ms"] = ms(all_after);
    state.counters["drop_ms"] = ms(dropped - before_drop);
    state.counters["ended_after_ms"] = ms(ended - dropped);
    state.counters["ended_before_stop"] = busy->ended ? 1 : 0;
  }
}

BENCHMARK_CAPTURE(BM_WorkAfterTheStop, bracket_class_4MiB,
                  "local subject, pattern = ('b'):rep(100000), '[' .. ('a'):rep(4 << 20) .. ']x'",
                  "string.find(subject, pattern)")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkAfterTheStop, lower_200MiB, "local s = string.rep('é', 100 << 20)", "local t = s:lower()")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkAfterTheStop, load_200MiB_chunk, "local chunk = '--' .. string.rep('x', 200 << 20)",
                  "while true do load(chunk) end")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkAfterTheStop, scaled_4600px, "local large = template('grand')",
                  "local smaller = scaled(large, 4599)")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkAfterTheStop, tonumber_128MiB_base36, "local s = ('z'):rep(128 << 20)",
                  "local n = tonumber(s, 36)")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkAfterTheStop, searchpath_million_places, "local path = ('?;'):rep(1000000)",
                  "package.searchpath('absent', path)")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkAfterTheStop, parse_json_8MiB_array, "local text = '[' .. ('1,'):rep(4 << 20) .. '1]'",
                  "local value = parse_json(text)")
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
