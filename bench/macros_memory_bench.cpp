// The memory and time a user's macro document of many deep entries costs
// this client: 41,322 entries nested 120 deep that this version cannot read
// (10 MB, within what the file and a push may hold), taken through a
// synchronisation pass (adopted and written to macros.json), then a macro
// added and saved and a pass that pushes it with every kept entry. The
// test account server runs as its own program, so the process's peak is the
// client's alone. At most 800 MB at peak. And the read of a macros.json
// whose synchronisation bookkeeping fills it (see BM_ReadFileFullOfBookkeeping).
//
// "pic_Mo": the process's peak resident memory (VmHWM) during the step,
// the peak reset (/proc/self/clear_refs) before it; "avant_Mo": the resident
// memory it started from. The table's time is the step's wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "macros/macros.h"
#include "macros/model.h"
#include "macros/sync.h"
#include "macros/texts.h"
#include "server/requests.h"
#include "server/session.h"
#include "store/identity.h"
#include "core/atomic_file.h"
#include "support/account_program.h"
#include "support/temp_home.h"

namespace {

using namespace varnel;
using namespace varnel::overlay::macros;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kEntries = 41'322;
constexpr size_t kNesting = 120;

// The test server stores and sends back a 10 MB document of five million
// values slowly; the client's own time is what the table shows.
server::SessionOptions patient() { return {.http = server::HttpOptions{std::chrono::milliseconds(120'000)}}; }

// A status line of /proc/self/status, in MB.
double status_megabytes(const std::string& name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(name + ":")) return std::stod(line.substr(name.size() + 1)) / 1024.0;  // kB
  }
  return 0;
}

// Makes the peak resident memory the present one.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }


// The document's list: each entry [[[…[0]…]]], as a newer client might
// keep a structure this version has no kind for, after one macro.
std::string deep_entries() {
  std::string entry = std::string(kNesting, '[') + "0" + std::string(kNesting, ']');
  // With one macro it reads: a document without any is not adopted.
  std::string list = R"([{"name":"lisible","steps":[{"Wait":{"ms":5}}]})";
  for (size_t i = 0; i < kEntries; ++i) {
    list += ',';
    list += entry;
  }
  list += "]";
  return list;
}

// alice signed in on this device, her document on the server the deep
// entries, the device's file empty.
class DeepDocument {
 public:
  explicit DeepDocument(benchmark::State& state) {
    ::setenv("no_proxy", "*", 1);
    ::setenv("NO_PROXY", "*", 1);
    server_.emplace(home_.path());
    if (server_->base().empty()) {
      state.SkipWithError("serveur de comptes de test absent (cible varnel_test_account_server)");
      return;
    }
    auto account = server::login(server_->base(), "alice", "motdepasse");
    if (!account) {
      state.SkipWithError(account.error().one_line().c_str());
      return;
    }
    auto session = server::Session::open(patient());
    if (!session) {
      state.SkipWithError(session.error().one_line().c_str());
      return;
    }
    const std::string body = R"({"base_ms":0,"macros":)" + deep_entries() + "}";
    auto put = (*session)->put_versioned_text<Remote>(texts::kMacrosPath, body);
    if (!put || put->kind != server::Put<Remote>::Kind::kStored) {
      state.SkipWithError("le document n'a pas été déposé sur le serveur");
      return;
    }
    ready_ = true;
  }

  bool ready() const { return ready_; }

 private:
  test_support::TempHome home_{"varnel-macros-memory"};
  std::optional<test_support::AccountProgram> server_;
  bool ready_ = false;
};

// Runs `step` once as the benchmark's one iteration, with its peak.
template <class Step>
void measure(benchmark::State& state, Step step) {
  double before = 0;
  for (auto _ : state) {
    before = status_megabytes("VmRSS");
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    if (!step()) {
      state.SkipWithError("l'étape a échoué");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["pic_Mo"] = status_megabytes("VmHWM");
  state.counters["avant_Mo"] = before;
}

// The first pass of a device: the document adopted, its entries kept in
// the file.
void BM_PassOfDeepEntries(benchmark::State& state) {
  DeepDocument document(state);
  if (!document.ready()) return;
  measure(state, [] {
    auto pass = sync_pass(patient());
    if (!pass) fmt::print(stderr, "{}\n", pass.error().one_line());
    return pass.has_value() && read_saved().unread.size() == kEntries;
  });
}
BENCHMARK(BM_PassOfDeepEntries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// After that pass, a macro added and saved (the writer thread reads, checks
// and writes the file), and the pass that pushes it with every entry.
void BM_AddAndPassOfDeepEntries(benchmark::State& state) {
  DeepDocument document(state);
  if (!document.ready()) return;
  if (!sync_pass(patient())) {
    state.SkipWithError("la première passe a échoué");
    return;
  }
  measure(state, [] {
    Macros overlay;
    overlay.start();
    const uint64_t asked = overlay.seq;
    while (overlay.seq == asked) {
      (void)overlay.adopt();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    overlay.list.push_back(Macro{"ajoutée", {Step{Step::Wait{100}}}});
    overlay.save();
    flush_saves();
    auto pass = sync_pass(patient());
    const Saved saved = read_saved();
    return pass.has_value() && !saved.sync.dirty && saved.unread.size() == kEntries && saved.macros.size() == 2;
  });
}
BENCHMARK(BM_AddAndPassOfDeepEntries)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

namespace {

// macros.json of 1,000 macros whose synchronisation bookkeeping fills the
// rest of what a file of the data directory may hold (16 MiB): every entry
// a valid one, far past the one entry per macro a pass writes. Argument: 0
// without bookkeeping (the same file otherwise), 1 the names filling it, 2
// the prints. One read of the file as a synchronisation pass or a save
// reads it; the peak is the process's, reset before. "hausse_Mo": the
// peak above the memory before the read; the file with its bookkeeping must
// cost at most 100 MB more than the same file without.
std::string filled_file(int64_t filling) {
  MacroList list;
  for (int i = 0; i < 1000; ++i) list.push_back(Macro{"macro " + std::to_string(i), {Step{Step::Wait{uint32_t(i)}}}});
  Saved saved{list, {"http://serveur#alice", 1, false, 0}, {}};
  std::string text = *format_saved(saved);
  if (filling == 0) return text;
  text.pop_back();  // the file's closing brace
  text.pop_back();  // the sync member's
  text += filling == 1 ? R"(,"name_hashes":[)" : R"(,"macro_prints":[)";
  // Distinct large values, as hashes are.
  uint64_t value = 10'000'000'000'000'000'000ULL;
  bool first = true;
  while (text.size() + 24 < core::kMaxStoreFile) {
    if (!first) text += ',';
    first = false;
    text += std::to_string(value++);
  }
  if (filling == 2 && text.back() != '[') {
    // Pairs: an even count.
    size_t count = std::count(text.begin() + static_cast<std::ptrdiff_t>(text.rfind('[')), text.end(), ',') + 1;
    if (count % 2 == 1) text.erase(text.rfind(','));
  }
  text += "]}}";
  return text;
}

void BM_ReadFileFullOfBookkeeping(benchmark::State& state) {
  test_support::TempHome home{"varnel-macros-bookkeeping"};
  const std::string text = filled_file(state.range(0));
  std::ofstream(*identity::data_dir() / "macros.json", std::ios::binary) << text;
  double before = 0;
  size_t kept = 0;
  size_t macros = 0;
  for (auto _ : state) {
    before = status_megabytes("VmRSS");
    reset_peak();
    const auto start = std::chrono::steady_clock::now();
    const Saved saved = read_saved();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    macros = saved.macros.size();
    kept = saved.sync.prints ? saved.sync.prints->size() : saved.sync.names ? saved.sync.names->size() : 0;
  }
  const double peak = status_megabytes("VmHWM");
  state.counters["fichier_Mo"] = double(text.size()) / 1e6;
  state.counters["pic_Mo"] = peak;
  state.counters["avant_Mo"] = before;
  state.counters["hausse_Mo"] = peak - before;
  state.counters["macros"] = double(macros);
  state.counters["entrees_gardees"] = double(kept);
}
BENCHMARK(BM_ReadFileFullOfBookkeeping)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Arg(0)->Arg(1)->Arg(2);

}  // namespace
