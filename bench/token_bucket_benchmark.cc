// The shared token bucket on the real clock: how closely it holds a limit
// when 1, 4 and 16 connections draw from it at once (achieved rate as a ratio
// of the limit, after the start-up burst), and what one wait costs when no
// waiting is needed (unlimited, and limited with tokens to spare) against a
// bare mutex lock and unlock measured in the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "composer/download_strategy/token_bucket.h"
#include "core/context/context.h"
#include "reference.h"

namespace {

using lumora::Context;
using lumora::composer::download_strategy::TokenBucket;

constexpr double kLimit = 10485760;       // 10 MiB/s, the default download limit
constexpr std::int64_t kBurst = 1048576;  // a tenth of a second of it
constexpr std::int64_t kPiece = 16384;    // one socket read

void BM_HoldsTheLimit(benchmark::State& state) {
  const int conns = static_cast<int>(state.range(0));
  const auto span = std::chrono::seconds(3);
  for (auto _ : state) {
    TokenBucket bucket(kLimit, kBurst);
    (void)bucket.WaitN(Context::Background(), kBurst);  // spend the start-up burst
    std::atomic<std::int64_t> bytes{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + span;
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
      threads.emplace_back([&] {
        while (std::chrono::steady_clock::now() < end) {
          (void)bucket.WaitN(Context::Background(), kPiece);
          if (std::chrono::steady_clock::now() <= end) bytes += kPiece;
        }
      });
    }
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(span).count();
    state.counters["limit_ratio"] = static_cast<double>(bytes.load()) / (kLimit * secs);
    state.counters["MiB_per_s"] = static_cast<double>(bytes.load()) / secs / 1048576;
  }
}
BENCHMARK(BM_HoldsTheLimit)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_WaitUnlimited(benchmark::State& state) {
  TokenBucket bucket(TokenBucket::kUnlimited, kBurst);
  for (auto _ : state) benchmark::DoNotOptimize(bucket.WaitN(Context::Background(), kPiece));
}
BENCHMARK(BM_WaitUnlimited);

void BM_WaitWithTokensToSpare(benchmark::State& state) {
  TokenBucket bucket(1e15, kBurst);
  for (auto _ : state) benchmark::DoNotOptimize(bucket.WaitN(Context::Background(), kPiece));
}
BENCHMARK(BM_WaitWithTokensToSpare);

void BM_BaselineMutex(benchmark::State& state) {
  std::mutex mu;
  std::int64_t n = 0;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::DoNotOptimize(++n);
  }
}
BENCHMARK(BM_BaselineMutex);

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_WaitUnlimited", "BM_BaselineMutex", 4},
                                           {"BM_WaitWithTokensToSpare", "BM_BaselineMutex", 15}});
}
