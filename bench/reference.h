// A main for Google Benchmark programs that prints, after the run, each
// subject's time as a ratio of its reference measured in the same run (a
// floor such as a plain copy or a bare read of the same files, or a peer), so
// that a slowdown shows whatever the machine:
//
//   int main(int argc, char** argv) {
//     return lumora::bench::RunWithReferences(argc, argv, {{"BM_Listing", "BM_ReadFloor"}});
//   }
//
// Benchmarks are matched by the name they were registered with (what comes
// before the first '/'), or by a run's whole name ("BM_Put/real_time/threads:8")
// to pair single runs; each run's real time per iteration is used, averaged
// over the runs of that name. A pair whose subject or reference did not run
// (filtered out, renamed, or failed) is a miss, never left out: a renamed
// benchmark must not lose its goal silently.
//
// A pair may state a goal: the most its ratio may be. Each pair prints one
// line with the figure, the reference and the goal (or "no goal stated"), and
// the program exits 1 when a stated goal is missed or a pair did not run, so
// that a script can list the misses (bench/run_all.sh). Every program states
// at least one goal: a list of pairs without one fails as well.
#pragma once

#include <string>
#include <vector>

namespace lumora::bench {

struct Reference {
  std::string subject;
  std::string reference;
  double max_ratio = 0;  // the goal; 0 states none
};

int RunWithReferences(int argc, char** argv, const std::vector<Reference>& pairs);

// The same, for a program that has called benchmark::Initialize and set up
// what its benchmarks need itself: runs the benchmarks and judges the pairs.
// Returns the exit status (0 every goal met, 1 otherwise).
int RunAndJudge(const std::vector<Reference>& pairs);

// One goal line: "goal <what>: <figure> <unit> against <reference> <unit>
// (<reference_name>, same run): ratio <r>x, goal <= <max>x: met|MISSED".
// Returns whether it was met. For programs with a main of their own.
bool PrintGoal(const std::string& what, double figure, const std::string& reference_name,
               double reference, const std::string& unit, double max_ratio);
// The same line for a goal on the figure itself rather than on its ratio
// ("... ratio <r>x, goal <= <max_figure> <unit>: met|MISSED"), for a budget
// in time or memory; the same-run reference is printed beside it.
bool PrintLimitGoal(const std::string& what, double figure, const std::string& reference_name,
                    double reference, const std::string& unit, double max_figure);
// The same line for a figure where higher is better (a rate): "... ratio
// <r>x, goal >= <min>x: met|MISSED".
bool PrintAtLeastGoal(const std::string& what, double figure, const std::string& reference_name,
                      double reference, const std::string& unit, double min_ratio);
// "<what>: <figure> <unit> against <reference> ... ratio <r>x; no goal stated".
void PrintNoGoal(const std::string& what, double figure, const std::string& reference_name,
                 double reference, const std::string& unit);

}  // namespace lumora::bench
