// SafeMap read scaling: Get throughput on 1, 2, 4 and 8 threads, for reads only
// (integer and text keys) and for a 95/5 read/write mix, against a map behind
// std::shared_mutex as the baseline measured in the same run. At the end, prints each case's
// throughput on N threads as a ratio to its own 1-thread figure, and SafeMap against the baseline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/safemap/safemap.h"
#include "reference.h"

namespace {

constexpr std::int64_t kKeys = 1024;

// The same map behind the standard library's read-write lock.
class SharedMutexMap {
 public:
  std::pair<std::int64_t, bool> Get(std::int64_t key) const {
    std::shared_lock<std::shared_mutex> lock(mu_);
    auto it = data_.find(key);
    if (it == data_.end()) return {0, false};
    return {it->second, true};
  }
  void Set(std::int64_t key, std::int64_t value) {
    std::unique_lock<std::shared_mutex> lock(mu_);
    data_.insert_or_assign(key, value);
  }

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::int64_t, std::int64_t> data_;
};

template <class M>
M& Filled() {
  static M map;
  static const bool filled = [] {
    for (std::int64_t k = 0; k < kKeys; ++k) map.Set(k, k);
    return true;
  }();
  (void)filled;
  return map;
}

// Every thread walks the keys from its own starting point; one in every
// `write_every` operations is a Set (0: reads only).
template <class M>
void RunGets(benchmark::State& state, int write_every) {
  M& m = Filled<M>();
  std::int64_t key = (state.thread_index() * 7919) % kKeys;
  std::int64_t found = 0;
  int op = 0;
  for (auto _ : state) {
    if (write_every != 0 && ++op == write_every) {
      op = 0;
      m.Set(key, key);
    } else {
      found += m.Get(key).second;
    }
    key = (key + 1) % kKeys;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

// Text keys as the tables use them (identifiers, file names): a longer hold of
// the shared lock per Get.
void BM_SafeMapGetText(benchmark::State& state) {
  static lumora::core::safemap::SafeMap<std::string, std::int64_t> map;
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k;
    for (std::int64_t i = 0; i < kKeys; ++i) {
      k.push_back("depot/chunks/" + std::to_string(i * 2654435761ULL % 1000000007ULL) + ".bin");
      map.Set(k.back(), i);
    }
    return k;
  }();
  std::size_t i = (state.thread_index() * 7919) % kKeys;
  std::int64_t found = 0;
  for (auto _ : state) {
    found += map.Get(keys[i]).second;
    i = (i + 1) % kKeys;
  }
  benchmark::DoNotOptimize(found);
  state.SetItemsProcessed(state.iterations());
}

void BM_SafeMapGet(benchmark::State& state) {
  RunGets<lumora::core::safemap::SafeMap<std::int64_t, std::int64_t>>(state, 0);
}
void BM_SharedMutexGet(benchmark::State& state) { RunGets<SharedMutexMap>(state, 0); }
void BM_SafeMapMixed95(benchmark::State& state) {
  RunGets<lumora::core::safemap::SafeMap<std::int64_t, std::int64_t>>(state, 20);
}
void BM_SharedMutexMixed95(benchmark::State& state) { RunGets<SharedMutexMap>(state, 20); }

BENCHMARK(BM_SafeMapGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SharedMutexGet)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SafeMapGetText)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SafeMapMixed95)->ThreadRange(1, 8)->UseRealTime();
BENCHMARK(BM_SharedMutexMixed95)->ThreadRange(1, 8)->UseRealTime();

// Collects the total operations per second of every run, keyed by case and
// thread count, for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      // With --benchmark_repetitions the median stands for the case; otherwise
      // the single run does.
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto it = run.counters.find("items_per_second");
      if (it == run.counters.end()) continue;
      const std::string name = run.run_name.function_name;
      const int threads = static_cast<int>(run.threads);
      if (median || medians_.count({name, threads}) == 0) rates_[name][threads] = it->second.value;
      if (median) medians_.insert({name, threads});
    }
  }

  void PrintSummary() {
    std::printf("\nScaling (total ops/s on N threads / on 1 thread):\n");
    for (const auto& [name, by_threads] : rates_) {
      auto one = by_threads.find(1);
      if (one == by_threads.end() || one->second <= 0) continue;
      std::printf("  %-24s", name.c_str());
      for (const auto& [threads, rate] : by_threads) {
        std::printf("  %dT %5.2fx", threads, rate / one->second);
      }
      std::printf("\n");
    }
    std::printf("SafeMap against std::shared_mutex (same threads):\n");
    const std::pair<const char*, const char*> pairs[] = {
        {"BM_SafeMapGet", "BM_SharedMutexGet"}, {"BM_SafeMapMixed95", "BM_SharedMutexMixed95"}};
    for (const auto& [ours, base] : pairs) {
      auto o = rates_.find(ours);
      auto b = rates_.find(base);
      if (o == rates_.end() || b == rates_.end()) continue;
      std::printf("  %-24s", ours);
      for (const auto& [threads, rate] : o->second) {
        auto bt = b->second.find(threads);
        if (bt == b->second.end() || bt->second <= 0) continue;
        std::printf("  %dT %5.2fx", threads, rate / bt->second);
      }
      std::printf("\n");
    }
    for (const auto& [ours, base] : pairs) {
      auto o = rates_.find(ours);
      auto b = rates_.find(base);
      if (o == rates_.end() || b == rates_.end()) continue;
      for (const auto& [threads, rate] : o->second) {
        auto bt = b->second.find(threads);
        if (bt == b->second.end() || bt->second <= 0) continue;
        const std::string what =
            std::string(ours) + " " + std::to_string(threads) + "T (higher is faster)";
        if (std::string_view(ours) == "BM_SafeMapGet") {
          // The goal: reads never fall below this share of a plain
          // shared_mutex map's, at any thread count.
          met_ = lumora::bench::PrintAtLeastGoal(what, rate / 1e6, base, bt->second / 1e6, "Mops/s",
                                                 0.4) &&
                 met_;
          ++judged_;
        } else {
          lumora::bench::PrintNoGoal(what, rate / 1e6, base, bt->second / 1e6, "Mops/s");
        }
      }
    }
    if (judged_ == 0) std::printf("goal BM_SafeMapGet: did not run: MISSED\n");
  }
  bool met() const { return met_ && judged_ > 0; }

 private:
  std::map<std::string, std::map<int, double>> rates_;
  std::set<std::pair<std::string, int>> medians_;
  bool met_ = true;
  int judged_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary();
  benchmark::Shutdown();
  return reporter.met() ? 0 : 1;
}
