// Memory and accept cost of a gRPC server's loopback TCP port, as the game
// SDK's: `connections` new connections (each one unary call, then closed, 8
// at a time) from a client process, then `idle` seconds without any; the
// server process's RSS against its RSS before them, and the same run over the
// Unix socket of the same server as the same-run reference. Run as root, a
// last phase makes as many connections from another local user (uid 65534,
// through setpriv), as the probe of such a user did. Also prints the /proc
// passes on the accept path and the per-connection records left.
//
//   build/rel/bench/lumora_bench_grpc_tcp_peers [connections, default 3000] [idle s, default 20]
//
// Goal: the RSS after each TCP phase and its idle time is within 10 MB of the
// RSS before the first; exits 1 on a miss. Build it without sanitizers.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app/server.h"
#include "core/context/context.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/netx/listener.h"
#include "platform/sockowner/sockowner.h"
#include "reference.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

constexpr double kGoalMB = 10.0;

class Echo final : public grpc::CallbackGenericService {
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    class Reactor final : public grpc::ServerGenericBidiReactor {
     public:
      Reactor() { StartRead(&in_); }
      void OnReadDone(bool ok) override {
        if (!ok) return Finish(grpc::Status::OK);
        StartWriteAndFinish(&in_, grpc::WriteOptions(), grpc::Status::OK);
      }
      void OnDone() override { delete this; }

     private:
      grpc::ByteBuffer in_;
    };
    return new Reactor;
  }
};

double RSSMB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}

// The client process: `n` connections to `target`, 8 at a time, each a new
// channel with one call. Exit status 0 when every call succeeded.
int Client(const std::string& target, int n) {
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      while (next.fetch_add(1) < n) {
        grpc::ChannelArguments args;
        args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
        auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
        grpc::GenericStub stub(channel);
        grpc::ClientContext ctx;
        ctx.set_deadline(std::chrono::system_clock::now() + 60s);
        grpc::Slice slice(std::string("ping"));
        grpc::ByteBuffer req(&slice, 1), resp;
        std::promise<grpc::Status> done;
        stub.UnaryCall(&ctx, "/bench.Echo/Call", grpc::StubOptions(), &req, &resp,
                       [&](grpc::Status s) { done.set_value(s); });
        if (!done.get_future().get().ok()) failed.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  if (failed) std::fprintf(stderr, "client: %d of %d calls failed\n", failed.load(), n);
  return failed ? 1 : 0;
}

// Runs the client process against `target` (as user 65534 when `other`);
// its time in seconds, negative on failure (another user's calls are meant
// to fail: only its start counts).
double RunClient(const char* self, const std::string& target, int n, bool other = false) {
  const std::string count = std::to_string(n);
  std::vector<char*> argv;
  if (other) {
    for (const char* a : {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}) {
      argv.push_back(const_cast<char*>(a));
    }
  }
  for (const char* a : {self, "client", target.c_str(), count.c_str()}) {
    argv.push_back(const_cast<char*>(a));
  }
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (other) return WIFEXITED(status) ? secs : -1;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secs : -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace lumora;
  if (argc >= 4 && std::strcmp(argv[1], "client") == 0) return Client(argv[2], std::atoi(argv[3]));
  const int connections = argc > 1 ? std::atoi(argv[1]) : 3000;
  const int idle = argc > 2 ? std::atoi(argv[2]) : 20;
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return 2;
  self[len] = '\0';

  char dir_template[] = "/tmp/lumora-bench-grpc-XXXXXX";
  const char* dir = ::mkdtemp(dir_template);
  if (!dir) return 2;
  core::ipc::SetSocketDir(dir);
  const std::string sock = core::ipc::SocketPath("sdk");

  Echo service;
  grpc::ServerBuilder builder;
  builder.RegisterCallbackGenericService(&service);
  auto handle = app::ShareGRPCServer(builder.BuildAndStart());
  auto unix_l = core::ipc::Listen("sdk");
  auto tcp_l = netx::ListenTCP("127.0.0.1:0");
  if (!unix_l || !tcp_l) {
    std::fprintf(stderr, "cannot listen\n");
    return 2;
  }
  const std::string tcp_target = "ipv4:" + (*tcp_l)->Addr();
  const std::string unix_target = "unix:" + sock;
  std::vector<std::unique_ptr<app::Server>> servers;
  servers.push_back(app::NewGRPCServer(netx::FromIPC(std::move(*unix_l)), handle));
  servers.push_back(app::NewGRPCServer(std::move(*tcp_l), handle));
  std::vector<std::thread> serving;
  for (auto& s : servers) serving.emplace_back([&s] { (void)s->Serve(); });

  // Warm-up: the library's pools and threads on both paths.
  if (RunClient(self, tcp_target, 100) < 0 || RunClient(self, unix_target, 100) < 0) {
    std::fprintf(stderr, "warm-up calls failed\n");
    return 2;
  }
  std::this_thread::sleep_for(2s);
  const std::size_t records_start = core::ipc::NumPeerFds();
  const std::uint64_t scans_start = app::internal::AcceptPathProcScans();
  const double rss_start = RSSMB();

  const double tcp_secs = RunClient(self, tcp_target, connections);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double rss_tcp = RSSMB();
  const std::size_t records_tcp = core::ipc::NumPeerFds();
  const std::uint64_t accept_scans = app::internal::AcceptPathProcScans() - scans_start;

  const double unix_secs = RunClient(self, unix_target, connections);
  std::this_thread::sleep_for(std::chrono::seconds(idle));
  const double rss_unix = RSSMB();

  // Another local user's connections, where this process may switch users.
  const bool can_switch = ::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0;
  double other_secs = 0, rss_other = rss_unix;
  if (can_switch) {
    other_secs = RunClient(self, tcp_target, connections, true);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    rss_other = RSSMB();
  }

  for (auto& s : servers) {
    auto [ctx, cancel] = context::WithTimeout(Context(), 10s);
    (void)s->Shutdown(ctx);
    cancel();
  }
  for (auto& t : serving) t.join();
  ::rmdir(dir);

  if (tcp_secs < 0 || unix_secs < 0) {
    std::fprintf(stderr, "calls failed\n");
    return 1;
  }
  const double growth = rss_tcp - rss_start;
  std::printf("%d TCP connections: %.2f s (%.2f ms each), Unix socket: %.2f s; TCP/Unix %.2f\n",
              connections, tcp_secs, 1000 * tcp_secs / connections, unix_secs,
              tcp_secs / unix_secs);
  std::printf(
      "RSS start %.1f MB, after TCP + %d s idle %.1f MB (%+.1f MB), after Unix + %d s "
      "idle %.1f MB (%+.1f MB against the TCP figure)\n",
      rss_start, idle, rss_tcp, growth, idle, rss_unix, rss_unix - rss_tcp);
  std::printf(
      "/proc passes on the accept path: %llu; connection records: %zu at start, %zu after\n",
      static_cast<unsigned long long>(accept_scans), records_start, records_tcp);
  if (can_switch) {
    std::printf(
        "%d TCP connections of user 65534: %.2f s; RSS after them + %d s idle %.1f MB "
        "(%+.1f MB against the start)\n",
        connections, other_secs, idle, rss_other, rss_other - rss_start);
  } else {
    std::printf("not root: no connections of another user\n");
  }
  // The goal lines: the RSS growth of the TCP phases (the larger of this
  // user's and another user's) against the Unix socket's in the same run,
  // and the accept path's checks.
  bool ok = lumora::bench::PrintLimitGoal(
      "RSS growth after the TCP connections and their idle time",
      std::max(growth, rss_other - rss_start), "the Unix socket's connections and idle time",
      rss_unix - rss_tcp, "MB", kGoalMB);
  const bool accept_ok = accept_scans == 0 && records_tcp <= records_start && other_secs >= 0;
  std::printf(
      "goal accept path: %llu /proc passes, %zu connection records after against %zu at the "
      "start (same run), another user's client %s: goal no pass, records back at their start "
      "count: %s\n",
      static_cast<unsigned long long>(accept_scans), records_tcp, records_start,
      other_secs >= 0 ? "ran" : "did not run", accept_ok ? "met" : "MISSED");
  ok = ok && accept_ok;
  return ok ? 0 : 1;
}
