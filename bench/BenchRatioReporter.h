#pragma once
// Console reporter that also keeps each benchmark's throughput (the median
// when repeated), for the ratio lines the micro benchmarks print.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> Speed;
  std::map<std::string, bool> HaveMedian;
  void ReportRuns(const std::vector<Run>& Runs) override {
    for (const Run& r : Runs) {
      const std::string name = r.run_name.function_name;
      auto it = r.counters.find("bytes_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate) {
        if (r.aggregate_name != "median") continue;
        Speed[name] = it->second;
        HaveMedian[name] = true;
      } else if (!HaveMedian[name]) {
        Speed[name] = it->second;
      }
    }
    ConsoleReporter::ReportRuns(Runs);
  }
};
