// The start-up reconciliation of the Android games over 1000 game records in
// a real database file (half recorded PLAYING, so repaired each run; none
// needing an APK hash), against the floor: listing the same cached records
// and reading each one's Android status. The ratio is printed after the run.
//
//   lumora_bench_android_reconcile
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/compose.h"
#include "android/android_gamemgr/engine_task.h"
#include "android/emulator/engine.h"
#include "android/emulator/testing/fake_backend.h"
#include "core/boltdb/boltdb.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "reference.h"

namespace {

namespace fs = std::filesystem;
namespace agm = lumora::android::android_gamemgr;
namespace game_repo = lumora::records::game_repo;
namespace m = apis::lumpc::m;

// Times the reconciliation of a library of game records against a plain listing of the same
// records. One Library, built on first use, serves both benchmarks: it opens a database in a
// temporary directory, saves the records there and wires up the store and a facade over a fake
// backend. Before each timed step MarkPlaying puts half the records back to PLAYING with the timer
// paused, and main deletes the directory once the runs are over.
constexpr int kRecords = 1000;

struct Library {
  Library() {
    char tmpl[] = "/tmp/lumora-bench-reconcile-XXXXXX";
    dir = ::mkdtemp(tmpl);
    ::setenv("HOME", dir.c_str(), 1);
    (void)lumora::core::boltdb::InitDatabase(lumora::core::boltdb::Handle(), dir + "/lumora.db");
    store = std::make_unique<game_repo::Store>(lumora::core::boltdb::Handle());
    lumora::android::emulator::EngineOptions o;
    auto backend = std::make_shared<lumora::android::emulator::testing::FakeEngine>();
    o.make_backend = [backend] { return backend; };
    o.idle_cleanup = false;
    facade = lumora::android::emulator::EmulatorEngine::Make(std::move(o));
    // Both are plain pointers into objects that this Library owns, so deps can be used only as
    // long as the Library exists.
    deps.facade = facade.get();
    deps.store = store.get();
    agm::EngineTaskDeps e;
    e.facade = facade.get();
    // Nothing here creates this directory, so the engine task is given a path that does not exist.
    e.runtime_root = dir + "/no-runtime";
    e.background = false;
    agm::SetEngineTaskDepsForTesting(e);
    std::vector<game_repo::GamePtr> all;
    for (int i = 1; i <= kRecords; ++i) {
      auto g = store->GetOrNew(static_cast<std::uint64_t>(i));
      auto ag = g->first->Android();
      ag->SetStatus(m::Game_Status_READY_TO_PLAY);
      // The game's APK id and the installed record's id agree, 501 for the first game and 1500 for
      // the last, so no record looks as if it had another APK installed.
      ag->SetApkId(500 + i);
      game_repo::ApkRecord rec;
      rec.set_id(500 + i);
      ag->SetInstalledApk(&rec);
      ag->SetEmulatorIndex(i);
      all.push_back(g->first);
    }
    (void)store->Save(all);
  }
  void MarkPlaying() {
    auto games = store->List();
    for (const auto& g : *games) {
      // With ids 1 to 1000 the even ones are 500 records; the odd ones keep the status they have.
      if (g->AppID() % 2 == 0) g->Android()->SetStatus(m::Game_Status_PLAYING);
    }
  }
  std::string dir;
  std::unique_ptr<game_repo::Store> store;
  std::shared_ptr<lumora::android::emulator::EmulatorEngine> facade;
  agm::ComposeDeps deps;  // what the reconciliation works with
};

// The object is never deleted, so it outlives both benchmarks and main can still read `dir` from
// it after the runs.
Library& TheLibrary() {
  static Library* l = new Library();
  return *l;
}

void BM_ResetStatus(benchmark::State& state) {
  Library& l = TheLibrary();
  for (auto _ : state) {
    // Reconciling repairs the PLAYING records, so without a new marking only the first iteration
    // would have repairs to do. The marking itself is kept out of the time.
    state.PauseTiming();
    l.MarkPlaying();
    state.ResumeTiming();
    agm::internal::ReconcileGames(l.deps);
  }
  state.counters["records"] = kRecords;
}
BENCHMARK(BM_ResetStatus)->Unit(benchmark::kMillisecond);

void BM_ListRecords(benchmark::State& state) {
  Library& l = TheLibrary();
  for (auto _ : state) {
    state.PauseTiming();
    // Marked here as well, so that the floor reads the same mix of statuses and carries the same
    // cost of pausing the timer.
    l.MarkPlaying();
    state.ResumeTiming();
    int n = 0;
    auto games = l.store->List();
    // The sum has no meaning; it gives every status read a use, so the compiler cannot drop the
    // loop.
    for (const auto& g : *games) n += static_cast<int>(g->Android()->Status());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_ListRecords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc =
      lumora::bench::RunWithReferences(argc, argv, {{"BM_ResetStatus", "BM_ListRecords", 20}});
  // With the error_code overload a failed removal does not throw, and the benchmarks' result in
  // `rc` is still returned.
  std::error_code ec;
  fs::remove_all(TheLibrary().dir, ec);
  return rc;
}
