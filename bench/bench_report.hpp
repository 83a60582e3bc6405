// Shared by the benchmark programs: a console reporter that also keeps every
// run, so that a program can print its figures against the baseline it
// measured in the same run, and the summary rows that scripts/bench gathers
// into one table.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

namespace quelvane::bench {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  // Colours only on a terminal: scripts/bench reads the output from a pipe.
  CollectingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) runs_.push_back(r);
    }
  }

  enum class Clock { kReal, kCpu };  // wall-clock time, or the benchmark thread's CPU time
  enum class Pick { kMedian, kBest };  // of the repetitions; kBest: the least disturbed one

  // Seconds per iteration of one benchmark (its function name and, when
  // given, its arguments) over its repetitions; 0 when it did not run.
  double secondsPerIteration(std::string_view function, std::string_view args = {}, Clock clock = Clock::kCpu,
                             Pick pick = Pick::kMedian) const {
    std::vector<double> values;
    for (const Run& r : runs_) {
      if (r.run_name.function_name != function || (!args.empty() && r.run_name.args != args)) continue;
      const double total = clock == Clock::kCpu ? r.cpu_accumulated_time : r.real_accumulated_time;
      values.push_back(total / static_cast<double>(r.iterations));
    }
    if (pick == Pick::kBest && !values.empty()) return *std::min_element(values.begin(), values.end());
    return median(values);
  }

  // Median over the repetitions of a user counter (rates already divided by
  // the time).
  double counter(std::string_view function, const std::string& name) const {
    std::vector<double> values;
    for (const Run& r : runs_) {
      if (r.run_name.function_name != function) continue;
      if (const auto it = r.counters.find(name); it != r.counters.end()) values.push_back(it->second.value);
    }
    return median(values);
  }

 private:
  static double median(std::vector<double> values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
  }

  std::vector<Run> runs_;
};

// One row of the summary table: what was measured, its figure, the baseline
// measured in the same run, their ratio and the goal (with "met"/"not met"
// when there is one). Fields are separated by tabs; scripts/bench collects
// the lines that start with "summary".
inline void printSummary(std::string_view what, std::string_view figure, std::string_view baseline,
                         std::string_view ratio, std::string_view goal) {
  std::printf("summary\t%.*s\t%.*s\t%.*s\t%.*s\t%.*s\n", static_cast<int>(what.size()), what.data(),
              static_cast<int>(figure.size()), figure.data(), static_cast<int>(baseline.size()),
              baseline.data(), static_cast<int>(ratio.size()), ratio.data(), static_cast<int>(goal.size()),
              goal.data());
  std::fflush(stdout);
}

// printf into a std::string.
template <typename... Args>
std::string format(const char* fmt, Args... args) {
  char buf[256];
  std::snprintf(buf, sizeof buf, fmt, args...);
  return buf;
}

// Resident memory of this process in bytes: now ("VmRSS") or its peak
// since the last resetPeak() ("VmHWM").
inline long long residentBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::stoll(line.substr(line.find(':') + 1)) * 1024;
  }
  return -1;
}
inline bool resetPeak() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5"); }

// Runs the registered benchmarks with `reporter`; false when the command
// line was not understood.
inline bool runBenchmarks(int argc, char** argv, CollectingReporter& reporter) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return false;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return true;
}

}  // namespace quelvane::bench
