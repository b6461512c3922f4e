// SPDX-License-Identifier: Apache-2.0
// The console reporter of the benchmark programs, which also keeps each
// benchmark's time and counters (the median's when repeated) so that a
// program can print its ratios after the table.
#ifndef FCP_BENCH_REPORTER_H
#define FCP_BENCH_REPORTER_H

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class MedianReporter : public benchmark::ConsoleReporter {
 public:
  // What one benchmark measured: its real time per iteration and counters.
  struct Figures {
    double ns = 0;
    std::map<std::string, double> counters;
    // The counter, or 0 when the run has none of that name.
    double counter(const std::string &name) const {
      auto it = counters.find(name);
      return it != counters.end() ? it->second : 0;
    }
  };

  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs) {
      if (run.error_occurred)
        continue;
      bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median)
        continue;
      std::string name = run.run_name.str();
      if (!median && medians_.count(name) != 0)
        continue;
      if (median)
        medians_[name] = true;
      Figures &f = figures_[name];
      f.ns = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kNanosecond) /
             benchmark::GetTimeUnitMultiplier(run.time_unit);
      for (const auto &c : run.counters)
        f.counters[c.first] = c.second.value;
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The figures of the run whose name starts with base (names carry their
  // options), or null when it did not run or failed.
  const Figures *find(const std::string &base) const {
    for (const auto &entry : figures_) {
      if (entry.first == base || entry.first.rfind(base + "/", 0) == 0)
        return &entry.second;
    }
    return nullptr;
  }

 private:
  std::map<std::string, Figures> figures_;
  std::map<std::string, bool> medians_;
};

#endif  // FCP_BENCH_REPORTER_H
