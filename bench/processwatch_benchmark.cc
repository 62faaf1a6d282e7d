// One monitor refresh over the whole process table, against a bare /proc
// listing measured in the same run.
#include <benchmark/benchmark.h>

#include <chrono>

#include "platform/processwatch/monitor.h"
#include "platform/procx/procx.h"
#include "reference.h"

namespace {

using lumora::platform::processwatch::Monitor;

void BM_ProcxList(benchmark::State& state) {
  for (auto _ : state) {
    auto all = lumora::platform::procx::List();
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_ProcxList)->Unit(benchmark::kMillisecond);

void BM_MonitorRefresh(benchmark::State& state) {
  // Built once outside the loop, so construction is not timed and every iteration after the first
  // refreshes a monitor that has already been refreshed.
  Monitor monitor(std::chrono::hours(1), lumora::platform::processwatch::List, nullptr);
  std::size_t processes = 0;
  for (auto _ : state) {
    auto err = monitor.Refresh(lumora::Context::Background());
    benchmark::DoNotOptimize(err);
    // Taken inside the timed loop, so the snapshot's cost counts towards the refresh; the last
    // iteration's size is the one reported.
    processes = monitor.Snapshot().size();
  }
  state.counters["processes"] = static_cast<double>(processes);
}
BENCHMARK(BM_MonitorRefresh)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // These strings must follow the function names registered above, so renaming a benchmark means
  // changing its entry here.
  return lumora::bench::RunWithReferences(argc, argv, {{"BM_MonitorRefresh", "BM_ProcxList", 2.5}});
}
