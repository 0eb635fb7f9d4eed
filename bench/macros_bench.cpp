// One save of the macro list when macros.json is as large as a file of the
// data directory may be (16 MB): the main thread's share (Macros::save, what
// the stream's loop waits for) and, for scale, the writer thread's (reading,
// checking and writing the whole file).
#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "macros/macros.h"
#include "macros/model.h"
#include "core/atomic_file.h"
#include "support/temp_home.h"

namespace {

using namespace varnel;
using namespace varnel::overlay::macros;

double thread_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

Macro heavy_macro(int n) {
  Macro m;
  m.name = "macro " + std::to_string(n);
  for (int s = 0; s < 1000; ++s) {
    m.steps.push_back(Step{Step::Key{Input{Input::Key{uint16_t(16 + s % 40), false}}, uint8_t(s % 3), 40}});
  }
  return m;
}

// Macros of 1,000 key steps, as many as a file of at most 16 MiB holds.
MacroList sixteen_megabytes() {
  MacroList list;
  for (int n = 0;; ++n) {
    list.push_back(heavy_macro(n));
    if (!format_saved(Saved{list, {}, {}})) {
      list.pop_back();
      return list;
    }
  }
}

class SixteenMegabytes {
 public:
  SixteenMegabytes() {
    macros_.list = sixteen_megabytes();
    write_saved(Saved{macros_.list, {"http://serveur#alice", 1, false, 0}, {}});
  }
  ~SixteenMegabytes() { flush_saves(); }

  Macros& macros() { return macros_; }
  double file_megabytes() const {
    return double(std::filesystem::file_size(home_.path() / "Library/Application Support/Varnel/macros.json")) / 1e6;
  }

 private:
  test_support::TempHome home_{"varnel-macros-bench"};
  Macros macros_;
};

// The main thread's time in Macros::save: wall time as the table's time,
// its own CPU time as a counter. The writer thread writes each save while
// the clock is stopped.
void BM_SaveMainThread(benchmark::State& state) {
  SixteenMegabytes file;
  double cpu = 0;
  int64_t saves = 0;
  for (auto _ : state) {
    file.macros().list[0].steps[0] = Step{Step::Wait{uint32_t(saves)}};  // an edit
    const double cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    file.macros().save();
    const auto end = std::chrono::steady_clock::now();
    cpu += thread_cpu_seconds() - cpu_before;
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    ++saves;
    state.PauseTiming();
    flush_saves();
    state.ResumeTiming();
  }
  state.counters["fichier_Mo"] = file.file_megabytes();
  state.counters["cpu_principal_ms"] = benchmark::Counter(cpu * 1e3 / double(saves));
}
BENCHMARK(BM_SaveMainThread)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// The writer thread's share of one save, run here: the file read, checked
// and written whole.
void BM_SaveWriterThread(benchmark::State& state) {
  SixteenMegabytes file;
  int64_t saves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_lock lock(MACROS_LOCK);  // the writer thread waits: the save is written here
    file.macros().list[0].steps[0] = Step{Step::Wait{uint32_t(saves++)}};
    queue_save(file.macros().list);
    state.ResumeTiming();
    flush_saves();
    state.PauseTiming();
    lock.unlock();
    state.ResumeTiming();
  }
  state.counters["fichier_Mo"] = file.file_megabytes();
}
BENCHMARK(BM_SaveWriterThread)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
