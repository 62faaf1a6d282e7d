// A trivial routed request through the whole user-interface API pipeline
// (expectation check, proxy front, caller check, base middleware, method) on
// the Unix socket, one keep-alive connection of this process.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/settings/settings.pb.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/netx/listener.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace {

using namespace lumora;
namespace settings = apis::lumpc::settings;

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return -1;
  return fd;
}

// Sends one request and reads one answer with a Content-Length.
bool RoundTrip(int fd, const std::string& req, std::string& buf) {
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    return false;
  }
  buf.clear();
  char chunk[4096];
  for (;;) {
    const std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t cl = buf.find("Content-Length: ");
      const std::size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + len) return true;
    }
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

void BM_RoutedRequest(benchmark::State& state) {
  logging::Global().SetLevel(logging::Level::kError);
  char tmpl[] = "/tmp/lumpc_http_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  core::ipc::SetSocketDir(dir);
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  table->On<settings::GetRequest, settings::GetResponse>(
      "Get",
      [](const Context&,
         const settings::GetRequest&) -> Result<std::unique_ptr<settings::GetResponse>> {
        return std::make_unique<settings::GetResponse>();
      });
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", table);
  auto l = core::ipc::Listen(core::ipc::kLumPC_HTTP);
  auto server = ui_api::lumpc_http::New();
  std::thread serving([&server, listener = netx::FromIPC(std::move(*l))]() mutable {
    (void)server->Serve(std::move(listener));
  });
  const int fd = Connect(core::ipc::SocketPath(core::ipc::kLumPC_HTTP));
  const std::string req = "GET /settings/get HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string buf;
  std::vector<double> lat;
  lat.reserve(1 << 20);
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!RoundTrip(fd, req, buf)) {
      state.SkipWithError("request failed");
      break;
    }
    lat.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  ::close(fd);
  (void)server->Close();
  serving.join();
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", nullptr);
  std::filesystem::remove_all(dir);
  if (!lat.empty()) {
    std::sort(lat.begin(), lat.end());
    state.counters["p50_us"] = lat[lat.size() / 2];
    state.counters["p99_us"] = lat[lat.size() * 99 / 100];
    state.counters["req_per_s"] =
        benchmark::Counter(static_cast<double>(lat.size()), benchmark::Counter::kIsRate);
  }
}
BENCHMARK(BM_RoutedRequest)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
