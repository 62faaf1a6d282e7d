// Unary calls per second through the game SDK server's whole chain
// (connection info, logging, recovery, observation, session, account
// identity) in the multi-account build, at 1, 8 and 64 callers, against a
// bare callback-API server on gRPC's own Unix listener in the same process
// and run (the reference), and against the same bare service behind our own
// accept (the way the SDK server is served). The call is CloudSave.List of a
// session whose account is signed in (every step acts; the handler answers at
// once). Each caller count runs 16 short rounds of the reference and the chain
// in turn (and the bare service behind our accept), with the same client
// code, so that the machine's swings fall on both sides of a round alike; the
// goals are judged on the median of the per-round ratios, printed with their
// range and the absolute rates. Goals: the chain makes at least 0.8x the
// reference's calls/s at 1, 8 and 64 callers, and its p50 at one caller is
// under 1.5x the reference's.
//
// Then HealthCheck and SessionCheck, p99 of 1000 pairs on the Unix and the
// TCP listener, first idle and then while 64 Inits are held where they would
// wait for the platform. Goals: p99 under 50 ms, and within 3x the idle
// server's. Last, the shares of single steps in process (no goal).
//
// Exits 1 when a goal is missed; each goal prints one line with the figure,
// its reference and the goal.
//
//   build/rel/bench/lumora_bench_lumsdk_grpc [seconds per series, default 4] [global]
// (a series: the 16 rounds of one kind at one caller count; the in-process
// shares run this long each)
// ("global": a build without observation and account binding, for the share
// of those two steps;
//   build/rel/bench/lumora_bench_lumsdk_grpc <calls> profile
// makes only that many chain calls, one after another, for a profiler).
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/tasks/executor.h"
#include "lumsdk/cloudsave/cloudsave.grpc.pb.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk_grpc/chain.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"
#include "settings/account_repo/account_repo.h"
#include "testing/account_fixture/account_fixture.h"
#include "track/sdk_observation/sdk_observation.h"

#include <nlohmann/json.hpp>

namespace {

using lumora::Context;
namespace pb = ::lumsdk;
namespace cs = ::lumsdk::cloudsave;
namespace session = lumora::lumsdk::lumsdk_session;
namespace repo = lumora::settings::account_repo;
using lumora::lumsdk::lumsdk_grpc::testing::ServedSdk;

// The floor: List answered at once, no chain.
class Bare final : public cs::CloudSave::CallbackService {
  grpc::ServerUnaryReactor* List(grpc::CallbackServerContext* sc, const cs::ListRequest*,
                                 cs::ListResponse* resp) override {
    resp->set_result(cs::SdkFailed);
    auto* r = sc->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

struct Run {
  double rate = 0;  // calls per second
  double p50 = 0;   // microseconds a call
  double p99 = 0;
};

double Percentile(std::vector<double>& v, double q) {
  if (v.empty()) return 0;
  const std::size_t i = std::min(v.size() - 1, static_cast<std::size_t>(q * v.size()));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(i), v.end());
  return v[i];
}

// Runs `call` on `threads` threads for `seconds`: calls per second and the
// latency of each call.
Run Measure(int threads, double seconds, const std::function<bool(int)>& call) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, failures{0};
  std::vector<std::vector<double>> latencies(threads);
  std::vector<std::thread> workers;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      long n = 0;
      latencies[t].reserve(1 << 16);
      while (!stop.load(std::memory_order_relaxed)) {
        const auto begin = std::chrono::steady_clock::now();
        if (!call(t)) failures.fetch_add(1);
        latencies[t].push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                .count());
        ++n;
      }
      calls.fetch_add(n);
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& th : workers) th.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures) std::fprintf(stderr, "%ld calls failed\n", failures.load());
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  Run r;
  r.rate = static_cast<double>(calls.load()) / elapsed;
  r.p50 = Percentile(all, 0.50);
  r.p99 = Percentile(all, 0.99);
  return r;
}

double Rate(int threads, double seconds, const std::function<bool(int)>& call) {
  return Measure(threads, seconds, call).rate;
}

// `count` calls one after another: their p99 in microseconds.
double P99Of(int count, const std::function<bool()>& call) {
  std::vector<double> l;
  l.reserve(count);
  long failures = 0;
  for (int i = 0; i < count; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    if (!call()) ++failures;
    l.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin)
                    .count());
  }
  if (failures) std::fprintf(stderr, "%ld checks failed\n", failures);
  return Percentile(l, 0.99);
}

// The rounds of each series.
constexpr int kRounds = 16;

// The median and the range of one figure over the rounds.
struct Spread {
  double median = 0;
  double min = 0;
  double max = 0;
};

Spread SpreadOf(const std::vector<Run>& runs,
                const std::function<double(const Run&, std::size_t)>& figure) {
  std::vector<double> v;
  for (std::size_t i = 0; i < runs.size(); ++i) v.push_back(figure(runs[i], i));
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return {median, v.front(), v.back()};
}

// Prints one goal line; false when missed.
bool Goal(const std::string& what, double figure, double reference, const std::string& goal,
          bool met) {
  std::printf("  %-7s %s: %.3f against %.3f; goal %s\n", met ? "met" : "MISSED", what.c_str(),
              figure, reference, goal.c_str());
  return met;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 4.0;
  lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
  lumora::buildinfo::BuildInfo b = lumora::buildinfo::Compiled();
  b.product = "lumpc";
  const bool global = argc > 2 && std::string(argv[2]) == "global";
  // "profile": only that many chain calls, one after another, for a profiler
  // (no goal).
  const bool profile = argc > 2 && std::string(argv[2]) == "profile";
  b.region = global ? "global" : "cn";
  lumora::buildinfo::testing::ScopedBuildInfo build(b);
  repo::testing::DefaultStore accounts("lumsdk_grpc_bench");
  if (accounts.Open()) return 1;
  accounts.fake().Accept(repo::testing::Token("alice"), 42);
  if (!accounts.store().ImportCredential(Context(), repo::testing::Token("alice"),
                                         accounts.fake().Func())) {
    return 1;
  }

  const std::string dir =
      std::filesystem::temp_directory_path() / ("lumsdk_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 1000; ++i) {
    session::Session s;
    s.SessionId = "bench-session-" + std::to_string(i);
    s.ClientId = "client-a";
    s.AccountUserID = 42;
    session::Save(s);
  }
  const std::string id = "bench-session-500";

  // The reference: a bare callback-API server on gRPC's own Unix listener.
  Bare echo;
  grpc::ServerBuilder echo_builder;
  const std::string echo_path = dir + "/echo.sock";
  echo_builder.AddListeningPort("unix:" + echo_path, grpc::InsecureServerCredentials());
  echo_builder.RegisterService(&echo);
  std::unique_ptr<grpc::Server> echo_server = echo_builder.BuildAndStart();
  // The same service without interceptors behind our own accept (the way
  // the SDK server is served), for the share of the hand-over.
  Bare bare;
  grpc::ServerBuilder builder;
  builder.RegisterService(&bare);
  ServedSdk bare_server(dir, "bare", builder.BuildAndStart());
  ServedSdk sdk_server(dir, "sdk");
  if (!echo_server || !bare_server.ok() || !sdk_server.ok()) {
    std::fprintf(stderr, "cannot serve\n");
    return 1;
  }
  constexpr int kChannels = 8;
  using Stubs = std::vector<std::unique_ptr<cs::CloudSave::Stub>>;
  auto stubs = [](const std::function<std::shared_ptr<grpc::Channel>()>& channel) {
    Stubs out;
    for (int c = 0; c < kChannels; ++c) out.push_back(cs::CloudSave::NewStub(channel()));
    return out;
  };
  Stubs echo_stubs = stubs(
      [&] { return grpc::CreateChannel("unix:" + echo_path, grpc::InsecureChannelCredentials()); });
  Stubs bare_stubs = stubs([&] { return bare_server.Channel(); });
  Stubs sdk_stubs = stubs([&] { return sdk_server.Channel(); });
  auto list = [&](Stubs& s, int t) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("lumsdk-session", id);
    cs::ListResponse resp;
    return s[t % kChannels]->List(&ctx, cs::ListRequest(), &resp).ok() &&
           resp.result() == cs::SdkFailed;
  };
  if (profile) {
    const long count = std::max(1L, std::atol(argv[1]));
    long failed = 0;
    for (long i = 0; i < count; ++i) failed += list(sdk_stubs, 0) ? 0 : 1;
    std::filesystem::remove_all(dir);
    std::printf("%ld chain calls, %ld failed\n", count, failed);
    return failed ? 1 : 0;
  }
  (void)Rate(8, 0.3, [&](int t) { return list(echo_stubs, t); });
  (void)Rate(8, 0.3, [&](int t) { return list(bare_stubs, t); });
  (void)Rate(8, 0.3, [&](int t) { return list(sdk_stubs, t); });
  // Many short rounds, the kinds in turn within each (the order flipped each
  // round), judged on the median of the per-round ratios: a busy machine
  // slows a round, and both kinds of that round alike, not a kind.
  const double round_seconds = std::max(0.05, seconds / kRounds);
  std::printf(
      "CloudSave.List over a Unix socket, %s build, %d rounds of %.0f ms per kind and caller "
      "count\n",
      global ? "global" : "multi-account", kRounds, round_seconds * 1000);
  bool met = true;
  for (int callers : {1, 8, 64}) {
    std::vector<Run> e(kRounds), b(kRounds), c(kRounds);
    // Unjudged: the server's threads for this many callers.
    (void)Rate(callers, 0.1, [&](int t) { return list(echo_stubs, t); });
    (void)Rate(callers, 0.1, [&](int t) { return list(sdk_stubs, t); });
    for (int round = 0; round < kRounds; ++round) {
      auto echo_run = [&] {
        e[round] = Measure(callers, round_seconds, [&](int t) { return list(echo_stubs, t); });
      };
      auto chain_run = [&] {
        c[round] = Measure(callers, round_seconds, [&](int t) { return list(sdk_stubs, t); });
      };
      if (round % 2 == 0) {
        echo_run();
        chain_run();
      } else {
        chain_run();
        echo_run();
      }
      b[round] = Measure(callers, round_seconds, [&](int t) { return list(bare_stubs, t); });
    }
    const Spread rate_e = SpreadOf(e, [](const Run& r, std::size_t) { return r.rate; });
    const Spread rate_b = SpreadOf(b, [](const Run& r, std::size_t) { return r.rate; });
    const Spread rate_c = SpreadOf(c, [](const Run& r, std::size_t) { return r.rate; });
    const Spread p50_e = SpreadOf(e, [](const Run& r, std::size_t) { return r.p50; });
    const Spread p50_c = SpreadOf(c, [](const Run& r, std::size_t) { return r.p50; });
    const Spread ratio_b =
        SpreadOf(b, [&](const Run& r, std::size_t i) { return r.rate / e[i].rate; });
    const Spread ratio_c =
        SpreadOf(c, [&](const Run& r, std::size_t i) { return r.rate / e[i].rate; });
    std::printf(
        "  %2d callers  bare callback echo (reference) %9.0f calls/s (%.0f-%.0f)  p50 %7.1f us\n",
        callers, rate_e.median, rate_e.min, rate_e.max, p50_e.median);
    std::printf(
        "  %2d callers  no interceptors, our accept    %9.0f calls/s (%.0f-%.0f)  ratio %.3f "
        "(%.3f-%.3f)\n",
        callers, rate_b.median, rate_b.min, rate_b.max, ratio_b.median, ratio_b.min, ratio_b.max);
    std::printf(
        "  %2d callers  the whole chain                %9.0f calls/s (%.0f-%.0f)  p50 %7.1f us  "
        "ratio %.3f (%.3f-%.3f)\n",
        callers, rate_c.median, rate_c.min, rate_c.max, p50_c.median, ratio_c.median, ratio_c.min,
        ratio_c.max);
    met &= Goal(std::to_string(callers) + " callers, chain calls/s / echo calls/s, median of " +
                    std::to_string(kRounds) + " rounds",
                ratio_c.median, 1.0, ">= 0.8", ratio_c.median >= 0.8);
    if (callers == 1) {
      const Spread p50_ratio =
          SpreadOf(c, [&](const Run& r, std::size_t i) { return r.p50 / e[i].p50; });
      std::printf("  %2d caller   chain p50 / echo p50 per round: median %.3f (%.3f-%.3f)\n",
                  callers, p50_ratio.median, p50_ratio.min, p50_ratio.max);
      met &= Goal("1 caller, chain p50 / echo p50, median of " + std::to_string(kRounds) +
                      " rounds (us " + std::to_string(p50_c.median) + " / " +
                      std::to_string(p50_e.median) + ")",
                  p50_ratio.median, 1.0, "< 1.5", p50_ratio.median < 1.5);
    }
  }

  // HealthCheck and SessionCheck while 64 Inits are held by a stalled
  // platform (a handler probe holds each Init where it would ask the
  // platform), against the same checks of the idle server, on both listeners.
  {
    auto unix_core = pb::LumSDK::NewStub(sdk_server.Channel());
    auto tcp_core = pb::LumSDK::NewStub(sdk_server.TcpChannel());
    auto checks = [&](pb::LumSDK::Stub& stub) {
      return P99Of(1000, [&] {
        grpc::ClientContext hc;
        pb::HealthCheckResponse h;
        if (!stub.HealthCheck(&hc, pb::HealthCheckRequest(), &h).ok()) return false;
        grpc::ClientContext sc;
        sc.AddMetadata("lumsdk-session", id);
        pb::SessionCheckResponse r;
        return stub.SessionCheck(&sc, pb::SessionCheckRequest(), &r).ok();
      });
    };
    (void)checks(*unix_core);
    (void)checks(*tcp_core);
    const double idle_unix = checks(*unix_core);
    const double idle_tcp = checks(*tcp_core);
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    int entered = 0;
    lumora::lumsdk::lumsdk_grpc::testing::ScopedHandlerProbe probe(
        [&](std::string_view method, const Context&) {
          if (method != "Init") return;
          std::unique_lock lock(mu);
          ++entered;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
          // Released: the Init ends here (answered INTERNAL), without a
          // platform to ask.
          throw std::runtime_error("held Init released");
        });
    constexpr int kHeld = 64;
    std::vector<std::thread> inits;
    for (int i = 0; i < kHeld; ++i) {
      inits.emplace_back([&, i] {
        grpc::ClientContext c;
        pb::InitRequest req;
        req.set_client_id("client-a");
        req.set_mode(pb::InitRequest::DEV);
        pb::InitResponse resp;
        (void)(i % 2 ? unix_core : tcp_core)->Init(&c, req, &resp);
      });
    }
    bool held = false;
    {
      std::unique_lock lock(mu);
      held = cv.wait_for(lock, std::chrono::seconds(60), [&] { return entered > 0; });
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (held && lumora::lumsdk::lumsdk_grpc::internal::PlatformCalls().Pending() < kHeld &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    held = held && lumora::lumsdk::lumsdk_grpc::internal::PlatformCalls().Pending() == kHeld;
    const double held_unix = checks(*unix_core);
    const double held_tcp = checks(*tcp_core);
    lumora::logging::Global().SetLevel(lumora::logging::Level::kFatal);
    {
      std::lock_guard lock(mu);
      release = true;
      cv.notify_all();
    }
    for (auto& t : inits) t.join();
    lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
    std::printf("HealthCheck + SessionCheck, p99 of 1000 pairs, %s\n",
                held ? "64 Inits held" : "the Inits were NOT all held");
    std::printf("  unix  idle %8.1f us  64 Inits held %8.1f us  ratio %.2f\n", idle_unix, held_unix,
                held_unix / idle_unix);
    std::printf("  tcp   idle %8.1f us  64 Inits held %8.1f us  ratio %.2f\n", idle_tcp, held_tcp,
                held_tcp / idle_tcp);
    met &= held;
    met &=
        Goal("unix checks p99 (ms) while held", held_unix / 1000, 50, "< 50 ms", held_unix < 50000);
    met &= Goal("tcp checks p99 (ms) while held", held_tcp / 1000, 50, "< 50 ms", held_tcp < 50000);
    met &= Goal("unix checks p99 held / idle", held_unix / idle_unix, 1.0, "<= 3",
                held_unix <= 3 * idle_unix);
    met &= Goal("tcp checks p99 held / idle", held_tcp / idle_tcp, 1.0, "<= 3",
                held_tcp <= 3 * idle_tcp);
  }

  // The session interceptor alone: metadata in a context, the look-up.
  const Context with_md = session::WithIncomingMetadata(
      Context(), session::IncomingMetadata{{"lumsdk-session", id}, {"user-agent", "grpc-c++"}});
  const session::Handler handler = [](const Context&) { return session::Status{}; };
  const double direct = Rate(4, seconds, [&](int) { return handler(with_md).ok(); });
  const double chained = Rate(4, seconds, [&](int) {
    return session::ServerUnaryInterceptor(with_md, "/lumsdk.LumSDK/SessionCheck", handler).ok();
  });
  // What the multi-account steps do per call, alone.
  const double observed = Rate(4, seconds, [&](int) {
    lumora::track::sdk_observation::Operation op;
    op.function = "/lumsdk.cloudsave.CloudSave/List";
    lumora::track::sdk_observation::Emit("request_received", "received", nullptr, op);
    return true;
  });
  const double account = Rate(4, seconds, [&](int) {
    if (!repo::Default().HasUser(42)) return false;
    return repo::Default().IsCredentialCurrent(repo::Default().ReferenceForUser(42));
  });
  std::printf("In process, 4 threads (no goal: the shares of the chain's steps)\n");
  std::printf("  one observation record      %10.0f records/s\n", observed);
  std::printf("  the account check           %10.0f checks/s\n", account);
  std::printf("  handler called directly     %10.0f calls/s\n", direct);
  std::printf("  through the interceptor     %10.0f calls/s   ratio %.3f\n", chained,
              chained / direct);
  std::filesystem::remove_all(dir);
  if (!met) std::printf("some goals were MISSED\n");
  return met ? 0 : 1;
}
