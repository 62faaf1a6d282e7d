// Save-directory scan throughput: `Scan` of 200 files of 1 MiB (the scan that
// precedes every launch of a game with cloud saves) against the raw SHA-256 of
// the same bytes held in memory, measured in the same run. Both report bytes
// per second (MB/s); at the end the scan's rate is printed as a ratio to the
// raw hash's, which is the part of the cost that walking, looking up and
// reading the files adds.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "pcsave/pcsave/scan.h"
#include "reference.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 200;
constexpr std::size_t kFileSize = 1 << 20;

// The fixture tree, made once: <tmp>/game/saves/slot-NNN.sav.
struct Fixture {
  Fixture() {
    root = fs::temp_directory_path() / ("pcsave-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "game" / "saves");
    content.resize(kFileSize);
    for (int f = 0; f < kFiles; ++f) {
      for (std::size_t i = 0; i < kFileSize; ++i) {
        content[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(f) * 7) & 0xFF);
      }
      char name[32];
      std::snprintf(name, sizeof name, "slot-%03d.sav", f);
      std::ofstream(root / "game" / "saves" / name, std::ios::binary) << content;
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  std::string content;  // the last file's bytes; every file has the same size
};

Fixture& Tree() {
  static Fixture fixture;
  return fixture;
}

void BM_Scan(benchmark::State& state) {
  Fixture& fx = Tree();
  lumora::pcsave::Cfg cfg;
  cfg.SubDir = "saves";
  cfg.Pattern = "*.sav";
  const std::string install = (fx.root / "game").string();
  for (auto _ : state) {
    auto manifest = lumora::pcsave::Scan(lumora::Context::Background(), install, cfg);
    if (!manifest || manifest->size() != static_cast<std::size_t>(kFiles)) {
      state.SkipWithError("scan failed");
      return;
    }
    benchmark::DoNotOptimize(manifest->data());
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_Scan)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSha256(benchmark::State& state) {
  Fixture& fx = Tree();
  for (auto _ : state) {
    for (int f = 0; f < kFiles; ++f) {
      lumora::core::digest::Sha256Hasher hasher;
      for (std::size_t at = 0; at < kFileSize; at += 64 * 1024) {
        hasher.Update(std::string_view(fx.content).substr(at, 64 * 1024));
      }
      benchmark::DoNotOptimize(hasher.Final());
    }
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_RawSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (run.run_type != Run::RT_Iteration && !median) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it == run.counters.end()) continue;
      rates_[run.run_name.function_name] = it->second.value;
    }
  }
  // Prints the goal line; a missing run is a miss.
  bool PrintSummary() {
    auto scan = rates_.find("BM_Scan");
    auto raw = rates_.find("BM_RawSha256");
    if (scan == rates_.end() || raw == rates_.end() || raw->second <= 0) {
      std::printf("goal: a benchmark of the pair did not run: MISSED\n");
      return false;
    }
    std::printf("\nScan %.1f MB/s, raw SHA-256 %.1f MB/s: scan / raw %.2fx\n", scan->second / 1e6,
                raw->second / 1e6, scan->second / raw->second);
    // The goal: the scan at least half of the rate of SHA-256 alone.
    return lumora::bench::PrintAtLeastGoal("scan (higher is faster)", scan->second / 1e6,
                                           "raw SHA-256", raw->second / 1e6, "MB/s", 0.5);
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const bool met = reporter.PrintSummary();
  benchmark::Shutdown();
  return met ? 0 : 1;
}
