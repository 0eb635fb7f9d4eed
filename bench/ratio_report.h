// The console report of a benchmark program that compares one of its
// benchmarks with another: after the usual table it prints, for every run
// of the measured family, how many times the time per item of its
// reference family it took. A measured run is compared with the reference
// run of the same arguments, or with the reference family's only run when
// that one takes none; with --benchmark_repetitions the medians are
// compared. Items are what the benchmark counts with SetItemsProcessed, on
// the time the table shows (real or CPU).
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace varnel::bench {

class RatioReport : public benchmark::ConsoleReporter {
 public:
  // `measured` and `reference` are benchmark names as registered ("BM_Push").
  RatioReport(std::string measured, std::string reference)
      : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None),
        measured_(std::move(measured)),
        reference_(std::move(reference)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate;
      if (median && run.aggregate_name != "median") continue;
      auto rate = run.counters.find("items_per_second");
      if (rate == run.counters.end() || rate->second.value <= 0) continue;
      const Key key{run.run_name.function_name, run.run_name.args};
      if (!seen_.contains(key)) order_.push_back(key);
      Seen& seen = seen_[key];
      // A median, once there is one, stands for its repetitions.
      if (median || !seen.median) seen = {1e9 / rate->second.value, median};
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    bool header = false;
    for (const Key& key : order_) {
      const Seen& seen = seen_[key];
      const auto& [family, args] = key;
      if (family != measured_) continue;
      auto reference = seen_.find({reference_, args});
      if (reference == seen_.end()) reference = seen_.find({reference_, ""});
      if (reference == seen_.end()) continue;
      if (!header) {
        std::printf("\n%s / %s, temps par élément :\n", measured_.c_str(), reference_.c_str());
        header = true;
      }
      std::printf("  %-28s %8.1f ns / %8.1f ns = %.2f\n", args.empty() ? "-" : args.c_str(), seen.ns,
                  reference->second.ns, seen.ns / reference->second.ns);
    }
    std::fflush(stdout);
  }

 private:
  struct Seen {
    double ns = 0;  // per item
    bool median = false;
  };

  using Key = std::pair<std::string, std::string>;  // (family, arguments)

  std::string measured_;
  std::string reference_;
  std::map<Key, Seen> seen_;
  std::vector<Key> order_;  // as the runs came
};

// The body of main: runs the benchmarks the command line selects and
// reports them with a RatioReport of `measured` against `reference`.
inline int run_with_ratio(int argc, char** argv, const char* measured, const char* reference) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReport report(measured, reference);
  benchmark::RunSpecifiedBenchmarks(&report);
  benchmark::Shutdown();
  return 0;
}

}  // namespace varnel::bench
