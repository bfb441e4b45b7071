// Keeps each benchmark's time per iteration while printing as usual, so that
// a program can print its figures as ratios to a baseline of the same run.
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (run.run_type == Run::RT_Iteration && !run.error_occurred) {
        ns_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The time per iteration of a benchmark that ran, in its own unit.
  std::optional<double> Time(const std::string& name) const {
    const auto found = ns_.find(name);
    if (found == ns_.end()) return std::nullopt;
    return found->second;
  }

  // Prints "what / base = ratio  note" when both ran.
  void Ratio(const std::string& what, const std::string& base, const char* note) const {
    const auto a = ns_.find(what);
    const auto b = ns_.find(base);
    if (a == ns_.end() || b == ns_.end()) return;
    std::printf("%-20s / %-12s = %.2f  %s\n", what.c_str(), base.c_str(), a->second / b->second,
                note);
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace tarnwick::bench
