// The platform health loop's state move fanned out to 500 open event streams,
// without the network: streams accepted with a transport that only counts
// what it is given, a probe that answers at once.
//   - BM_HealthMove: one probe that moves the state (offline, then online
//     again), which hands event 1 to all 500 streams while the state lock is
//     held; the moves alternate, the probes that do not move are untimed;
//   - BM_SingleSends (reference): 500 single SendToSession calls, one per
//     stream, of the same event.
// The ratio printed at the end is the time the state lock is held for one
// move against sending the same 500 messages one by one.
//
//   build/test/bench/lumora_bench_lumsdk_health
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "counting_transport.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "lumsdk/systemstate/systemstate.h"
#include "reference.h"
#include "testing/account_fixture/account_fixture.h"

namespace {

namespace pb = ::lumsdk;
namespace session = lumora::lumsdk::lumsdk_session;
namespace stream = lumora::lumsdk::lumsdk_stream;
namespace systemstate = lumora::lumsdk::systemstate;
namespace repo = lumora::settings::account_repo;
using lumora::Context;
using lumora::Error;

constexpr int kStreams = 500;

using Counting = lumora::bench::CountingTransport;

struct Streams {
  std::vector<std::string> ids;
  std::vector<std::shared_ptr<Counting>> transports;
  std::vector<stream::Accepted> accepted;
};
Streams* streams = nullptr;

void BM_HealthMove(benchmark::State& state) {
  bool fail = true;
  lumora::core::clock::ManualClock clock;
  systemstate::Monitor monitor(clock, [&](const Context&) -> Error {
    return fail ? lumora::errors::New("unreachable") : nullptr;
  });
  for (auto _ : state) {
    state.PauseTiming();
    // The next probe moves: offline after kFailuresBeforeDown failures, else
    // online again.
    const bool down = !monitor.NetworkDown();
    fail = down;
    if (down) {
      for (unsigned i = 0; i < systemstate::kFailuresBeforeDown; ++i) monitor.Check(Context());
    }
    state.ResumeTiming();
    monitor.Check(Context());
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
}
BENCHMARK(BM_HealthMove)->Unit(benchmark::kMicrosecond);

void BM_SingleSends(benchmark::State& state) {
  pb::SystemStateChangedEvent event;
  event.set_state(pb::SystemState_PlatformOffline);
  for (auto _ : state) {
    for (const std::string& id : streams->ids) {
      stream::SendToSession(id, pb::EventId_SystemStateChanged, &event);
    }
  }
  state.SetItemsProcessed(state.iterations() * kStreams);
}
BENCHMARK(BM_SingleSends)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
  // A single-account build: no account checks on the send path.
  lumora::buildinfo::BuildInfo b = lumora::buildinfo::Compiled();
  b.region = "global";
  lumora::buildinfo::testing::ScopedBuildInfo build(b);
  repo::testing::DefaultStore accounts("lumsdk_health_bench");
  if (accounts.Open()) return 1;

  Streams all;
  for (int i = 0; i < kStreams; ++i) {
    session::Session s;
    s.SessionId = "bench-health-" + std::to_string(i);
    s.ClientId = "client-" + std::to_string(i % 10);
    Context ctx = session::ToContext(Context(), s);
    auto t = std::make_shared<Counting>();
    auto a = stream::Accept(ctx, t);
    if (!a) return 1;
    all.ids.push_back(s.SessionId);
    all.transports.push_back(t);
    all.accepted.push_back(*a);
  }
  streams = &all;
  const int rc =
      lumora::bench::RunWithReferences(argc, argv, {{"BM_HealthMove", "BM_SingleSends", 0.6}});
  long written = 0;
  for (auto& t : all.transports) written += t->writes.load();
  std::printf("(%ld messages handed to the transports)\n", written);
  return rc;
}
