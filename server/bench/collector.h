// A console reporter that also keeps, per benchmark, the mean wall time and CPU time of one
// iteration in milliseconds, so a benchmark's main() can print its figures beside their
// references as ratios from the same run. Names are kept without the "/process_time" and
// "/real_time" suffixes that MeasureProcessCPUTime and UseRealTime add.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace halvo::bench {

class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
      std::string name = r.benchmark_name();
      for (const std::string suffix : {"/real_time", "/process_time"}) {
        if (name.ends_with(suffix)) name.resize(name.size() - suffix.size());
      }
      const auto n = static_cast<double>(r.iterations);
      ms[name] = r.real_accumulated_time * 1e3 / n;
      cpu[name] = r.cpu_accumulated_time * 1e3 / n;
    }
  }
  std::map<std::string, double> ms;   // wall time per iteration
  std::map<std::string, double> cpu;  // CPU time per iteration (of every thread with
                                      // MeasureProcessCPUTime)
};

}  // namespace halvo::bench
