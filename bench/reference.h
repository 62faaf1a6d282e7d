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
// (filtered out) is left out.
#pragma once

#include <string>
#include <vector>

namespace lumora::bench {

struct Reference {
  std::string subject;
  std::string reference;
};

int RunWithReferences(int argc, char** argv, const std::vector<Reference>& pairs);

}  // namespace lumora::bench
