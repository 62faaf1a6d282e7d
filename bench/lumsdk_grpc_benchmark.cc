// Unary calls per second through the game SDK server's whole chain
// (connection info, logging, recovery, observation, session, account
// identity) in the multi-account build, at 1, 8 and 64 callers, against the
// same call on a server without interceptors, over the same kind of Unix
// socket in this process, in the same run. The call is CloudSave.List of a
// session whose account is signed in (every step acts; the handler answers at
// once). A last pair measures the session interceptor alone, without gRPC,
// against calling the handler directly.
//
//   build/test/bench/lumora_bench_lumsdk_grpc [seconds per run, default 3] [global]
// ("global": a build without observation and account binding, for the share
// of those two steps).
#include <unistd.h>

#include <grpcpp/client_context.h>
#include <grpcpp/server_builder.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "lumsdk/cloudsave/cloudsave.grpc.pb.h"
#include "lumsdk/lumsdk.grpc.pb.h"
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

// Runs `call` on `threads` threads for `seconds`; calls per second.
double Rate(int threads, double seconds, const std::function<bool(int)>& call) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, failures{0};
  std::vector<std::thread> workers;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      long n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call(t)) failures.fetch_add(1);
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
  return static_cast<double>(calls.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
  lumora::buildinfo::BuildInfo b = lumora::buildinfo::Compiled();
  b.product = "lumpc";
  const bool global = argc > 2 && std::string(argv[2]) == "global";
  b.region = global ? "global" : "cn";
  lumora::buildinfo::testing::ScopedBuildInfo build(b);
  repo::testing::DefaultStore accounts("lumsdk_grpc_bench");
  if (accounts.Open()) return 1;
  accounts.fake().Accept(repo::testing::Token("alice"), 42);
  if (!accounts.store().ImportCredential(Context(), repo::testing::Token("alice"),
                                         accounts.fake().Func())) {
    return 1;
  }

  const std::string dir = std::filesystem::temp_directory_path() /
                          ("lumsdk_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  for (int i = 0; i < 1000; ++i) {
    session::Session s;
    s.SessionId = "bench-session-" + std::to_string(i);
    s.ClientId = "client-a";
    s.AccountUserID = 42;
    session::Save(s);
  }
  const std::string id = "bench-session-500";

  Bare bare;
  grpc::ServerBuilder builder;
  builder.RegisterService(&bare);
  ServedSdk bare_server(dir, "bare", builder.BuildAndStart());
  ServedSdk sdk_server(dir, "sdk");
  if (!bare_server.ok() || !sdk_server.ok()) {
    std::fprintf(stderr, "cannot serve\n");
    return 1;
  }
  constexpr int kChannels = 8;
  auto stubs = [](const ServedSdk& s) {
    std::vector<std::unique_ptr<cs::CloudSave::Stub>> out;
    for (int c = 0; c < kChannels; ++c) out.push_back(cs::CloudSave::NewStub(s.Channel()));
    return out;
  };
  auto bare_stubs = stubs(bare_server);
  auto sdk_stubs = stubs(sdk_server);
  auto list = [&](std::vector<std::unique_ptr<cs::CloudSave::Stub>>& s, int t) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("lumsdk-session", id);
    cs::ListResponse resp;
    return s[t % kChannels]->List(&ctx, cs::ListRequest(), &resp).ok() &&
           resp.result() == cs::SdkFailed;
  };
  (void)Rate(8, 0.3, [&](int t) { return list(bare_stubs, t); });
  (void)Rate(8, 0.3, [&](int t) { return list(sdk_stubs, t); });
  std::printf("CloudSave.List over a Unix socket, %s build, %.1f s per run\n",
              global ? "global" : "multi-account", seconds);
  for (int callers : {1, 8, 64}) {
    const double bare_rate = Rate(callers, seconds, [&](int t) { return list(bare_stubs, t); });
    const double sdk_rate = Rate(callers, seconds, [&](int t) { return list(sdk_stubs, t); });
    std::printf("  %2d callers  no interceptors (reference) %9.0f calls/s\n", callers, bare_rate);
    std::printf("  %2d callers  the whole chain             %9.0f calls/s   ratio %.3f\n",
                callers, sdk_rate, sdk_rate / bare_rate);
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
    if (!repo::HasUser(42)) return false;
    return repo::IsCredentialCurrent(repo::ReferenceForUser(42));
  });
  std::printf("In process, 4 threads\n");
  std::printf("  one observation record      %10.0f records/s\n", observed);
  std::printf("  the account check           %10.0f checks/s\n", account);
  std::printf("  handler called directly     %10.0f calls/s\n", direct);
  std::printf("  through the interceptor     %10.0f calls/s   ratio %.3f\n", chained,
              chained / direct);
  std::filesystem::remove_all(dir);
  return 0;
}
