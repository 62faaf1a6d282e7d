// The runtime's event uploads over the mini-game socket: one UploadEvents
// call with a batch of 100 track events into the real track queue, against
// the floor of one HealthCheck round trip on the same connection (which
// presented the IPC token on its WatchCommands stream, so the uploads pass
// the caller check as a runtime's do).
//
// Counters: events_per_second for the batches; vs_health (one batch's time as
// a multiple of one HealthCheck round trip, both measured in this run). A
// third run offers the same events to the track intake directly, in this
// process, to show what of a batch is the intake's own cost.
// Records below WARN are not written, so the terminal does not count. The
// common fields' remote sources are fixed (the remote configuration's "ip"
// and the IPv4 look-up): nothing here fetches from a server.
//
// Goal: one batch of 100 events over the socket costs at most kGoalRatio
// times the same events offered to the intake directly plus one HealthCheck
// round trip (the floor of the call and of the intake, both measured in this
// run); the program prints the figures and the goal on one line and exits 1
// when the goal is missed.
//
//   lumora_bench_minigame_events
#include <stdlib.h>
#include <unistd.h>

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/boltdb/boltdb.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "minigame/minigame.grpc.pb.h"
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "settings/settings/settings.h"
#include "testing/minigame_runtime_stand_in/serve.h"
#include "track/track/fields.h"
#include "track/track/track.h"

namespace {

namespace pb = ::minigame;
constexpr int kBatch = 100;
// Measured 1.15-1.92x on a loaded 15-core machine (debug build with sanitizers):
// the handler copies each event into a list of one for the intake.
constexpr double kGoalRatio = 3.0;

struct Fixture {
  Fixture() {
    lumora::logging::Global().SetLevel(lumora::logging::Level::kWarn);
    char tmpl[] = "/tmp/minigame-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    // The track events freeze the settings' common fields in.
    if (lumora::Error e = lumora::core::boltdb::InitDatabase(lumora::core::boltdb::Handle(),
                                                             dir + "/lumora.db")) {
      std::fprintf(stderr, "db: %s\n", e.message().c_str());
      std::abort();
    }
    lumora::settings::Init();
    lumora::settings::Default().WaitRestored();
    // Fixed remote sources: the intake's own cost, no remote configuration
    // fetch and no IPv4 look-up.
    lumora::track::internal::FieldSources sources;
    sources.remote_ip = [] { return std::string("127.0.0.1"); };
    (void)lumora::track::internal::SetFieldSources(std::move(sources));
    lumora::track::internal::SetIPv4ForTesting("127.0.0.1");
    lumora::core::ipc::SetSocketDir(dir);
    lumora::minigame::minigame_grpc::Deps deps;
    deps.game_lifecycle = [](const lumora::Context&, std::uint64_t, const std::string&,
                             const std::string&) {};
    deps.is_tracked_process = [](int) { return false; };
    server = lumora::minigame::minigame_grpc::New(deps);
    auto s = lumora::minigame_serve::SocketServer::Start(server.get(), "lumpc_cn_minigame_grpc");
    if (!s) {
      std::fprintf(stderr, "serve: %s\n", s.error().message().c_str());
      std::abort();
    }
    serve = std::move(*s);
    channel = grpc::CreateChannel("unix:" + serve->path(), grpc::InsecureChannelCredentials());
    stub = pb::MiniGame::NewStub(channel);
    pb::WatchCommandsRequest r;
    r.set_auth_token(*lumora::minigame::minigame_stream::AuthToken());
    reader = stub->WatchCommands(&watch, r);
    reader->WaitForInitialMetadata();
    for (int i = 0; i < kBatch; ++i) {
      auto& f = *batch.add_events()->mutable_fields();
      f["action"] = "miniGameBench";
      f["seq"] = std::to_string(i);
      f["app_id"] = "5";
    }
    // The first track event freezes the common fields in: not the cost of a
    // batch.
    grpc::ClientContext c;
    pb::MiniGameUploadEventsResponse a;
    pb::MiniGameUploadEventsRequest one;
    *one.add_events() = batch.events(0);
    (void)stub->UploadEvents(&c, one, &a);
  }
  std::string dir;
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<lumora::minigame_serve::SocketServer> serve;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<pb::MiniGame::Stub> stub;
  grpc::ClientContext watch;
  std::unique_ptr<grpc::ClientReader<pb::GameCommand>> reader;
  pb::MiniGameUploadEventsRequest batch;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

double g_health_seconds = 0;

void BM_HealthCheck(benchmark::State& state) {
  Fixture& f = Shared();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    grpc::ClientContext c;
    pb::HealthCheckRequest r;
    pb::HealthCheckResponse a;
    if (!f.stub->HealthCheck(&c, r, &a).ok()) {
      state.SkipWithError("HealthCheck failed");
      break;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0) g_health_seconds = secs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_HealthCheck)->Iterations(2000)->UseRealTime();

void BM_UploadEvents100(benchmark::State& state) {
  Fixture& f = Shared();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    grpc::ClientContext c;
    pb::MiniGameUploadEventsResponse a;
    if (!f.stub->UploadEvents(&c, f.batch, &a).ok()) {
      state.SkipWithError("UploadEvents failed");
      break;
    }
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double per_batch =
      state.iterations() > 0 ? secs / static_cast<double>(state.iterations()) : 0;
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
  if (g_health_seconds > 0) state.counters["vs_health"] = per_batch / g_health_seconds;
}
// 500 batches stay below the track queue's 100 000 events.
BENCHMARK(BM_UploadEvents100)->Iterations(500)->UseRealTime();

// The same 100 events offered to the track intake in this process, one call
// each as the handler does: what the intake itself costs, without gRPC.
void BM_TrackIntakeDirect100(benchmark::State& state) {
  Fixture& f = Shared();
  std::vector<lumora::track::RawEvents> one(kBatch);
  for (int i = 0; i < kBatch; ++i) {
    lumora::track::RawEvent e;
    e.fields.insert(f.batch.events(i).fields().begin(), f.batch.events(i).fields().end());
    one[i].push_back(std::move(e));
  }
  for (auto _ : state) {
    for (const auto& e : one) benchmark::DoNotOptimize(lumora::track::UploadRawEvents(e));
  }
  state.counters["events_per_second"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kBatch, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TrackIntakeDirect100)->Iterations(300)->UseRealTime();

// Keeps each run's real time per iteration beside the console's output.
class Recorder : public benchmark::ConsoleReporter {
 public:
  Recorder() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (!r.error_occurred && r.iterations > 0) {
        seconds[r.run_name.function_name] =
            r.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r.time_unit);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Recorder recorder;
  benchmark::RunSpecifiedBenchmarks(&recorder);
  benchmark::Shutdown();
  auto got = [&](const char* name) {
    auto it = recorder.seconds.find(name);
    return it == recorder.seconds.end() ? 0.0 : it->second;
  };
  const double batch = got("BM_UploadEvents100");
  const double health = got("BM_HealthCheck");
  const double direct = got("BM_TrackIntakeDirect100");
  if (batch <= 0 || health <= 0 || direct <= 0) {
    std::printf(
        "goal (batch of %d <= %.1fx direct intake + one HealthCheck): MISSED "
        "(a run is missing)\n",
        kBatch, kGoalRatio);
    return 1;
  }
  const double floor = direct + health;
  const double ratio = batch / floor;
  const bool met = ratio <= kGoalRatio;
  std::printf(
      "goal (batch of %d <= %.1fx direct intake + one HealthCheck): batch %.1f us, "
      "reference %.1f us (intake %.1f us + HealthCheck %.1f us), %.2fx: %s\n",
      kBatch, kGoalRatio, batch * 1e6, floor * 1e6, direct * 1e6, health * 1e6, ratio,
      met ? "met" : "MISSED");
  return met ? 0 : 1;
}
