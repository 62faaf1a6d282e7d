// Log calls per second through a named logger at INFO: a filtered DEBUG call
// (built and kept in the ring, never written) and a written INFO call to a
// writer that discards, on 1 and 8 threads. Items per second is calls per
// second over all threads.
//
// Baseline: BM_BaselineOneLockRing builds the same record and keeps it in a
// 1000-slot ring behind one mutex, the plain way of keeping recent records;
// compare BM_FilteredDebug with it at the same thread count.
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/logging/logging.h"
#include "reference.h"

namespace {

using lumora::logging::Level;
using lumora::logging::Log;
using lumora::logging::Logger;

class NullWriter final : public lumora::logging::Writer {
 public:
  lumora::Error Flush() override { return nullptr; }
  Level level() const override { return Level::kDebug; }
  void SetLevel(Level) override {}
  std::string String() const override { return "null"; }
  void Write(const Log&) override {}
};

const Logger& BenchLogger() {
  static const Logger log = [] {
    Logger l = lumora::logging::Named("bench.logging");
    l.SetLevel(Level::kInfo);
    l.SetOutput(std::make_shared<NullWriter>());
    return l;
  }();
  return log;
}

void BM_FilteredDebug(benchmark::State& state) {
  const Logger& log = BenchLogger();
  for (auto _ : state) log.Debug("a filtered debug message");
  state.SetItemsProcessed(state.iterations());
}

void BM_FilteredDebugKeyValue(benchmark::State& state) {
  const Logger& log = BenchLogger();
  std::int64_t i = 0;
  for (auto _ : state) log.Debugw("a filtered debug message", "step", "copy", "n", ++i);
  state.SetItemsProcessed(state.iterations());
}

void BM_WrittenInfo(benchmark::State& state) {
  const Logger& log = BenchLogger();
  for (auto _ : state) log.Info("a written info message");
  state.SetItemsProcessed(state.iterations());
}

void BM_WrittenInfoKeyValue(benchmark::State& state) {
  const Logger& log = BenchLogger();
  std::int64_t i = 0;
  for (auto _ : state) log.Infow("a written info message", "step", "copy", "n", ++i);
  state.SetItemsProcessed(state.iterations());
}

void BM_BaselineOneLockRing(benchmark::State& state) {
  static std::mutex mu;
  static std::vector<std::shared_ptr<const Log>> ring(lumora::logging::kRingSize);
  static std::size_t next = 0;
  for (auto _ : state) {
    auto rec = std::make_shared<Log>();
    rec->level = Level::kDebug;
    rec->time = std::chrono::system_clock::now();
    rec->message = "a filtered debug message";
    rec->name = "bench.logging";
    std::shared_ptr<const Log> old;
    {
      std::lock_guard lock(mu);
      old = std::exchange(ring[next], std::move(rec));
      next = (next + 1) % ring.size();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_BaselineOneLockRing)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FilteredDebug)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_FilteredDebugKeyValue)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WrittenInfo)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_WrittenInfoKeyValue)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv,
      {{"BM_FilteredDebug/real_time/threads:1", "BM_BaselineOneLockRing/real_time/threads:1", 3},
       {"BM_FilteredDebugKeyValue/real_time/threads:1",
        "BM_BaselineOneLockRing/real_time/threads:1", 5},
       {"BM_WrittenInfo/real_time/threads:1", "BM_BaselineOneLockRing/real_time/threads:1", 7},
       {"BM_WrittenInfoKeyValue/real_time/threads:1", "BM_BaselineOneLockRing/real_time/threads:1",
        11},
       {"BM_FilteredDebug/real_time/threads:8", "BM_BaselineOneLockRing/real_time/threads:8", 1},
       {"BM_FilteredDebugKeyValue/real_time/threads:8",
        "BM_BaselineOneLockRing/real_time/threads:8", 1.5},
       {"BM_WrittenInfo/real_time/threads:8", "BM_BaselineOneLockRing/real_time/threads:8", 1.5},
       {"BM_WrittenInfoKeyValue/real_time/threads:8", "BM_BaselineOneLockRing/real_time/threads:8",
        2}});
}
