// The play-time timer of one minor account shared by 500 game sessions: each
// iteration has the 500 sessions join one timer (the first starts it) and
// then lets it run out, which sends every session its final event 8002; the
// time ends when the last of them was handed to its stream. The reference, in
// the same run, is the floor of that fan-out: the same 500 events delivered
// to the same streams with plain SendToSessionEx calls. The streams are
// accepted with a transport that only counts, so no socket time is measured;
// the timer runs on a manual clock, so no waiting either.
//
//   build/test/bench/lumora_bench_compliance_timer
#include <benchmark/benchmark.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumsdk/compliance/compliance.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/clock/clock.h"
#include "core/logging/logging.h"
#include "lumsdk/compliance/compliance.h"
#include "lumsdk/compliance/compliance.pb.h"
#include "lumsdk/lumsdk.pb.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "reference.h"
#include "testing/account_fixture/account_fixture.h"

namespace {

namespace pb = ::lumsdk;
namespace session = lumora::lumsdk::lumsdk_session;
namespace stream = lumora::lumsdk::lumsdk_stream;
namespace compliance = lumora::lumsdk::compliance;
namespace repo = lumora::settings::account_repo;
using lumora::Context;
using lumora::Error;

constexpr int kSessions = 500;

std::atomic<long> delivered{0};

class Counting final : public stream::Transport {
 public:
  Error Write(const pb::StreamMessage&) override {
    delivered.fetch_add(1, std::memory_order_release);
    return nullptr;
  }
};

// 500 sessions of one account (a single-account build: every session has the
// same owner) with accepted streams.
struct Games {
  Games() : build(Global()), data("compliance_timer_bench") {
    lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
    if (data.Open()) std::abort();
    repo::Deps deps;
    deps.db = &data.Db();
    store = std::make_unique<repo::Store>(std::move(deps));
    scoped = std::make_unique<repo::testing::ScopedDefault>(*store);
    if (store->Init(Context(), fake.Func())) std::abort();
    for (int i = 0; i < kSessions; ++i) {
      session::Session s;
      s.SessionId = "bench-minor-" + std::to_string(i);
      s.ClientId = "client-" + std::to_string(i % 5);
      s.AppId = 100 + i % 5;
      Context ctx = session::ToContext(Context(), s);
      auto a = stream::Accept(ctx, std::make_shared<Counting>());
      if (!a) std::abort();
      sessions.push_back(session::Get(s.SessionId));
      accepted.push_back(*a);
    }
    config.mutable_minor_unplayable()->set_title("time is up");
    config.mutable_minor_unplayable()->set_description("play again tomorrow");
    actions.add_actions()->set_action_type(pb::compliance::ComplianceAction::ACTIONTYPE_ALERT);
    actions.add_actions()->set_action_type(pb::compliance::ComplianceAction::ACTIONTYPE_EXIT);
  }
  static lumora::buildinfo::BuildInfo Global() {
    lumora::buildinfo::BuildInfo b = lumora::buildinfo::Compiled();
    b.region = "global";
    return b;
  }

  lumora::buildinfo::testing::ScopedBuildInfo build;
  repo::testing::TempData data;
  repo::testing::FakePlatform fake;
  std::unique_ptr<repo::Store> store;
  std::unique_ptr<repo::testing::ScopedDefault> scoped;
  std::vector<session::SessionPtr> sessions;
  std::vector<stream::Accepted> accepted;
  apis::lumsdk::compliance::GetGlobalConfigResponse config;
  pb::compliance::ComplianceActions actions;
};

Games& TheGames() {
  static Games* g = new Games();
  return *g;
}

void WaitDelivered(long target) {
  while (delivered.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_JoinAndExpire500(benchmark::State& state) {
  Games& g = TheGames();
  lumora::core::clock::ManualClock clock;
  compliance::testing::ScopedClock scoped(clock);
  for (auto _ : state) {
    const long target = delivered.load(std::memory_order_acquire) + kSessions;
    for (int i = 0; i < kSessions; ++i) {
      compliance::testing::JoinTimer(g.sessions[i], "trace-" + std::to_string(i), 60, g.config);
    }
    clock.Advance(std::chrono::seconds(60));
    WaitDelivered(target);
  }
  if (compliance::testing::RunningTimers() != 0) state.SkipWithError("timer left running");
}
BENCHMARK(BM_JoinAndExpire500)->UseRealTime();

void BM_Plain500Deliveries(benchmark::State& state) {
  Games& g = TheGames();
  for (auto _ : state) {
    const long target = delivered.load(std::memory_order_acquire) + kSessions;
    for (int i = 0; i < kSessions; ++i) {
      stream::SendToSessionEx(g.sessions[i]->SessionId, pb::EventId_ComplianceActionsEvent,
                              "trace-" + std::to_string(i), 0, &g.actions);
    }
    WaitDelivered(target);
  }
}
BENCHMARK(BM_Plain500Deliveries)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_JoinAndExpire500", "BM_Plain500Deliveries", 6}});
}
