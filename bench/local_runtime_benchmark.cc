// One pass of the local runtime monitor (it runs every second): 200 Steam and
// WeGame bindings against a snapshot of 2000 processes, 20 of which run from
// a bound game's folder. The records sit in a real database file. The
// reference, in the same run, is the floor of the matching a pass makes
// (match_floor.h) over the same folders and processes.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "gamemgr/pcgamemgr/local_runtime.h"
#include "records/game_repo/store.h"
#include "ui_api/ws/hub.h"

#include "match_floor.h"
#include "reference.h"

namespace {

using namespace lumora;
namespace pcgm = gamemgr::pcgamemgr;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
namespace pw = platform::processwatch;

// Times repeated monitor passes over made-up games and processes, then a bare matching loop over
// the same paths. The pass benchmark saves the bindings, replaces the process hooks with fixed
// answers, runs one untimed refresh and then times the rest. kGames and kProcesses size both
// benchmarks, which keeps their inputs comparable.
constexpr int kGames = 200;
constexpr int kProcesses = 2000;

void BM_LocalRuntimePass(benchmark::State& state) {
  char tmpl[] = "/tmp/lumora-bench-local-runtime-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  const std::string dir = tmpl;
  game_repo::internal::SetDataDirsForTesting([dir] {
    game_repo::DataDirs d;
    d.data_root = dir + "/data";
    return d;
  });
  {
    // The inner block destroys the monitor, manager, store and database, in that order, before the
    // folder under them is removed.
    core::boltdb::Db db;
    if (Error err = core::boltdb::InitDatabase(db, dir + "/lumora.db")) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    game_repo::MoveRecords moves;
    game_repo::Store store(db, moves);
    ui_api::ws::Hub hub;
    pcgm::Manager manager(store, hub);
    std::vector<game_repo::GamePtr> games;
    for (int i = 1; i <= kGames; ++i) {
      auto got = store.GetOrNew(static_cast<std::uint64_t>(i));
      game_repo::PCGamePtr pc = got->first->PC();
      pc->SetStatus(m::Game_Status_READY_TO_PLAY);
      game_repo::LocalInstallRecord local;
      // Odd numbers become Steam and even ones WeGame, so 200 games split into 100 of each.
      local.set_provider(i % 2 ? m::PCGame_LocalInstall_Provider_STEAM
                               : m::PCGame_LocalInstall_Provider_WEGAME);
      local.set_provider_game_id(std::to_string(1000 + i));
      local.set_install_dir("/tmp/lumora-bench-games/game" + std::to_string(i));
      pc->SetLocalInstall(&local);
      games.push_back(got->first);
    }
    (void)store.Save(games);
    std::vector<pw::Process> snapshot;
    for (int i = 0; i < kProcesses; ++i) {
      pw::Process p;
      p.PID = 100000 + i;
      p.ParentPID = 1;
      if (i % 100 == 0) {
        p.ProcessName = "game";
        // Process 0 runs from game1 and process 1900 from game20. Since game1 is also a text
        // prefix of game10, a match has to respect the folder boundary.
        p.ExecutablePath = "/tmp/lumora-bench-games/game" + std::to_string(i / 100 + 1) + "/game";
      } else {
        p.ProcessName = "proc" + std::to_string(i);
        p.ExecutablePath = "/usr/lib/bench/proc" + std::to_string(i);
      }
      snapshot.push_back(std::move(p));
    }
    pcgm::LocalRuntimeHooks h;
    // Captures the vector by reference but returns a copy on each call. The hooks must therefore
    // be reset before the block ends and the vector goes away.
    h.snapshot = [&snapshot] { return snapshot; };
    h.refresh_snapshot = [](const Context&) { return Error(); };
    // The PIDs are invented, so a real lookup could report them as gone; this answer keeps them
    // alive from pass to pass.
    h.pid_exists = [](int) { return true; };
    pcgm::SetLocalRuntimeHooks(h);
    pcgm::LocalRuntimeMonitor monitor(manager, std::chrono::hours(1));
    (void)monitor.Refresh(Context(), "warm");  // the first pass moves 20 games to PLAYING
    for (auto _ : state) {
      Error err = monitor.Refresh(Context(), "bench");
      benchmark::DoNotOptimize(err);
    }
    state.counters["running"] = static_cast<double>(monitor.RunningDetails().size());
    pcgm::SetLocalRuntimeHooks({});
  }
  // Drops the override before deleting the folder it points to.
  game_repo::internal::SetDataDirsForTesting(nullptr);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LocalRuntimePass)->Unit(benchmark::kMillisecond);

void BM_MatchFloor(benchmark::State& state) {
  // These paths repeat the ones built above and must change with them, or the reference would
  // measure different input. They are built outside the timed loop.
  std::vector<std::string> dirs, exes;
  for (int i = 1; i <= kGames; ++i)
    dirs.push_back("/tmp/lumora-bench-games/game" + std::to_string(i));
  for (int i = 0; i < kProcesses; ++i) {
    exes.push_back(i % 100 == 0
                       ? "/tmp/lumora-bench-games/game" + std::to_string(i / 100 + 1) + "/game"
                       : "/usr/lib/bench/proc" + std::to_string(i));
  }
  for (auto _ : state) benchmark::DoNotOptimize(bench::MatchFloor(dirs, exes));
}
BENCHMARK(BM_MatchFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The names must match the registered functions exactly.
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_LocalRuntimePass", "BM_MatchFloor", 250}});
}
