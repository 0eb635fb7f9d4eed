// One save of the macro list when macros.json is as large as a file of the
// data directory may be (16 MB): the main thread's share (Macros::save, what
// the stream's loop waits for) and, for scale, the writer thread's (reading,
// checking and writing the whole file). Then a burst of saves of a file of
// short steps (the most steps a file holds), none flushed before the next,
// and a stream's start while the writer is writing: the main thread must
// never wait for the writer. Saves a user makes a moment apart while the
// writer still holds the one before, and a stream's first save right after
// its start: neither may copy into fresh memory. And the merge of two lists of 10,000 macros
// of many shared names, which must take well under a second.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "macros/macros.h"
#include "macros/merge.h"
#include "macros/model.h"
#include "core/atomic_file.h"
#include "process_status.h"
#include "store/identity.h"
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

// 1,000 waits: {"Wait":{"ms":7}} is the shortest step a file holds.
Macro short_macro(int n) {
  Macro m;
  m.name = "macro " + std::to_string(n);
  for (int s = 0; s < 1000; ++s) m.steps.push_back(Step{Step::Wait{uint32_t(s % 10)}});
  return m;
}

// As many macros as a file of at most 16 MiB holds.
MacroList sixteen_megabytes(const std::function<Macro(int)>& make) {
  const size_t one = format_saved(Saved{{make(0)}, {}, {}})->size();
  MacroList list;
  for (int n = 0; list.size() * (one + 1) < core::kMaxStoreFile; ++n) list.push_back(make(n));
  while (!format_saved(Saved{list, {}, {}})) list.pop_back();
  return list;
}

size_t step_count(const MacroList& list) {
  size_t steps = 0;
  for (const Macro& m : list) steps += m.steps.size();
  return steps;
}

// What this thread has had from the system so far: minor page faults (a
// page of memory touched for the first time), times it waited (a lock, a
// sleep) and times it was made to leave its core to another thread.
struct ThreadUsage {
  int64_t faults = 0;
  int64_t waits = 0;
  int64_t preempted = 0;

  static ThreadUsage now() {
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    return {usage.ru_minflt, usage.ru_nvcsw, usage.ru_nivcsw};
  }
  ThreadUsage since(const ThreadUsage& before) const {
    return {faults - before.faults, waits - before.waits, preempted - before.preempted};
  }
};

double milliseconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// As a stream's start takes it: asked for, left by the writer, adopted.
// The main thread's share: the start, and the turn that adopts.
struct StartCost {
  double start_ms = 0;
  double adopt_ms = 0;
  ThreadUsage usage;
};

StartCost start_stream(Macros& macros) {
  StartCost cost;
  const ThreadUsage before = ThreadUsage::now();
  double cpu = thread_cpu_seconds();
  macros.start();
  cost.start_ms = (thread_cpu_seconds() - cpu) * 1e3;
  const uint64_t asked = macros.seq;
  for (;;) {
    cpu = thread_cpu_seconds();
    (void)macros.adopt();
    const double took = (thread_cpu_seconds() - cpu) * 1e3;
    if (macros.seq > asked) {
      cost.adopt_ms = took;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  cost.usage = ThreadUsage::now().since(before);
  return cost;
}

class SixteenMegabytes {
 public:
  explicit SixteenMegabytes(const std::function<Macro(int)>& make = heavy_macro) {
    write_saved(Saved{sixteen_megabytes(make), {"http://serveur#alice", 1, false, 0}, {}});
    (void)start_stream(macros_);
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

// A process's first save, made from the list its stream's start took: the
// main thread copies the list into the spare the writer made when it left
// that list, not into fresh memory. Registered first, so that it runs in a
// process where nothing was saved before; "fautes" counts the pages the
// save touched for the first time.
void BM_FirstSaveOfAProcess(benchmark::State& state) {
  SixteenMegabytes file(short_macro);
  double cpu = 0;
  double wall = 0;
  ThreadUsage usage;
  for (auto _ : state) {
    file.macros().list[0].steps[0] = Step{Step::Wait{9}};
    const ThreadUsage before = ThreadUsage::now();
    const double cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    file.macros().save();
    wall = milliseconds_since(start);
    cpu = (thread_cpu_seconds() - cpu_before) * 1e3;
    usage = ThreadUsage::now().since(before);
    state.SetIterationTime(wall / 1e3);
  }
  state.counters["cpu_principal_ms"] = cpu;
  state.counters["mur_ms"] = wall;
  state.counters["fautes"] = double(usage.faults);
  state.counters["au_plus_16_ms"] = cpu <= 16 && wall <= 16 ? 1 : 0;
  state.counters["fichier_Mo"] = file.file_megabytes();
}
BENCHMARK(BM_FirstSaveOfAProcess)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// A stream's start after another process replaced the 16 MB file of short
// steps: the writer thread reads it, the main thread only asks and then
// adopts. The table's time is the main thread's CPU time in both calls.
void BM_StreamStartAfterAnotherProcessWrote(benchmark::State& state) {
  SixteenMegabytes file(short_macro);
  const auto path = *identity::data_dir() / kMacrosFile;
  MacroList theirs = file.macros().list;
  StartCost worst;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    theirs[0].steps[0] = Step{Step::Wait{uint32_t(n++)}};
    // As another process writes it: this process has not seen it.
    (void)core::write_atomic(path, *format_saved(Saved{theirs, {"http://serveur#alice", 1, false, 0}, {}}));
    Macros started;
    state.ResumeTiming();
    const StartCost cost = start_stream(started);
    state.SetIterationTime((cost.start_ms + cost.adopt_ms) / 1e3);
    if (cost.start_ms + cost.adopt_ms > worst.start_ms + worst.adopt_ms) worst = cost;
    state.PauseTiming();
    give_back(std::move(started.list));
    state.ResumeTiming();
  }
  state.counters["pire_demarrage_ms"] = worst.start_ms;
  state.counters["pire_adoption_ms"] = worst.adopt_ms;
  state.counters["pire_fautes"] = double(worst.usage.faults);
  state.counters["au_plus_16_ms"] = worst.start_ms + worst.adopt_ms <= 16 ? 1 : 0;
  state.counters["fichier_Mo"] = file.file_megabytes();
}
BENCHMARK(BM_StreamStartAfterAnotherProcessWrote)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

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

// A save after each kind of change the overlay makes, with the 16 MB file
// of short steps: growing (a recording kept, the most common save: the
// argument 0), same size (an edit: 1) and shrinking (a macro deleted from
// the middle: 2). The main thread copies the list into the memory of a
// list the writer is done with; a list one macro longer than that spare
// must not be copied into fresh memory instead (a page fault a page). Each
// save is written before the next change, and the heap then gives its free
// memory back to the system, as a process's first save after a stream's
// start finds it: a copy into fresh memory faults every page in. The
// table's time is the wall time per save; the worst of them, CPU and wall,
// at most 16 ms (a frame).
void BM_SaveAfterEachChange(benchmark::State& state) {
  SixteenMegabytes file(short_macro);
  Macros& macros = file.macros();
  // Room in the file for the macros the growing saves add.
  macros.list.erase(macros.list.end() - 40, macros.list.end());
  macros.save();
  flush_saves();
  ::malloc_trim(0);
  double worst_cpu = 0;
  double worst_wall = 0;
  int64_t worst_faults = 0;
  int n = 0;
  for (auto _ : state) {
    switch (state.range(0)) {
      case 0:
        macros.list.push_back(short_macro(1'000'000 + n));
        break;
      case 1:
        macros.list[size_t(n) % macros.list.size()].steps[0] = Step{Step::Wait{uint32_t(n)}};
        break;
      default:
        macros.list.erase(macros.list.begin() + std::ptrdiff_t(macros.list.size() / 2));
        break;
    }
    ++n;
    const ThreadUsage before = ThreadUsage::now();
    const double cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    macros.save();
    const double wall = milliseconds_since(start);
    const double cpu = (thread_cpu_seconds() - cpu_before) * 1e3;
    worst_faults = std::max(worst_faults, ThreadUsage::now().since(before).faults);
    worst_cpu = std::max(worst_cpu, cpu);
    worst_wall = std::max(worst_wall, wall);
    state.SetIterationTime(wall / 1e3);
    flush_saves();
    ::malloc_trim(0);
  }
  state.counters["pire_cpu_ms"] = worst_cpu;
  state.counters["pire_mur_ms"] = worst_wall;
  state.counters["pire_fautes"] = double(worst_faults);
  state.counters["au_plus_16_ms"] = worst_cpu <= 16 && worst_wall <= 16 ? 1 : 0;
  state.counters["fichier_Mo"] = file.file_megabytes();
}
BENCHMARK(BM_SaveAfterEachChange)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(20)
    ->ArgName("changement")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2);

// The writer thread's share of one save, run here: the file read, checked
// and written whole.
void BM_SaveWriterThread(benchmark::State& state) {
  SixteenMegabytes file;
  int64_t saves = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_lock lock(MACROS_LOCK);  // the writer thread waits: the save is written here
    file.macros().list[0].steps[0] = Step{Step::Wait{uint32_t(saves++)}};
    file.macros().save();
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

namespace {

// Thirty saves of a file of short steps, each after an edit, one right
// after the other or a pause apart (the argument, in ms: 150 lets the
// writer end writes and take new ones within the burst): the writer writes
// while the next ones come. Per save, the main thread's own CPU time and
// its wall time, at most 16 ms (a frame), with what tells them apart: the
// pages it touched for the first time (a page fault each), the times it
// waited (for a lock) and the times a loaded machine made it give its core
// to another thread. The first save is counted apart: no earlier hand-over
// may have left memory to copy into. The table's time is the wall time
// per save.
void BM_SaveBurstShortSteps(benchmark::State& state) {
  SixteenMegabytes file(short_macro);
  struct Cost {
    double cpu_ms;
    double wall_ms;
    ThreadUsage usage;
  };
  std::vector<Cost> costs;
  uint64_t fresh = 0;
  for (auto _ : state) {
    if (!costs.empty() && state.range(0) > 0) {
      state.PauseTiming();
      std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
      state.ResumeTiming();
    }
    if (costs.size() == 1) fresh = fresh_hand_overs();
    file.macros().list[costs.size() % file.macros().list.size()].steps[0] = Step{Step::Wait{uint32_t(costs.size())}};
    const ThreadUsage before = ThreadUsage::now();
    const double cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    file.macros().save();
    const double wall = milliseconds_since(start);
    const double cpu = (thread_cpu_seconds() - cpu_before) * 1e3;
    costs.push_back({cpu, wall, ThreadUsage::now().since(before)});
    state.SetIterationTime(wall / 1e3);
  }
  state.counters["premiere_cpu_ms"] = costs.front().cpu_ms;
  state.counters["premiere_mur_ms"] = costs.front().wall_ms;
  state.counters["premiere_fautes"] = double(costs.front().usage.faults);
  const std::vector<Cost> after(costs.begin() + 1, costs.end());
  const auto median_and_worst = [&](std::string_view name, const std::function<double(const Cost&)>& of) {
    std::vector<double> values;
    for (const Cost& c : after) values.push_back(of(c));
    std::ranges::sort(values);
    state.counters[std::string(name) + "_mediane"] = values[values.size() / 2];
    state.counters[std::string(name) + "_pire"] = values.back();
  };
  median_and_worst("cpu_ms", [](const Cost& c) { return c.cpu_ms; });
  median_and_worst("mur_ms", [](const Cost& c) { return c.wall_ms; });
  median_and_worst("fautes", [](const Cost& c) { return double(c.usage.faults); });
  median_and_worst("attentes", [](const Cost& c) { return double(c.usage.waits); });
  median_and_worst("preemptions", [](const Cost& c) { return double(c.usage.preempted); });
  // Hand-overs after the first that copied into fresh memory.
  state.counters["listes_neuves"] = double(fresh_hand_overs() - fresh);
  state.counters["fichier_Mo"] = file.file_megabytes();
  state.counters["pas"] = double(step_count(file.macros().list));
}
BENCHMARK(BM_SaveBurstShortSteps)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(30)->Arg(0)->Arg(150);

// Whether the writer thread holds the macro lock (is reading, checking or
// writing the file).
bool writer_writing() {
  if (!MACROS_LOCK.try_lock()) return true;
  MACROS_LOCK.unlock();
  return false;
}

// A stream's start while the writer thread writes a save of the 16 MB
// file of short steps: the main thread's CPU time in the start and in the
// turn that adopts (the table's time). "pendant_ecriture": the share of
// starts made while the writer held the lock.
void BM_StreamStartDuringSave(benchmark::State& state) {
  SixteenMegabytes file(short_macro);
  int64_t starts = 0;
  int64_t during = 0;
  size_t read = 0;
  for (auto _ : state) {
    state.PauseTiming();
    file.macros().list[0].steps[0] = Step{Step::Wait{uint32_t(starts)}};
    file.macros().save();
    const auto handed = std::chrono::steady_clock::now();
    while (!writer_writing() && milliseconds_since(handed) < 5000) std::this_thread::yield();
    const bool still = writer_writing();
    Macros started;
    state.ResumeTiming();
    const StartCost cost = start_stream(started);
    state.SetIterationTime((cost.start_ms + cost.adopt_ms) / 1e3);
    state.PauseTiming();
    ++starts;
    during += still ? 1 : 0;
    read = step_count(started.list);
    give_back(std::move(started.list));
    flush_saves();
    state.ResumeTiming();
  }
  state.counters["fichier_Mo"] = file.file_megabytes();
  state.counters["pas_lus"] = double(read);
  state.counters["pendant_ecriture"] = double(during) / double(starts);
}
BENCHMARK(BM_StreamStartDuringSave)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// One save as the main thread makes it: its wall and CPU time and the
// pages it touched for the first time, the worst of them kept.
struct WorstSave {
  double cpu_ms = 0;
  double wall_ms = 0;
  int64_t faults = 0;

  // The save's wall time.
  double save(Macros& macros) {
    const ThreadUsage before = ThreadUsage::now();
    const double cpu_before = thread_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    macros.save();
    const double wall = milliseconds_since(start);
    cpu_ms = std::max(cpu_ms, (thread_cpu_seconds() - cpu_before) * 1e3);
    wall_ms = std::max(wall_ms, wall);
    faults = std::max(faults, ThreadUsage::now().since(before).faults);
    return wall;
  }

  void count(benchmark::State& state) const {
    state.counters["pire_cpu_ms"] = cpu_ms;
    state.counters["pire_mur_ms"] = wall_ms;
    state.counters["pire_fautes"] = double(faults);
    state.counters["au_plus_16_ms"] = cpu_ms <= 16 && wall_ms <= 16 ? 1 : 0;
  }
};

// What the writer does after its turns (spares made or freed) has ended
// once it has had this long: a few copies of the 16 MB list of short steps.
constexpr auto kWriterSettles = std::chrono::seconds(2);

// Saves of the 16 MB file of short steps in quick succession, as a user
// makes them: two deletions, a recording kept, then renamed, each a pause
// apart (the argument, in ms) and none flushed, so that most come while
// the writer still folds or writes the one before and holds its list.
// The stream started and the writer settled before the first. The table's
// time is the wall time per save; the worst of them, CPU and wall, at most
// 16 ms (a frame). "listes_neuves": the saves that copied into fresh
// memory; "pendant_ecriture": the share of saves after the first made
// while the writer held the lock; "residente_Mo": what the process holds
// once the writer has settled after the last save.
void BM_SavesInQuickSuccession(benchmark::State& state) {
  SixteenMegabytes file(short_macro);
  Macros& macros = file.macros();
  flush_saves();
  std::this_thread::sleep_for(kWriterSettles);
  ::malloc_trim(0);
  WorstSave worst;
  const uint64_t fresh = fresh_hand_overs();
  int64_t saves = 0;
  int64_t during = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (saves > 0) std::this_thread::sleep_for(std::chrono::milliseconds(state.range(0)));
    ::malloc_trim(0);
    switch (saves % 4) {
      case 0:
      case 1:
        macros.list.erase(macros.list.begin() + std::ptrdiff_t(macros.list.size() / 2));
        break;
      case 2:
        macros.list.push_back(short_macro(1'000'000 + int(saves)));
        break;
      default:
        macros.list.back().name += " (renommée)";
        break;
    }
    if (saves > 0 && writer_writing()) ++during;
    state.ResumeTiming();
    state.SetIterationTime(worst.save(macros) / 1e3);
    ++saves;
  }
  const uint64_t fresh_saves = fresh_hand_overs() - fresh;
  flush_saves();
  std::this_thread::sleep_for(kWriterSettles);
  ::malloc_trim(0);
  worst.count(state);
  state.counters["listes_neuves"] = double(fresh_saves);
  state.counters["pendant_ecriture"] = saves > 1 ? double(during) / double(saves - 1) : 0;
  state.counters["residente_Mo"] = bench::status_figure("VmRSS").value_or(0) / 1e6;
  state.counters["fichier_Mo"] = file.file_megabytes();
}
BENCHMARK(BM_SavesInQuickSuccession)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8)
    ->ArgName("pause_ms")
    ->Arg(100)
    ->Arg(300)
    ->Arg(1000);

// A stream's first save made as soon as its start's list is adopted (a
// recording kept at once, a deletion): the main thread copies into a
// spare made before the list was left, whatever the writer still does
// after it. Each start comes after the last stream's save was written and
// the writer settled, the heap given back to the system. The table's time
// is the save's wall time; "pire_arrivee_ms": the longest wall time from a
// start to its list's adoption, which the spares made first lengthen.
void BM_FirstSaveRightAfterAStart(benchmark::State& state) {
  SixteenMegabytes file(short_macro);
  flush_saves();
  std::this_thread::sleep_for(kWriterSettles);
  WorstSave worst;
  double worst_arrival = 0;
  const uint64_t fresh = fresh_hand_overs();
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    {
      Macros started;
      ::malloc_trim(0);
      const auto asked_at = std::chrono::steady_clock::now();
      started.start();
      const uint64_t asked = started.seq;
      while ((void)started.adopt(), started.seq == asked) std::this_thread::yield();
      worst_arrival = std::max(worst_arrival, milliseconds_since(asked_at));
      started.list[size_t(n) % started.list.size()].steps[0] = Step{Step::Wait{uint32_t(n)}};
      ++n;
      state.ResumeTiming();
      state.SetIterationTime(worst.save(started) / 1e3);
      state.PauseTiming();
      flush_saves();
    }
    std::this_thread::sleep_for(kWriterSettles);
    state.ResumeTiming();
  }
  worst.count(state);
  state.counters["listes_neuves"] = double(fresh_hand_overs() - fresh);
  state.counters["pire_arrivee_ms"] = worst_arrival;
  state.counters["fichier_Mo"] = file.file_megabytes();
}
BENCHMARK(BM_FirstSaveRightAfterAStart)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

namespace {

// The merge a pass makes when another device changed the list since this
// one last synchronised, at sizes and shapes where a search that scans the
// lists for each free name takes seconds to minutes: per side, recordings
// under the same names made apart on each device (each local one takes a
// free number), macros of one name (each further remote one takes a free
// name), and macros both devices last synchronised, half of them changed
// on one side. Arguments: the macros per side, and the shape (0: all of
// these, a quarter each; 1: recordings only; 2: one name only). The table's
// time is one merge's.
Macro waiting(std::string name, uint32_t ms) { return Macro{std::move(name), {Step{Step::Wait{ms}}, Step{Step::Wait{ms + 1}}}}; }

struct MergeCase {
  MacroList local;
  MacroList remote;
  Synced synced;
};

MergeCase merge_case(int64_t per_side, int64_t shape) {
  MergeCase c;
  MacroList last;
  const auto recordings = [&](int64_t n, int64_t from) {
    for (int64_t i = 0; i < n; ++i) {
      const std::string name = "Enregistrement " + std::to_string(from + i + 1);
      c.local.push_back(waiting(name, uint32_t(i)));
      c.remote.push_back(waiting(name, uint32_t(i + 1'000'000)));
    }
  };
  const auto one_name = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      c.local.push_back(waiting("Combo", uint32_t(i)));
      c.remote.push_back(waiting("Combo", uint32_t(i + 2'000'000)));
    }
  };
  const auto synchronised = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      Macro m = waiting("macro " + std::to_string(i), uint32_t(i));
      last.push_back(m);
      Macro changed = waiting(m.name, uint32_t(i + 3'000'000));
      c.local.push_back(i % 4 == 1 ? changed : m);
      c.remote.push_back(i % 4 == 3 ? changed : m);
    }
  };
  if (shape == 1) {
    recordings(per_side, 0);
  } else if (shape == 2) {
    one_name(per_side);
  } else {
    recordings(per_side / 4, 0);
    one_name(per_side / 4);
    synchronised(per_side - 2 * (per_side / 4));
  }
  c.synced = synced_of(last);
  return c;
}

void BM_Merge(benchmark::State& state) {
  const MergeCase c = merge_case(state.range(0), state.range(1));
  size_t merged = 0;
  for (auto _ : state) {
    state.PauseTiming();
    MacroList local = c.local;
    MacroList remote = c.remote;
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    MacroList out = merge(std::move(local), std::move(remote), c.synced);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    merged = out.size();
    state.PauseTiming();
    out = {};
    state.ResumeTiming();
  }
  state.counters["macros_par_cote"] = double(state.range(0));
  state.counters["resultat"] = double(merged);
}
BENCHMARK(BM_Merge)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->Args({10'000, 0})
    ->Args({10'000, 1})
    ->Args({10'000, 2})
    ->Args({4'000, 1})
    ->Args({3'000, 2});

}  // namespace
