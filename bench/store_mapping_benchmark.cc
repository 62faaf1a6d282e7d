// One refresh pass of the store mappings when nothing is new: 500 installed
// Steam games and 200 Epic namespaces, every one already bound in the game
// records of a real database file, so the pass lists, prunes nothing and asks
// the server nothing. Its reference, in the same run, is reading the same
// game records from the database (what a pass must compare at least).
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "core/boltdb/boltdb.h"
#include "records/game_repo/store.h"
#include "reference.h"
#include "stores/epic_gamemgr/epic_gamemgr.h"
#include "stores/epic_gamemgr/testing/fake_driver.h"
#include "stores/steam_gamemgr/steam_gamemgr.h"
#include "stores/steam_gamemgr/testing/fake_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace lumora;

constexpr int kSteamGames = 500;
constexpr int kEpicNamespaces = 200;

struct Fixture {
  Fixture() {
    dir = fs::temp_directory_path() / ("lumora-mapping-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    if (core::boltdb::InitDatabase(db, (dir / "lumora.db").string())) std::abort();
    store = std::make_unique<records::game_repo::Store>(db);
    std::vector<stores::steam::Game> steam_games;
    std::vector<stores::epic::Game> epic_games;
    std::vector<records::game_repo::GamePtr> records;
    for (int i = 0; i < kSteamGames; ++i) {
      steam_games.push_back(stores::steam_gamemgr::testing::Installed(std::to_string(10 + i)));
      auto g = records::game_repo::NewGameFromProto(records::game_repo::GameRecord());
      g->SetAppID(1000 + i);
      g->SetSteamAppID(10 + i);
      if (i < kEpicNamespaces) {
        const std::string ns = "Namespace" + std::to_string(i);
        epic_games.push_back(stores::epic_gamemgr::testing::GameOf(ns));
        g->SetEpicNamespace(ns);
      }
      records.push_back(g);
    }
    if (store->Save(records)) std::abort();
    steam_driver.SetGames(steam_games);
    epic_driver.SetGames(epic_games);
    stores::steam_gamemgr::Options so;
    so.driver = &steam_driver;
    so.store = store.get();
    so.lookup = [this](const Context&, const std::vector<std::uint64_t>&) {
      ++asked;
      return lumora::Result<std::vector<stores::steam_gamemgr::AppIDMapping>>(
          std::vector<stores::steam_gamemgr::AppIDMapping>{});
    };
    steam = std::make_unique<stores::steam_gamemgr::Service>(std::move(so));
    stores::epic_gamemgr::Options eo;
    eo.driver = &epic_driver;
    eo.store = store.get();
    eo.lookup = [this](const Context&, const std::vector<std::string>&) {
      ++asked;
      return lumora::Result<std::vector<stores::epic_gamemgr::AppIDMapping>>(
          std::vector<stores::epic_gamemgr::AppIDMapping>{});
    };
    epic = std::make_unique<stores::epic_gamemgr::Service>(std::move(eo));
  }
  ~Fixture() {
    steam.reset();
    epic.reset();
    store.reset();
    (void)db.Close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  fs::path dir;
  core::boltdb::Db db;
  std::unique_ptr<records::game_repo::Store> store;
  stores::steam_gamemgr::testing::FakeDriver steam_driver;
  stores::epic_gamemgr::testing::FakeDriver epic_driver;
  std::atomic<int> asked{0};
  std::unique_ptr<stores::steam_gamemgr::Service> steam;
  std::unique_ptr<stores::epic_gamemgr::Service> epic;
};

void BM_RefreshPassAllBound(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    if (f.steam->RefreshMappings(Context()) || f.epic->RefreshMappings(Context())) {
      state.SkipWithError("refresh failed");
      break;
    }
  }
  if (f.asked != 0) state.SkipWithError("a bound id was asked for");
  state.counters["steam_games"] = kSteamGames;
  state.counters["epic_namespaces"] = kEpicNamespaces;
}
BENCHMARK(BM_RefreshPassAllBound)->Unit(benchmark::kMillisecond);

// The floor of a pass that finds nothing new: the game records it compares
// against, read from the same database file.
void BM_ReadRecordsFloor(benchmark::State& state) {
  Fixture f;
  std::size_t n = 0;
  for (auto _ : state) {
    auto games = f.store->List();
    if (!games) {
      state.SkipWithError(games.error().message().c_str());
      break;
    }
    n = games->size();
    benchmark::DoNotOptimize(n);
  }
  state.counters["records"] = static_cast<double>(n);
}
BENCHMARK(BM_ReadRecordsFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_RefreshPassAllBound", "BM_ReadRecordsFloor", 90}});
}
