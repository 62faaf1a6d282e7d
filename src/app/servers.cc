/*
 * Opens the back end's listeners, pairs each with its HTTP or gRPC server, and probes the IPC
 * endpoints for an answer. NewServers does the pairing: four IPC endpoints are required, while a
 * loopback TCP port for the SDK and the web API port are added when they can be opened. The web
 * API address comes from the environment or from a default port chosen by region. The probes send
 * a small HTTP request and sort outcomes into timeouts and everything else, so an error can still
 * count as a response.
 */
#include "app/servers.h"

#include <grpc/grpc.h>
#include <grpcpp/server.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "console/console/console.h"
#include "core/buildinfo/buildinfo.h"
#include "core/context/context.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/loopback.h"
#include "core/tasks/tasks.h"
#include "core/textx/textx.h"
#include "gamemgr/gamemgr/main_grpc_port.h"
#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/lumpc_ws/lumpc_ws.h"
#include "ui_api/webapi_http/webapi_http.h"

namespace lumora::app {
namespace {

// Zero or less means no override; WebapiPort takes the value only when it is positive.
std::atomic<int> g_webapi_port_override{0};

Result<std::unique_ptr<netx::Listener>> ListenIPC(std::string_view name) {
  ASSIGN_OR_RETURN(core::ipc::Listener l, core::ipc::Listen(name));
  return netx::FromIPC(std::move(l));
}

}  // namespace

int WebapiPort() {
  if (int p = g_webapi_port_override.load(); p > 0) return p;
  return buildinfo::Get().region == "global" ? 17121 : 17120;
}

std::string LoopbackListenAddr(const EnvReader& env, const char* variable,
                               std::string_view fallback) {
  std::string addr = core::textx::TrimmedSpace(env(variable));
  if (addr.empty()) return addr;
  Result<std::pair<std::string, std::string>> hp = netx::SplitHostPort(addr);
  // Text that does not split into host and port is returned unchanged, leaving the listen call to
  // judge it.
  if (!hp || core::netx::IsLoopbackIP(hp->first)) return addr;
  logging::Warnw("listen address refused: not a loopback address", "variable", variable, "address",
                 addr, "using", std::string(fallback));
  return {};
}

std::string WebapiListenAddr(const EnvReader& env) {
  const std::string fallback = fmt::format("127.0.0.1:{}", WebapiPort());
  std::string addr = LoopbackListenAddr(env, "LUMORA_MAIN_WEBAPI_LISTEN_ADDR", fallback);
  return addr.empty() ? fallback : addr;
}

std::string WebapiListenAddr() {
  return WebapiListenAddr([](const char* name) {
    const char* v = std::getenv(name);
    // getenv returns null for an unset variable, and a std::string must not be built from null.
    return std::string(v ? v : "");
  });
}

void internal::SetWebapiPortForTesting(int port) { g_webapi_port_override.store(port); }

// Later calls start no second task.
void WarmUpServers() {
  static std::once_flag once;
  std::call_once(once, [] {
    tasks::Go("servers-warm-up", [] {
      // The user-interface route table (every mounted service's records and
      // their descriptors), built once for the process.
      (void)ui_api::lumpc_http::FrameworkServer();
      // gRPC's library state and threads; this reference is kept for the
      // life of the process, as the servers built later keep theirs.
      grpc_init();
    });
  });
}

// Any IPC or gRPC failure closes the listeners opened so far and returns the error; a TCP failure
// only leaves that server out. A successful result therefore holds four to six servers.
Result<std::vector<std::unique_ptr<Server>>> NewServers() {
  std::vector<std::unique_ptr<netx::Listener>> opened;
  // Usable only until the listeners are moved out of `opened`: after that the entries are null and
  // this loop would dereference them.
  auto fail = [&](Error err) {
    for (auto& l : opened) (void)l->Close();
    return Fail(std::move(err));
  };
  for (const char* name : {core::ipc::kLumPC_HTTP, core::ipc::kLumPC_WS, core::ipc::kLumSDK_gRPC,
                           core::ipc::kLumMiniGame_gRPC}) {
    Result<std::unique_ptr<netx::Listener>> l = ListenIPC(name);
    if (!l) return fail(l.error());
    opened.push_back(std::move(*l));
    if (name == std::string_view(core::ipc::kLumMiniGame_gRPC)) {
      logging::Infof("minigame gRPC listener started on {}", name);
    }
  }
  // A gRPC server that cannot be built would leave its socket unanswered;
  // start-up must fail rather than report success.
  std::unique_ptr<grpc::Server> sdk = lumsdk::lumsdk_grpc::New();
  if (!sdk) return fail(errors::New("failed to build lumsdk gRPC server"));
  std::unique_ptr<grpc::Server> minigame = minigame::minigame_grpc::New();
  if (!minigame) return fail(errors::New("failed to build minigame gRPC server"));
  // Held in a variable because the IPC and TCP adapters both use it; shutting down either one
  // stops the server for both.
  auto sdk_handle = ShareGRPCServer(std::move(sdk));

  std::vector<std::unique_ptr<Server>> servers;
  // The indexes follow the order of names in the loop above; change both together.
  servers.push_back(NewHTTPServer(std::move(opened[0]), ui_api::lumpc_http::New()));
  servers.push_back(NewHTTPServer(std::move(opened[1]), ui_api::lumpc_ws::New()));
  servers.push_back(NewGRPCServer(std::move(opened[2]), sdk_handle));
  servers.push_back(NewGRPCServer(std::move(opened[3]), ShareGRPCServer(std::move(minigame))));

  // Port 0 lets the system pick a free port.
  if (Result<std::unique_ptr<netx::Listener>> tcp = netx::ListenTCP("127.0.0.1:0"); !tcp) {
    logging::WithError(tcp.error()).Warn("failed to listen on tcp port for lumsdk grpc");
  } else {
    const std::string addr = (*tcp)->Addr();
    // The port is random: the log line is where a developer finds it.
    logging::Infow("lumsdk gRPC tcp listener started", "addr", addr);
    console::SetSDKTCPAddress(addr);
    servers.push_back(NewGRPCServer(std::move(*tcp), sdk_handle));
    if (auto hp = netx::SplitHostPort(addr); hp) {
      gamemgr::SetMainGRPCPort(hp->second);
    } else {
      logging::Warnf("failed to split host port for lumsdk grpc: {}", addr);
    }
  }

  if (auto web = netx::ListenTCP(WebapiListenAddr()); web) {
    servers.push_back(NewHTTPServer(std::move(*web), ui_api::webapi_http::New()));
  }
  return servers;
}

// ---------------------------------------------------------------- probes

bool IsTimeoutErr(const Error& err) {
  if (!err) return false;
  if (errors::Is(err, context::ErrDeadlineExceeded)) return true;
  // ProbeRequest raises the context error itself after a slow dial; the IPC layer has its own
  // deadline error, so both are checked.
  return errors::Is(err, core::ipc::ErrDeadlineExceeded);
}

// One deadline covers the dial, the write and the reads. Success needs only a first line that
// starts with "HTTP/", whatever its status.
Error internal::ProbeRequest(std::string_view name, std::chrono::nanoseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  const std::string url = fmt::format("http://{}/healthz", name);
  auto wrap = [&](Error e) { return errors::Wrapf(std::move(e), "Get \"{}\"", url); };
  Result<core::ipc::Conn> conn = core::ipc::Dial(name);
  if (!conn) return wrap(conn.error());
  // Dial is given no limit, so its time is checked afterwards: with a 10 ms limit, a dial that
  // took 12 ms is a timeout even though it connected.
  if (std::chrono::steady_clock::now() >= deadline) {
    return wrap(errors::Wrap(context::ErrDeadlineExceeded,
                             "(Client.Timeout exceeded while awaiting headers)"));
  }
  (void)conn->SetDeadline(deadline);
  const std::string req = fmt::format(
      "GET /healthz HTTP/1.1\r\nHost: {}\r\nUser-Agent: lumora-probe\r\nConnection: close\r\n\r\n",
      name);
  if (auto w = conn->Write(req); !w) return wrap(w.error());
  // Any answer counts; the body is not read.
  std::string head;
  char buf[512];
  // The status line may arrive in pieces, such as "HTTP/1.1 2" and then "00 OK\r\n", so reading
  // goes on until a line end.
  while (head.find("\r\n") == std::string::npos) {
    Result<std::size_t> n = conn->Read(buf);
    if (!n) return wrap(n.error());
    if (*n == 0) return wrap(errors::New("unexpected EOF"));
    head.append(buf, *n);
  }
  if (head.rfind("HTTP/", 0) != 0) return wrap(errors::New("malformed HTTP response"));
  return nullptr;
}

// True means the probe timed out, not that it succeeded. A refused dial or malformed reply returns
// false.
bool ProbeIPCOnce(std::string_view name, std::chrono::nanoseconds limit) {
  return IsTimeoutErr(internal::ProbeRequest(name, limit));
}

// Stops at the first attempt that does not time out, or silently after 50. With a 10 ms limit and
// prompt dials, that is about 50 × (10 + 10) ms, or one second.
void ProbeIPC(std::string_view name, std::chrono::nanoseconds limit) {
  for (int i = 0; i < 50; ++i) {
    if (!ProbeIPCOnce(name, limit)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Returns how many of the first attempts did not time out, 0 to 3.
int internal::ProbeServersWithLimit(std::chrono::nanoseconds limit) {
  const auto start = std::chrono::steady_clock::now();
  auto success = std::make_shared<std::atomic<std::int64_t>>(0);
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    // Must equal the number of names in the loop below: too high and the wait never ends, too low
    // and it ends early.
    int left = 3;
  };
  // Shared with the tasks because the caller may return while one is still notifying.
  auto pending = std::make_shared<Pending>();
  for (const char* name : {core::ipc::kLumPC_HTTP, core::ipc::kLumPC_WS, core::ipc::kLumSDK_gRPC}) {
    tasks::Go("ipc-probe", [name, limit, success, pending] {
      const bool timed_out = ProbeIPCOnce(name, limit);
      // Counted before `left` drops, so the waiter reads a complete total.
      if (!timed_out) success->fetch_add(1);
      {
        std::lock_guard lock(pending->mu);
        --pending->left;
      }
      pending->cv.notify_all();
      // Retries come after the countdown, so they do not hold up the caller.
      if (timed_out) ProbeIPC(name, limit);
    });
  }
  {
    std::unique_lock lock(pending->mu);
    pending->cv.wait(lock, [&] { return pending->left == 0; });
  }
  const std::int64_t n = success->load();
  // Allocated once and never destroyed, so it stays valid during process exit.
  static const logging::Logger& log = *new logging::Logger(logging::Named("ipc_probe"));
  log.WithCost(start).Debugf("probe servers completed success={}", n);
  return static_cast<int>(n);
}

void ProbeServers() { (void)internal::ProbeServersWithLimit(std::chrono::milliseconds(10)); }

}  // namespace lumora::app
