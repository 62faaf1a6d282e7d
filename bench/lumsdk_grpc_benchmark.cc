// Calls per second of the game SDK server's own dispatch (connection info,
// logging, recovery, the session interceptor's look-up) on 4 client threads,
// against a bare call of the same method on a server without that chain,
// over the same kind of Unix socket in this process. A second pair measures
// the chain alone, without gRPC, against calling the handler directly.
//
//   build/test/bench/lumora_bench_lumsdk_grpc [seconds per run, default 3]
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

#include "core/logging/logging.h"
#include "lumsdk/lumsdk.grpc.pb.h"
#include "lumsdk/lumsdk_grpc/testing/serve.h"
#include "lumsdk/lumsdk_session/lumsdk_session.h"

namespace {

using lumora::Context;
namespace pb = ::lumsdk;
namespace session = lumora::lumsdk::lumsdk_session;
constexpr int kThreads = 4;

// The floor: SessionCheck answered at once, no chain.
class Bare final : public pb::LumSDK::CallbackService {
  grpc::ServerUnaryReactor* SessionCheck(grpc::CallbackServerContext* sc,
                                         const pb::SessionCheckRequest*,
                                         pb::SessionCheckResponse*) override {
    auto* r = sc->DefaultReactor();
    r->Finish(grpc::Status::OK);
    return r;
  }
};

// Runs `call` on kThreads threads for `seconds`; calls per second.
double Rate(double seconds, const std::function<bool(int)>& call) {
  std::atomic<bool> stop{false};
  std::atomic<long> calls{0}, failures{0};
  std::vector<std::thread> threads;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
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
  for (auto& th : threads) th.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures) std::fprintf(stderr, "%ld calls failed\n", failures.load());
  return static_cast<double>(calls.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  lumora::logging::Global().SetLevel(lumora::logging::Level::kError);
  const std::string dir = std::filesystem::temp_directory_path() /
                          ("lumsdk_bench_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);

  for (int i = 0; i < 1000; ++i) {
    session::Session s;
    s.SessionId = "bench-session-" + std::to_string(i);
    session::Save(s);
  }
  const std::string id = "bench-session-500";

  Bare bare;
  grpc::ServerBuilder builder;
  builder.RegisterService(&bare);
  lumora::lumsdk::lumsdk_grpc::testing::ServedSdk bare_server(dir, "bare", builder.BuildAndStart());
  lumora::lumsdk::lumsdk_grpc::testing::ServedSdk sdk_server(dir, "sdk");
  if (!bare_server.ok() || !sdk_server.ok()) {
    std::fprintf(stderr, "cannot serve\n");
    return 1;
  }
  auto stubs = [](const lumora::lumsdk::lumsdk_grpc::testing::ServedSdk& s) {
    std::vector<std::unique_ptr<pb::LumSDK::Stub>> out;
    for (int t = 0; t < kThreads; ++t) out.push_back(pb::LumSDK::NewStub(s.Channel()));
    return out;
  };
  auto bare_stubs = stubs(bare_server);
  auto sdk_stubs = stubs(sdk_server);
  auto check = [&](std::vector<std::unique_ptr<pb::LumSDK::Stub>>& s, int t) {
    grpc::ClientContext ctx;
    ctx.AddMetadata("lumsdk-session", id);
    pb::SessionCheckResponse resp;
    return s[t]->SessionCheck(&ctx, pb::SessionCheckRequest(), &resp).ok();
  };
  // Warm both up (connections, threads).
  (void)Rate(0.3, [&](int t) { return check(bare_stubs, t); });
  (void)Rate(0.3, [&](int t) { return check(sdk_stubs, t); });
  const double bare_rate = Rate(seconds, [&](int t) { return check(bare_stubs, t); });
  const double sdk_rate = Rate(seconds, [&](int t) { return check(sdk_stubs, t); });
  std::printf("SessionCheck over a Unix socket, %d client threads, %.1f s each\n", kThreads,
              seconds);
  std::printf("  bare call (reference)       %10.0f calls/s\n", bare_rate);
  std::printf("  SDK dispatch + session      %10.0f calls/s   ratio %.3f\n", sdk_rate,
              sdk_rate / bare_rate);

  // The chain alone: metadata in a context, the session look-up, the handler.
  const Context with_md = session::WithIncomingMetadata(
      Context(), session::IncomingMetadata{{"lumsdk-session", id}, {"user-agent", "grpc-c++"}});
  const session::Handler handler = [](const Context&) { return session::Status{}; };
  const double direct = Rate(seconds, [&](int) { return handler(with_md).ok(); });
  const double chained = Rate(seconds, [&](int) {
    return session::ServerUnaryInterceptor(with_md, "/lumsdk.LumSDK/SessionCheck", handler).ok();
  });
  std::printf("In process, %d threads\n", kThreads);
  std::printf("  handler called directly     %10.0f calls/s\n", direct);
  std::printf("  through the interceptor     %10.0f calls/s   ratio %.3f\n", chained,
              chained / direct);
  std::filesystem::remove_all(dir);
  return 0;
}
