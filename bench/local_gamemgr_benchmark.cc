// One refresh of the local games library's runtime monitor (it runs every
// second): 500 library records (store games, always looked for, and LOCAL
// games inside their launch tracking) against a snapshot of 2000 processes,
// 25 of which run a library game. The records sit in a real database file.
// The reference, in the same run, is the floor of the matching a pass makes
// (match_floor.h) over the same folders and processes.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "local_games/local_gamemgr/local_gamemgr.h"
#include "match_floor.h"
#include "records/local_game_repo/local_game_repo.h"
#include "reference.h"

namespace {

using namespace lumora;
namespace lgm = local_games::local_gamemgr;
namespace repo = records::local_game_repo;
namespace pw = platform::processwatch;

constexpr int kRecords = 500;
constexpr int kProcesses = 2000;

void BM_LibraryMonitorRefresh(benchmark::State& state) {
  char tmpl[] = "/tmp/lumora-bench-local-gamemgr-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = tmpl;
  if (Error err = core::boltdb::InitDatabase(core::boltdb::Handle(), dir + "/lumora.db")) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  std::vector<repo::Record> records;
  for (int i = 0; i < kRecords; ++i) {
    repo::Record r;
    const std::string n = std::to_string(i);
    r.provider = i % 3 == 0 ? repo::Provider::kSteam
                            : (i % 3 == 1 ? repo::Provider::kWegame : repo::Provider::kLocal);
    r.local_game_id = (r.provider == repo::Provider::kLocal ? "local:" : "steam:") + n;
    r.title = "Game " + n;
    r.install_dir = "/tmp/lumora-bench-library/game" + n;
    r.executable_path = r.install_dir + "/bin/game" + n;
    r.updated_time = 1000 + static_cast<std::uint64_t>(i);
    records.push_back(std::move(r));
  }
  if (Error err = repo::Save(Context(), records)) {
    state.SkipWithError(err.message().c_str());
    return;
  }
  std::vector<pw::Process> snapshot;
  for (int i = 0; i < kProcesses; ++i) {
    pw::Process p;
    p.PID = 10000 + i;
    p.ParentPID = 1;
    p.ProcessName = "proc" + std::to_string(i);
    p.ExecutablePath =
        i % 80 == 0 ? "/tmp/lumora-bench-library/game" + std::to_string(i / 80) + "/bin/helper"
                    : "/usr/lib/app" + std::to_string(i) + "/bin/proc";
    snapshot.push_back(std::move(p));
  }
  lgm::Hooks hooks;
  hooks.now_unix = [] { return std::uint64_t{1767600000}; };
  hooks.snapshot = [&snapshot] { return snapshot; };
  hooks.refresh_snapshot = [](const Context&) -> Error { return nullptr; };
  hooks.pid_exists = [](int) { return true; };
  hooks.send_status = [](const Context&, const lgm::LocalGame&) {};
  hooks.support_root = [dir] { return dir + "/support"; };
  lgm::SetHooks(hooks);
  // The monitor without its loop: every refresh is the benchmark's.
  auto [stopped, cancel] = context::WithCancel(Context());
  cancel();
  lgm::StartRuntimeMonitor(stopped);
  if (Error err = lgm::RefreshRuntimeNow(Context(), "bench")) {  // opens the sessions
    state.SkipWithError(err.message().c_str());
    return;
  }
  for (auto _ : state) {
    Error err = lgm::RefreshRuntimeNow(Context(), "bench");
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  lgm::internal::Reset();
  (void)core::boltdb::Close();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LibraryMonitorRefresh)->Unit(benchmark::kMillisecond);

void BM_MatchFloor(benchmark::State& state) {
  std::vector<std::string> dirs, exes;
  for (int i = 0; i < kRecords; ++i)
    dirs.push_back("/tmp/lumora-bench-library/game" + std::to_string(i));
  for (int i = 0; i < kProcesses; ++i) {
    exes.push_back(i % 80 == 0
                       ? "/tmp/lumora-bench-library/game" + std::to_string(i / 80) + "/bin/helper"
                       : "/usr/lib/app" + std::to_string(i) + "/bin/proc");
  }
  for (auto _ : state) benchmark::DoNotOptimize(bench::MatchFloor(dirs, exes));
}
BENCHMARK(BM_MatchFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_LibraryMonitorRefresh", "BM_MatchFloor", 64}});
}
