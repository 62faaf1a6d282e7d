// One full refresh of the Steam games over 3 libraries holding 500 app
// manifests, as it runs every second while an action window is open (the
// manifests unchanged, so each is only looked up), against reading and
// parsing the same files every time, and against a refresh after every
// manifest changed.
#include <benchmark/benchmark.h>

#include "reference.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "stores/steam/steam/internal/steam_internal.h"
#include "stores/steam/vdf/vdf.h"

namespace {

namespace fs = std::filesystem;
using lumora::stores::steam::internal::Manager;
using lumora::stores::steam::internal::ManagerOptions;
using lumora::stores::steam::internal::TimePoint;

constexpr int kLibraries = 3;
// Dealt out by i % kLibraries, 500 manifests over 3 libraries come to 167, 167 and 166.
constexpr int kManifests = 500;

struct Fixture {
  Fixture() {
    // The process id keeps runs at the same time apart; remove_all then clears what an earlier
    // process with the same id may have left.
    base = fs::temp_directory_path() / ("lumora-steam-bench-" + std::to_string(::getpid()));
    fs::remove_all(base);
    for (int l = 0; l < kLibraries; ++l) {
      const fs::path lib = base / ("lib" + std::to_string(l));
      fs::create_directories(lib / "steamapps/common");
      libraries.push_back(lib.string());
    }
    for (int i = 0; i < kManifests; ++i) {
      const std::string id = std::to_string(1000 + i);
      const fs::path lib = libraries[i % kLibraries];
      // The directory name has to match the installdir that Write puts in the manifest, "game"
      // followed by the id.
      fs::create_directories(lib / "steamapps/common" / ("game" + id));
      const fs::path path = lib / "steamapps" / ("appmanifest_" + id + ".acf");
      Write(path, id, i % 7 == 0 ? "1026" : "4");
      paths.push_back(path.string());
    }
  }
  ~Fixture() { fs::remove_all(base); }

  // Replaces the whole file; only the id and the flags vary. The stream is a temporary, so the
  // file is flushed and closed before Write returns.
  static void Write(const fs::path& path, const std::string& id, const std::string& flags) {
    std::ofstream(path) << "\"AppState\"\n{\n\t\"appid\"\t\t\"" << id
                        << "\"\n\t\"Universe\"\t\t\"1\"\n"
                        << "\t\"name\"\t\t\"Game " << id << "\"\n\t\"StateFlags\"\t\t\"" << flags
                        << "\"\n\t\"installdir\"\t\t\"game" << id << "\"\n"
                        << "\t\"SizeOnDisk\"\t\t\"123456789\"\n\t\"BytesToDownload\"\t\t\"1000\"\n"
                        << "\t\"BytesDownloaded\"\t\t\"500\"\n\t\"InstalledDepots\"\n\t{\n"
                        << "\t\t\"1001\"\n\t\t{\n\t\t\t\"manifest\"\t\t\"7340012345678901234\"\n"
                        << "\t\t\t\"size\"\t\t\"123456789\"\n\t\t}\n\t}\n}\n";
  }

  fs::path base;
  std::vector<std::string> libraries;
  // paths[i] is the manifest of app 1000 + i. The benchmark that rewrites the manifests rebuilds
  // the id from the index, so this order must hold.
  std::vector<std::string> paths;
};

Fixture& Files() {
  static Fixture* f = new Fixture;
  return *f;
}

// The baseline: read and parse every manifest.
double g_read_seconds_per_round = 0;  // measured first, in the same run

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ReadAndParseSameFiles(benchmark::State& state) {
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    std::size_t n = 0;
    for (const std::string& path : Files().paths) {
      auto text =
          lumora::stores::steam::vdf::ReadFile(path, lumora::stores::steam::vdf::kMaxTextFileSize);
      if (text && lumora::stores::steam::vdf::ParseAppManifest(*text)) ++n;
    }
    // A file that fails to read or parse costs less time, so a round counts only if all of them
    // succeed.
    if (n != Files().paths.size()) state.SkipWithError("unreadable manifest");
  }
  // Seconds for one round over all the manifests, the divisor of vs_reading in both refresh
  // benchmarks. They leave that counter out while this is still 0, so this benchmark has to run
  // before them.
  g_read_seconds_per_round = SecondsSince(start) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * kManifests);
}
BENCHMARK(BM_ReadAndParseSameFiles)->Unit(benchmark::kMillisecond);

// A manager over the three libraries whose clock moves 1 s per call, inside
// an action window without ids: every call is a full refresh.
struct Refresher {
  Refresher() {
    ManagerOptions opts;
    opts.roots = [] { return Files().libraries; };
    opts.client_installed = []() -> lumora::Result<bool> { return true; };
    // Returns an empty Error without opening anything, so the benchmark does not start a real
    // client.
    opts.open_url = [](std::string_view) { return lumora::Error(); };
    // The clock is simulated: at tick 1 it reads 3601 s after the zero TimePoint. The lambda holds
    // this, so a Refresher must stay at the address where it was built.
    opts.now = [this] {
      return TimePoint{} + std::chrono::hours(1) + std::chrono::seconds(tick.load());
    };
    manager = std::make_unique<Manager>(std::move(opts));
  }
  void Refresh(benchmark::State& state) {
    // Called at ticks 0, 15, 30 and so on, which renews the window after every 15 simulated
    // seconds. The tick then moves before ListGames, so each refresh sees a time 1 s later than
    // the one before.
    if (tick % 15 == 0) manager->InvalidateActionRefresh();
    ++tick;
    auto games = manager->ListGames();
    if (!games || games->size() != static_cast<std::size_t>(kManifests)) {
      state.SkipWithError("unexpected game count");
    }
    benchmark::DoNotOptimize(games);
  }
  std::atomic<std::int64_t> tick{0};
  // Declared after tick so that it is destroyed first: the manager's clock callback reads tick.
  std::unique_ptr<Manager> manager;
};

void BM_FullRefreshInActionWindow(benchmark::State& state) {
  Refresher r;
  // Each call of this function builds a new manager, so this refresh is needed every time and
  // stays outside both the library's timing and the clock started below.
  r.Refresh(state);  // the first read parses everything
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) r.Refresh(state);
  // The time of one refresh against one round of reading the files.
  if (g_read_seconds_per_round > 0) {
    // A refresh of 0.5 ms against a reading round of 20 ms gives 0.025.
    state.counters["vs_reading"] =
        SecondsSince(start) / static_cast<double>(state.iterations()) / g_read_seconds_per_round;
  }
  state.SetItemsProcessed(state.iterations() * kManifests);
}
BENCHMARK(BM_FullRefreshInActionWindow)->Unit(benchmark::kMillisecond);

void BM_FullRefreshAfterEveryManifestChanged(benchmark::State& state) {
  Refresher r;
  r.Refresh(state);
  std::int64_t round = 0;
  // Sums the refreshes alone. PauseTiming stops only the library's timer, so one clock around the
  // whole loop would also count the rewriting of the files.
  double timed = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++round;
    for (std::size_t i = 0; i < Files().paths.size(); ++i) {
      const std::string id = std::to_string(1000 + i);
      // Odd rounds write "4" and even ones "1026", so from the second round on each file differs
      // from the round before in content and, by three bytes, in length.
      Fixture::Write(Files().paths[i], id, round % 2 ? "4" : "1026");
    }
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    r.Refresh(state);
    timed += SecondsSince(start);
  }
  if (g_read_seconds_per_round > 0) {
    state.counters["vs_reading"] =
        timed / static_cast<double>(state.iterations()) / g_read_seconds_per_round;
  }
  state.SetItemsProcessed(state.iterations() * kManifests);
}
BENCHMARK(BM_FullRefreshAfterEveryManifestChanged)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // BENCHMARK registers each function under its own name, so renaming one means changing these
  // strings as well. Both refreshes are compared with the same reading benchmark.
  return lumora::bench::RunWithReferences(
      argc, argv,
      {{"BM_FullRefreshInActionWindow", "BM_ReadAndParseSameFiles", 1.2},
       {"BM_FullRefreshAfterEveryManifestChanged", "BM_ReadAndParseSameFiles", 8}});
}
