// The emulator facade's table readers: one idle clean-up pass over 64 players
// (none idle; all idle, so 63 shutdown tasks are started), and InstallProgress
// while another thread keeps writing the player table.
//
// References measured in the same run: a copy of a 64-entry table with one
// IsIdle call per player (the least a pass must do), and a bare SafeMap look-up
// with the two progress reads under the same writes. Counters vs_copy and
// vs_lookup are the ratios.
//
//   lumora_bench_android_emulator
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <benchmark/benchmark.h>

#include "reference.h"

#include "android/emulator/engine.h"
#include "android/emulator/player_work.h"
#include "android/emulator/testing/fake_backend.h"
#include "core/clock/clock.h"
#include "core/safemap/safemap.h"
#include "core/tasks/tasks.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"

namespace {

namespace emu = lumora::android::emulator;
namespace repo = lumora::records::emulator_engine_repo;
using namespace std::chrono_literals;

// Times two table readers of the emulator facade against cheaper loops over a SafeMap that holds
// the same fake players. A Facade is built and filled afresh for each benchmark call, and the two
// reference benchmarks leave their time per iteration in globals that the facade benchmarks later
// divide by, so the references have to run first. The progress benchmarks also start a Writer,
// which keeps storing players in the table being read until it goes out of scope.
constexpr int kPlayers = 64;

struct Facade {
  Facade() {
    record = repo::NewEngineFromProto(repo::EngineRecord());
    emu::EngineOptions o;
    auto backend = std::make_shared<emu::testing::FakeEngine>();
    // The closure holds the one FakeEngine, so each call of make_backend hands out that same
    // object.
    o.make_backend = [backend] { return backend; };
    o.init_backend = [](lumora::emulator::Engine&) { return lumora::Error(); };
    o.record = record.get();
    o.clock = &clock;
    o.idle_cleanup = false;
    engine = emu::EmulatorEngine::Make(std::move(o));
  }
  // Options carry raw pointers to clock and record. Members are destroyed in reverse order, so
  // engine, declared last, lets go of the facade before either of them is destroyed; keep that
  // order.
  lumora::core::clock::ManualClock clock;
  std::unique_ptr<repo::Engine> record;
  std::shared_ptr<emu::EmulatorEngine> engine;
};

std::vector<std::shared_ptr<emu::testing::FakePlayer>> Fill(Facade& f, bool idle) {
  std::vector<std::shared_ptr<emu::testing::FakePlayer>> out;
  for (int i = 0; i < kPlayers; ++i) {
    auto p = std::make_shared<emu::testing::FakePlayer>(i);
    p->idle = idle;
    // Player i went idle i seconds before the manual clock's present time: player 0 just now,
    // player 63 63 seconds ago. No two players share a time.
    p->idled_at = (f.clock.Now() - std::chrono::seconds(i)).time_since_epoch().count();
    f.engine->PutPlayerForTesting(i, p);
    out.push_back(p);
  }
  return out;
}

// Zero means that the reference has not run, for example because a filter left it out; the ratio
// counter is then omitted rather than divided by zero.
double g_copy_ns = 0;
double g_lookup_ns = 0;

// Wall time since `start`, taken just before the loop, over the loop's iterations: 2,000,000 ns in
// 1,000 iterations gives 2,000. Call it straight after the loop, since later work would be counted
// too.
double NsPerIteration(benchmark::State& state, std::chrono::steady_clock::time_point start) {
  auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start);
  return state.iterations() > 0 ? ns.count() / static_cast<double>(state.iterations()) : 0;
}

void BM_TableCopyReference(benchmark::State& state) {
  Facade f;
  lumora::core::safemap::SafeMap<std::int64_t, std::shared_ptr<emu::Player>> table;
  for (auto& p : Fill(f, false)) table.Set(p->Index(), p);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    int idle = 0;
    for (auto& p : table.Values()) idle += p->IsIdle() ? 1 : 0;
    benchmark::DoNotOptimize(idle);
  }
  g_copy_ns = NsPerIteration(state, start);
}
// Benchmarks run in the order they are registered, so this stays above the idle passes that read
// g_copy_ns.
BENCHMARK(BM_TableCopyReference);

void IdlePass(benchmark::State& state, bool idle) {
  Facade f;
  auto players = Fill(f, idle);
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) f.engine->ShutdownIdlePlayers();
  // Read before the wait below, so the time spent waiting for player work stays out of the ratio.
  const double ns = NsPerIteration(state, start);
  if (g_copy_ns > 0) state.counters["vs_copy"] = ns / g_copy_ns;
  (void)lumora::android::emulator::WaitForPlayerWork(60s);
}
void BM_IdlePassNoneIdle(benchmark::State& state) { IdlePass(state, false); }
void BM_IdlePassAllIdle(benchmark::State& state) { IdlePass(state, true); }
BENCHMARK(BM_IdlePassNoneIdle);
BENCHMARK(BM_IdlePassAllIdle);

// A thread that keeps replacing players at the indices above the read ones.
struct Writer {
  template <typename PutFn>
  explicit Writer(PutFn put) {
    // The loop reads `stop`, so the thread starts in the constructor's body, after the members
    // have been initialised.
    thread = std::thread([this, put] {
      std::int64_t i = 0;
      while (!stop) {
        // Keys cycle through 64 to 127 (i = 130 gives 66). The readers ask only for 0 to 63, so
        // they share the table with the writes but never the entry.
        put(kPlayers + (i++ % kPlayers), std::make_shared<emu::testing::FakePlayer>(i));
      }
    });
  }
  // The thread must be told to stop and then joined: destroying a std::thread that is still
  // joinable ends the program.
  ~Writer() {
    stop = true;
    thread.join();
  }
  std::atomic<bool> stop{false};
  std::thread thread;
};

void BM_LookupUnderWritesReference(benchmark::State& state) {
  Facade f;
  lumora::core::safemap::SafeMap<std::int64_t, std::shared_ptr<emu::Player>> table;
  for (auto& p : Fill(f, false)) {
    p->launch = 10000;
    p->install = 4000;
    table.Set(p->Index(), p);
  }
  // Declared after `table`, which the closure captures by reference, so the writer is joined
  // before the table is destroyed.
  Writer w([&](std::int64_t k, std::shared_ptr<emu::Player> p) { table.Set(k, std::move(p)); });
  std::int64_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto [p, found] = table.Get(i++ % kPlayers);
    benchmark::DoNotOptimize(found ? p->LaunchProgress() + p->InstallProgress() : 0);
  }
  g_lookup_ns = NsPerIteration(state, start);
}
BENCHMARK(BM_LookupUnderWritesReference);

void BM_InstallProgressUnderWrites(benchmark::State& state) {
  Facade f;
  // Fill returns the same player objects it put into the engine, so the values set here are the
  // ones InstallProgress finds.
  for (auto& p : Fill(f, false)) {
    p->launch = 10000;
    p->install = 4000;
  }
  Writer w([&](std::int64_t k, std::shared_ptr<emu::Player> p) {
    f.engine->PutPlayerForTesting(k, std::move(p));
  });
  std::int64_t i = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->InstallProgress(i++ % kPlayers));
  const double ns = NsPerIteration(state, start);
  if (g_lookup_ns > 0) state.counters["vs_lookup"] = ns / g_lookup_ns;
}
BENCHMARK(BM_InstallProgressUnderWrites);

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv,
      {{"BM_IdlePassNoneIdle", "BM_TableCopyReference", 3},
       {"BM_IdlePassAllIdle", "BM_TableCopyReference", 500},
       {"BM_InstallProgressUnderWrites", "BM_LookupUnderWritesReference", 2}});
}
