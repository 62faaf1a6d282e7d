/*
 * Runs the registered benchmarks through a reporter that prints the usual table and meanwhile sums
 * seconds per iteration under each name, then looks up both names of a pair in those sums and
 * divides them. The reporter lives inside one RunAndJudge call, so no times carry over to another.
 * RunWithReferences puts the library's set-up and shutdown around that call. The Print functions
 * stand apart: they judge or just print figures the caller has measured.
 */
#include "reference.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <iostream>
#include <map>
#include <utility>

namespace lumora::bench {
namespace {

// The console reporter that also keeps each benchmark's real time per
// iteration.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      // Aggregates such as the mean would count again the runs they are made from, and zero
      // iterations would divide by zero below.
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const std::string full = run.benchmark_name();
      const double t = run.real_accumulated_time / static_cast<double>(run.iterations);
      // "BM_Put/threads:8" is added under "BM_Put" and under its whole name. Without a '/', find
      // gives npos and both strings are equal, so the break keeps the run from being counted
      // twice.
      for (const std::string& name : {full.substr(0, full.find('/')), full}) {
        auto& [sum, n] = times_[name];
        sum += t;
        ++n;
        if (name == full) break;
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  // Seconds per iteration, or a negative number when it did not run.
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    // An entry is made together with its first count, so the divisor is at least 1. The mean is
    // unweighted: runs of 2 ms and 4 ms give 3 ms whatever their iteration counts.
    return it == times_.end() ? -1 : it->second.first / it->second.second;
  }

 private:
  std::map<std::string, std::pair<double, int>> times_;
};

std::string Text(double seconds) {
  char buf[64];
  // 0.0025 s becomes "2.500 ms", 0.00025 s "250.000 us".
  if (seconds >= 1e-3) {
    std::snprintf(buf, sizeof buf, "%.3f ms", seconds * 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%.3f us", seconds * 1e6);
  }
  return buf;
}

}  // namespace

bool PrintGoal(const std::string& what, double figure, const std::string& reference_name,
               double reference, const std::string& unit, double max_ratio) {
  const double ratio = reference > 0 ? figure / reference : 0;
  // A reference of zero or less leaves the ratio at 0, which would pass a positive ceiling, hence
  // the first test. The limit itself passes: 6 against 4 meets 1.5.
  const bool met = reference > 0 && ratio <= max_ratio;
  std::printf("goal %s: %.3f %s against %.3f %s (%s, same run): ratio %.2fx, goal <= %.2fx: %s\n",
              what.c_str(), figure, unit.c_str(), reference, unit.c_str(), reference_name.c_str(),
              ratio, max_ratio, met ? "met" : "MISSED");
  return met;
}

bool PrintLimitGoal(const std::string& what, double figure, const std::string& reference_name,
                    double reference, const std::string& unit, double max_figure) {
  // Only the figure decides; a zero reference prints 0.00x and causes no miss.
  const bool met = figure <= max_figure;
  std::printf("goal %s: %.3f %s against %.3f %s (%s, same run): ratio %.2fx, goal <= %.3f %s: %s\n",
              what.c_str(), figure, unit.c_str(), reference, unit.c_str(), reference_name.c_str(),
              reference > 0 ? figure / reference : 0, max_figure, unit.c_str(),
              met ? "met" : "MISSED");
  return met;
}

bool PrintAtLeastGoal(const std::string& what, double figure, const std::string& reference_name,
                      double reference, const std::string& unit, double min_ratio) {
  const double ratio = reference > 0 ? figure / reference : 0;
  const bool met = reference > 0 && ratio >= min_ratio;
  std::printf("goal %s: %.3f %s against %.3f %s (%s, same run): ratio %.2fx, goal >= %.2fx: %s\n",
              what.c_str(), figure, unit.c_str(), reference, unit.c_str(), reference_name.c_str(),
              ratio, min_ratio, met ? "met" : "MISSED");
  return met;
}

void PrintNoGoal(const std::string& what, double figure, const std::string& reference_name,
                 double reference, const std::string& unit) {
  std::printf("%s: %.3f %s against %.3f %s (%s, same run): ratio %.2fx; no goal stated\n",
              what.c_str(), figure, unit.c_str(), reference, unit.c_str(), reference_name.c_str(),
              reference > 0 ? figure / reference : 0);
}

int RunWithReferences(int argc, char** argv, const std::vector<Reference>& pairs) {
  benchmark::Initialize(&argc, argv);
  // Initialize has taken the flags it knows out of argv, so an argument still left after the
  // program name stops the program before a benchmark runs.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const int rc = RunAndJudge(pairs);
  benchmark::Shutdown();
  return rc;
}

int RunAndJudge(const std::vector<Reference>& pairs) {
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The console reporter may end its table with a colour reset but no line
  // break (it colours whenever TERM names a colour terminal, a file being
  // written included): the figures start on a line of their own, so that
  // "^goal " finds them.
  std::cout.flush();
  std::printf("\n");
  bool all_met = true;
  bool any_goal = false;
  for (const Reference& p : pairs) {
    const double subject = reporter.Time(p.subject);
    const double reference = reporter.Time(p.reference);
    // Set before the check below, so that a goal whose pair did not run still counts as stated.
    any_goal = any_goal || p.max_ratio > 0;
    // Time gives -1 for a name without runs. The loop goes on after a miss so that the later pairs
    // are printed too.
    if (subject <= 0 || reference <= 0) {
      std::printf("goal %s: against %s (same run): %s did not run: MISSED\n", p.subject.c_str(),
                  p.reference.c_str(), subject <= 0 ? p.subject.c_str() : p.reference.c_str());
      all_met = false;
      continue;
    }
    if (p.max_ratio > 0) {
      std::printf("goal %s: %s against %s %s (same run): ratio %.2fx, goal <= %.2fx: %s\n",
                  p.subject.c_str(), Text(subject).c_str(), p.reference.c_str(),
                  Text(reference).c_str(), subject / reference, p.max_ratio,
                  subject / reference <= p.max_ratio ? "met" : "MISSED");
      all_met = all_met && subject / reference <= p.max_ratio;
    } else {
      std::printf("%s %s against %s %s (same run): ratio %.2fx; no goal stated\n",
                  p.subject.c_str(), Text(subject).c_str(), p.reference.c_str(),
                  Text(reference).c_str(), subject / reference);
    }
  }
  // An empty list skips this check and returns 0.
  if (!pairs.empty() && !any_goal) {
    std::printf("goal: this program states no goal against a same-run reference: MISSED\n");
    all_met = false;
  }
  return all_met ? 0 : 1;
}

}  // namespace lumora::bench
