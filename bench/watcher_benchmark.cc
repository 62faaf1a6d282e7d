// The composer status watcher's cost per tick with 20 games composing at once,
// at its real period (100 ms), over a real game store on a database file.
//
// Two runs of the same length: one where the engine reports new progress on
// every tick (each tick saves the record, as a watcher that saved on every
// firing always would) and one where nothing changes between ticks (no save).
// Printed: ticks, the process CPU time per tick and the records saved per
// tick of each run, and the ratio of the idle run's cost to the busy one's.
// Not a Google Benchmark: the figure is CPU time spent by the watcher threads.
//
//   build/test/bench/lumora_bench_watcher [seconds per run, default 3]

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "apis/model/pc_package.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "records/game_repo/store.h"
#include "reference.h"
#include "ui_api/ws/hub.h"

namespace {

using namespace lumora;
namespace pcgm = gamemgr::pcgamemgr;
namespace game_repo = records::game_repo;

constexpr int kGames = 20;

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

struct NoDeps final : records::dep_mgr::Deps {
  core::tasks::Signal Done() const override { return core::tasks::ClosedSignal(); }
  std::uint64_t ProcessedSize() const override { return 0; }
  std::uint64_t TotalSize() const override { return 0; }
};

struct Figures {
  std::uint64_t ticks = 0;
  std::uint64_t saves = 0;
  double cpu = 0;
};

Figures Run(const std::string& dir, bool progress_moves, std::chrono::seconds length) {
  std::filesystem::create_directories(dir);
  game_repo::internal::SetDataDirsForTesting([dir] {
    game_repo::DataDirs d;
    d.data_root = dir + "/data";
    return d;
  });
  core::boltdb::Db db;
  if (Error err = core::boltdb::InitDatabase(db, dir + "/lumora.db")) {
    std::fprintf(stderr, "database: %s\n", err.message().c_str());
    std::exit(1);
  }
  game_repo::MoveRecords moves;
  game_repo::Store store(db, moves);
  ui_api::ws::Hub hub;
  std::atomic<std::uint64_t> ticks{0};
  std::atomic<bool> finish{false};
  Figures out;
  {
    pcgm::Manager manager(store, hub);
    pcgm::ComposeOps ops;
    auto start = [](pcgm::EngineConfig) { return Error(); };
    ops.install = start;
    ops.download = start;
    ops.verify = start;
    ops.pause = [](const pcgm::EngineConfig&) { return Error(); };
    ops.uninstall = [](const pcgm::EngineConfig&) { return Error(); };
    ops.state = [&](const pcgm::EngineConfig&) -> Result<pcgm::EngineState> {
      std::uint64_t n = ticks.fetch_add(1) + 1;
      pcgm::EngineState s;
      s.status = finish.load() ? "PAUSED" : "COMPOSING";
      s.download = pcgm::EngineProgress{true, progress_moves ? n : 1, 1u << 30};
      return s;
    };
    ops.latest_speeds = [] { return std::optional<pcgm::EngineSpeeds>(pcgm::EngineSpeeds{1, 2}); };
    ops.package_detail = [](const Context&,
                            std::uint64_t id) -> Result<std::optional<apis::model::PcPackageV2>> {
      apis::model::PcPackageV2 p;
      p.set_id(id);
      p.mutable_install_param()->set_encryption_key("k");
      p.mutable_install_param()->set_target_manifest_id("m");
      return std::optional<apis::model::PcPackageV2>(p);
    };
    ops.install_deps = [](const apis::model::PcPackageV2*) {
      return records::dep_mgr::DepsPtr(std::make_shared<NoDeps>());
    };
    manager.SetComposeOps(std::move(ops));
    for (int i = 1; i <= kGames; ++i) {
      pcgm::ComposeRequest r;
      r.app_id = static_cast<std::uint64_t>(i);
      r.package_id = 100;
      r.action = apis::lumpc::m::Composer_Action_INSTALL;
      if (Error err = manager.Compose(Context(), r)) {
        std::fprintf(stderr, "compose: %s\n", err.message().c_str());
        std::exit(1);
      }
    }
    // Let every watcher reach its rhythm, then measure.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::uint64_t t0 = ticks.load();
    const std::uint64_t s0 = manager.WatcherSaves();
    const double c0 = CpuSeconds();
    std::this_thread::sleep_for(length);
    out.cpu = CpuSeconds() - c0;
    out.ticks = ticks.load() - t0;
    out.saves = manager.WatcherSaves() - s0;
    finish = true;
    manager.WaitBackgroundIdle();
  }
  game_repo::internal::SetDataDirsForTesting(nullptr);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  logging::Global().SetLevel(logging::Level::kError);
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 3;
  char tmpl[] = "/tmp/lumora-bench-watcher-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string root = tmpl;
  const Figures busy = Run(root + "/busy", true, std::chrono::seconds(seconds));
  const Figures idle = Run(root + "/idle", false, std::chrono::seconds(seconds));
  std::filesystem::remove_all(root);
  auto print = [](const char* name, const Figures& f) {
    const double per_tick = f.ticks ? f.cpu / static_cast<double>(f.ticks) * 1e6 : 0;
    std::printf("%-28s ticks %6llu  cpu/tick %8.1f us  saves/tick %.2f\n", name,
                static_cast<unsigned long long>(f.ticks), per_tick,
                f.ticks ? static_cast<double>(f.saves) / static_cast<double>(f.ticks) : 0.0);
    return per_tick;
  };
  std::printf("%d games composing, period 100 ms\n", kGames);
  const double b = print("progress on every tick", busy);
  const double i = print("no change between ticks", idle);
  if (b > 0) std::printf("idle/busy cost ratio %.2f\n", i / b);
  // The goal: a tick that finds no change costs at most half of one that
  // records progress.
  const bool met = lumora::bench::PrintGoal("cpu per tick, no change between ticks", i,
                                            "cpu per tick, progress on every tick", b, "us", 0.5);
  return met ? 0 : 1;
}
