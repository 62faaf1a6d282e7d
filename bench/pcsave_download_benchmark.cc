// Cloud-save download throughput: `DownloadSnapshots` of 20 snapshots of
// 8 MiB with its four workers (each object fetched over HTTPS from the local
// object-storage stand-in into a temporary file, flushed, verified by SHA-256
// and renamed into the store) against one plain presigned GET of the same
// 160 MiB as one object into one file, without verification, measured in the
// same run. Both report bytes per second (MB/s); at the end the download's
// rate is printed as a ratio to the plain GET's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "core/digest/digest.h"
#include "pcsave/pcsave/store.h"
#include "pcsave/pcsave/transfer.h"
#include "reference.h"
#include "testing/cos_stand_in/cos_stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace lumora;

constexpr int kFiles = 20;
constexpr std::size_t kFileSize = 8 << 20;

// No refresh is ever needed: links carry no expiry.
class NoRemote final : public pcsave::Remote {
 public:
  Result<pcsave::RemoteMetadata> GetMetadata(const Context&, std::uint64_t) override {
    return tl::unexpected(errors::New("not used"));
  }
  Result<pcsave::UploadCfg> GetUploadCfg(const Context&, std::uint64_t) override {
    return tl::unexpected(errors::New("not used"));
  }
  Result<pcsave::CommitResult> UpdateMetadata(const Context&, std::uint64_t, std::uint32_t,
                                              const pcsave::Manifest&) override {
    return tl::unexpected(errors::New("not used"));
  }
};

struct Fixture {
  Fixture() : cos(cos_stand_in::CosStandIn::Start()) {
    root = fs::temp_directory_path() / ("pcsave-dl-bench-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    pcsave::testing::SetObjectStorageRootsForTesting(cos->CACertPEM());
    std::string all;
    for (int f = 0; f < kFiles; ++f) {
      std::string content(kFileSize, '\0');
      for (std::size_t i = 0; i < kFileSize; ++i) {
        content[i] = static_cast<char>((i * 131 + static_cast<std::size_t>(f) * 7) & 0xFF);
      }
      const std::string key = "saves/obj-" + std::to_string(f);
      pcsave::FileRecord r{"slot-" + std::to_string(f) + ".sav", core::digest::Sha256Hex(content),
                           static_cast<std::uint32_t>(kFileSize), 0, 0};
      downloads.push_back({r, {cos->PresignedURL(key), 0}});
      all += content;
      cos->PutObject(key, std::move(content));
    }
    cos->PutObject("saves/all", std::move(all));
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::unique_ptr<cos_stand_in::CosStandIn> cos;
  fs::path root;
  std::vector<pcsave::Download> downloads;
};

Fixture& Fx() {
  static Fixture fixture;
  return fixture;
}

void BM_DownloadSnapshots(benchmark::State& state) {
  Fixture& fx = Fx();
  NoRemote remote;
  int round = 0;
  for (auto _ : state) {
    auto store = pcsave::Store::New((fx.root / ("store-" + std::to_string(round++))).string());
    if (!store) {
      state.SkipWithError("store");
      return;
    }
    if (Error err =
            pcsave::DownloadSnapshots(Context::Background(), remote, *store, 7, fx.downloads);
        err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    state.PauseTiming();
    fs::remove_all(store->dir());
    state.ResumeTiming();
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_DownloadSnapshots)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_PlainGet(benchmark::State& state) {
  Fixture& fx = Fx();
  const std::string path = (fx.root / "plain").string();
  for (auto _ : state) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    Error err = pcsave::GetObject(Context::Background(), fx.cos->PresignedURL("saves/all"), fd,
                                  static_cast<std::uint32_t>(kFiles * kFileSize));
    ::close(fd);
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
  }
  state.SetBytesProcessed(state.iterations() * kFiles * static_cast<std::int64_t>(kFileSize));
}
BENCHMARK(BM_PlainGet)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
  }
  // Prints the goal line; a missing run is a miss.
  bool PrintSummary() {
    auto dl = rates_.find("BM_DownloadSnapshots");
    auto plain = rates_.find("BM_PlainGet");
    if (dl == rates_.end() || plain == rates_.end() || plain->second <= 0) {
      std::printf("goal: a benchmark of the pair did not run: MISSED\n");
      return false;
    }
    std::printf("\nDownload+verify (4 workers) %.1f MB/s, plain GET %.1f MB/s: ratio %.2fx\n",
                dl->second / 1e6, plain->second / 1e6, dl->second / plain->second);
    // The goal: the download with its check at least as fast as one plain GET.
    return lumora::bench::PrintAtLeastGoal("download+verify, 4 workers (higher is faster)",
                                           dl->second / 1e6, "plain GET", plain->second / 1e6,
                                           "MB/s", 1.0);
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
