// A trivial routed request through the whole user-interface API pipeline
// (expectation check, proxy front, caller check, base middleware, method) on
// the Unix socket, one keep-alive connection of this process; its floor is a
// bare echo over the same kind of socket (a thread that reads a request and
// writes the routed answer's bytes), measured in the same loop, a run of
// requests of each in turn, and the ratio of the two is printed at the end (with the
// load average, since a loaded machine moves both figures). Also a failing call (a WARN with a
// stack) on a new connection each: the first, the mean of the next ones, and the memory they add
// after the first 20.
//
// Each series is also measured alone first (a long run of requests in a row),
// printed as information. Goals printed at the end, on the turns: routed p99
// within 3x of the floor's p99 (the absolute p99 is printed beside it: on a
// virtual machine the echo's own p99 moves between 30 and 60 µs, so a fixed
// mark judges the machine, not the route); a failing call on a new connection
// < 2 ms (the first too; an ok call on a new connection is its reference),
// under 1 MB added after the first 20. Exits 1 when a goal is missed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/settings/settings.pb.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/background.h"
#include "core/logging/logging.h"
#include "core/logging/std_writer.h"
#include "core/netx/listener.h"
#include "reference.h"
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

struct Figures {
  double p50_us = 0, p99_us = 0;
};
Figures g_routed, g_floor, g_routed_alone, g_floor_alone, g_routed_first, g_routed_rest,
    g_floor_first;
double g_fail_first_ms = -1, g_fail_mean_ms = -1, g_fail_rss_mb = -1, g_ok_new_conn_ms = -1;

Figures Percentiles(std::vector<double>& lat) {
  Figures f;
  if (lat.empty()) return f;
  std::sort(lat.begin(), lat.end());
  f.p50_us = lat[lat.size() / 2];
  f.p99_us = lat[lat.size() * 99 / 100];
  return f;
}

long ResidentBytes() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

// The floor: a bare echo over a Unix socket of its own, a thread that reads
// requests (up to the blank line) and writes a fixed answer of the same size
// as the routed one.
class FloorEcho {
 public:
  FloorEcho() {
    char tmpl[] = "/tmp/lumpc_http_floor.XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/echo.sock";
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path_.c_str());
    if (::bind(lfd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(lfd_, 4) != 0) {
      return;
    }
    echo_ = std::thread([this] {
      const int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      std::string in;
      char chunk[4096];
      for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof(chunk));
        if (n <= 0) break;
        in.append(chunk, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = in.find("\r\n\r\n")) != std::string::npos) {
          in.erase(0, end + 4);
          if (::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL) < 0) break;
        }
      }
      ::close(fd);
    });
  }
  ~FloorEcho() {
    if (echo_.joinable()) {
      ::shutdown(lfd_, SHUT_RDWR);
      echo_.join();
    }
    ::close(lfd_);
    std::filesystem::remove_all(dir_);
  }
  bool Listening() const { return echo_.joinable(); }
  const std::string& Path() const { return path_; }
  // Takes the answer the routed server gave, so that both send as many bytes.
  void SetAnswer(std::string answer) { answer_ = std::move(answer); }

 private:
  std::string dir_, path_;
  int lfd_ = -1;
  std::string answer_;
  std::thread echo_;
};

// The settings service's Get, answering an empty record: the cheap call that
// both the routed request and the handler alone measure.
std::shared_ptr<ui_api::http_service::MethodTable> SettingsGetTable() {
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  table->On<settings::GetRequest, settings::GetResponse>(
      "Get",
      [](const Context&,
         const settings::GetRequest&) -> Result<std::unique_ptr<settings::GetResponse>> {
        return std::make_unique<settings::GetResponse>();
      });
  return table;
}

void InstallSettingsGet() {
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", SettingsGetTable());
}

// The routed request and its floor on their own kept connections, in turns
// of a run of requests each, so that both meet the same moments of a loaded
// machine (run one after the other, each would be a figure of another
// moment).
void BM_RoutedRequest(benchmark::State& state) {
  logging::Global().SetLevel(logging::Level::kError);
  char tmpl[] = "/tmp/lumpc_http_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  core::ipc::SetSocketDir(dir);
  InstallSettingsGet();
  auto l = core::ipc::Listen(core::ipc::kLumPC_HTTP);
  auto server = ui_api::lumpc_http::New();
  std::thread serving([&server, listener = netx::FromIPC(std::move(*l))]() mutable {
    (void)server->Serve(std::move(listener));
  });
  const int fd = Connect(core::ipc::SocketPath(core::ipc::kLumPC_HTTP));
  const std::string req = "GET /settings/get HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string buf;
  FloorEcho floor;
  bool ready = floor.Listening() && RoundTrip(fd, req, buf);
  floor.SetAnswer(buf);
  const int floor_fd = ready ? Connect(floor.Path()) : -1;
  ready = ready && floor_fd >= 0;
  if (!ready) state.SkipWithError("set-up failed");
  std::vector<double> lat, floor_lat;
  lat.reserve(1 << 20);
  floor_lat.reserve(1 << 20);
  auto timed = [&buf, &req](int conn, std::vector<double>& out) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!RoundTrip(conn, req, buf)) return false;
    out.push_back(
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    return true;
  };
  // Runs of kRun requests to each in turn: a routed request meets the server
  // as a run of cheap calls does (the next request right behind the answer),
  // and both series still meet the same moments of the machine.
  constexpr int kRun = 64;
  // Before the turns: each series alone, a long run of requests in a row,
  // where every routed request finds the worker waiting on its connection.
  if (ready && g_routed_alone.p99_us == 0) {
    constexpr int kAlone = 20000;
    std::vector<double> alone, floor_alone;
    alone.reserve(kAlone);
    floor_alone.reserve(kAlone);
    for (int i = 0; i < kAlone && ready; ++i) ready = timed(fd, alone);
    for (int i = 0; i < kAlone && ready; ++i) ready = timed(floor_fd, floor_alone);
    g_routed_alone = Percentiles(alone);
    g_floor_alone = Percentiles(floor_alone);
  }
  // Where the routed tail lies: the first request of each run (its
  // connection idle through the floor's run) apart from the others.
  std::vector<double> first_lat, floor_first_lat;
  for (auto _ : state) {
    if (!ready) break;
    bool ok = true;
    for (int i = 0; i < kRun && ok; ++i) {
      ok = timed(floor_fd, floor_lat);
      if (ok && i == 0) floor_first_lat.push_back(floor_lat.back());
    }
    for (int i = 0; i < kRun && ok; ++i) {
      ok = timed(fd, lat);
      if (ok && i == 0) first_lat.push_back(lat.back());
    }
    if (!ok) {
      state.SkipWithError("request failed");
      break;
    }
  }
  if (floor_fd >= 0) ::close(floor_fd);
  ::close(fd);
  (void)server->Close();
  serving.join();
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", nullptr);
  std::filesystem::remove_all(dir);
  if (lat.empty() || floor_lat.empty()) return;
  const std::size_t n = lat.size();
  {
    // The others: every routed figure but the first of each run.
    std::vector<double> rest;
    rest.reserve(lat.size());
    for (std::size_t i = 0; i < lat.size(); ++i) {
      if (i % kRun != 0) rest.push_back(lat[i]);
    }
    g_routed_first = Percentiles(first_lat);
    g_floor_first = Percentiles(floor_first_lat);
    g_routed_rest = Percentiles(rest);
  }
  g_routed = Percentiles(lat);
  g_floor = Percentiles(floor_lat);
  state.counters["p50_us"] = g_routed.p50_us;
  state.counters["p99_us"] = g_routed.p99_us;
  state.counters["floor_p50_us"] = g_floor.p50_us;
  state.counters["floor_p99_us"] = g_floor.p99_us;
  state.counters["req_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RoutedRequest)->UseRealTime();

// The same request through the same handler, without sockets or threads: the
// share of the routed request that is the pipeline's own work.
double g_handler_us = -1;
void BM_HandlerAlone(benchmark::State& state) {
  logging::Global().SetLevel(logging::Level::kError);
  InstallSettingsGet();
  const ui_api::http_server::Handler handler = ui_api::lumpc_http::NewHandler();
  ui_api::http_server::Request req;
  req.ctx = core::ipc::WithConnInfo(
      Context(), core::ipc::ConnInfo{static_cast<std::uint32_t>(::getpid()), "bench"});
  req.method = "GET";
  req.target = req.path = "/settings/get";
  req.headers = {{"Host", "x"}};
  req.remote_addr = "bench";
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ui_api::http_server::Response resp = handler(req);
    if (resp.status != 200) {
      state.SkipWithError("call failed");
      break;
    }
    benchmark::DoNotOptimize(resp.body.data());
  }
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", nullptr);
  if (state.iterations() > 0) {
    g_handler_us =
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() /
        static_cast<double>(state.iterations());
  }
}
BENCHMARK(BM_HandlerAlone);

// One request on a new connection; reads the whole answer.
bool CallOnNewConnection(const std::string& path, const std::string& req, std::string& buf) {
  const int fd = Connect(path);
  if (fd < 0) return false;
  const bool ok = RoundTrip(fd, req, buf);
  ::close(fd);
  return ok;
}

// A failing call (its WARN carries a stack, resolved on a logging thread as
// in the product and written to a console-format writer on /dev/null) on a
// new connection each, against a successful call on
// a new connection in the same run.
void BM_FailingCallOnNewConnection(benchmark::State& state) {
  logging::Global().SetLevel(logging::Level::kWarn);
  const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  logging::Global().SetOutput(std::make_shared<logging::StdWriter>(null_fd, null_fd));
  // As the process wiring has it: a new stack is resolved on a logging thread.
  logging::SetBackgroundStacks(true);
  char tmpl[] = "/tmp/lumpc_http_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  core::ipc::SetSocketDir(dir);
  auto table = SettingsGetTable();
  table->On<settings::ListRequest, settings::ListResponse>(
      "List",
      [](const Context&,
         const settings::ListRequest&) -> Result<std::unique_ptr<settings::ListResponse>> {
        return tl::unexpected(errors::New("bench: the call fails"));
      });
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", table);
  auto l = core::ipc::Listen(core::ipc::kLumPC_HTTP);
  auto server = ui_api::lumpc_http::New();
  std::thread serving([&server, listener = netx::FromIPC(std::move(*l))]() mutable {
    (void)server->Serve(std::move(listener));
  });
  const std::string path = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
  const std::string fail = "GET /settings/list HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string ok = "GET /settings/get HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string buf;
  auto timed = [&](const std::string& req) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!CallOnNewConnection(path, req, buf)) return -1.0;
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  };
  (void)timed(ok);  // the server's first connection, apart
  g_fail_first_ms = timed(fail);
  for (int i = 1; i < 20; ++i) (void)timed(fail);
  // Their records written, so that what the resolver keeps counts in the first 20.
  (void)logging::WaitWritten(std::chrono::minutes(1));
  const long rss20 = ResidentBytes();
  double fail_sum = 0, ok_sum = 0;
  int n = 0;
  for (auto _ : state) {
    const double f = timed(fail);
    const double o = timed(ok);
    if (f < 0 || o < 0) {
      state.SkipWithError("call failed");
      break;
    }
    fail_sum += f;
    ok_sum += o;
    ++n;
  }
  (void)logging::WaitWritten(std::chrono::minutes(1));
  g_fail_rss_mb = static_cast<double>(ResidentBytes() - rss20) / (1 << 20);
  (void)server->Close();
  serving.join();
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", nullptr);
  std::filesystem::remove_all(dir);
  logging::Global().SetLevel(logging::Level::kError);
  if (n > 0) {
    g_fail_mean_ms = fail_sum / n;
    g_ok_new_conn_ms = ok_sum / n;
    state.counters["fail_ms"] = g_fail_mean_ms;
    state.counters["ok_ms"] = g_ok_new_conn_ms;
  }
}
BENCHMARK(BM_FailingCallOnNewConnection)->Iterations(500)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  bool all_met = true;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  double load[3] = {-1, -1, -1};
  if (::getloadavg(load, 3) == 3) {
    std::printf("load average %.2f %.2f %.2f on %ld cores\n", load[0], load[1], load[2],
                ::sysconf(_SC_NPROCESSORS_ONLN));
  }
  if (g_floor.p99_us > 0 && g_routed.p99_us > 0) {
    std::printf(
        "routed p50 %.1f us p99 %.1f us; floor (bare echo) p50 %.1f us p99 %.1f us; "
        "ratio p50 %.2fx p99 %.2fx\n",
        g_routed.p50_us, g_routed.p99_us, g_floor.p50_us, g_floor.p99_us,
        g_routed.p50_us / g_floor.p50_us, g_routed.p99_us / g_floor.p99_us);
    if (g_handler_us > 0) {
      std::printf("the handler alone (no sockets): %.1f us a call, %.0f%% of the routed p50\n",
                  g_handler_us, 100 * g_handler_us / g_routed.p50_us);
    }
    if (g_routed_alone.p99_us > 0 && g_floor_alone.p99_us > 0) {
      std::printf(
          "each alone (20,000 in a row): routed p50 %.1f us p99 %.1f us; floor p50 %.1f us "
          "p99 %.1f us; ratio p99 %.2fx\n",
          g_routed_alone.p50_us, g_routed_alone.p99_us, g_floor_alone.p50_us, g_floor_alone.p99_us,
          g_routed_alone.p99_us / g_floor_alone.p99_us);
    }
    if (g_routed_first.p99_us > 0) {
      std::printf(
          "routed, the first of each run of 64 (1 in 64, its connection idle meanwhile): "
          "p50 %.1f us p99 %.1f us; the others: p50 %.1f us p99 %.1f us; the floor's "
          "first of each run (its thread idle meanwhile): p50 %.1f us p99 %.1f us\n",
          g_routed_first.p50_us, g_routed_first.p99_us, g_routed_rest.p50_us, g_routed_rest.p99_us,
          g_floor_first.p50_us, g_floor_first.p99_us);
    }
    std::printf("routed p99 %.1f us (absolute, for information; 50 us was the old mark)\n",
                g_routed.p99_us);
    all_met &= lumora::bench::PrintGoal("routed p99", g_routed.p99_us, "bare echo p99",
                                        g_floor.p99_us, "us", 3.0);
  }
  if (g_fail_first_ms >= 0 && g_fail_mean_ms >= 0) {
    std::printf(
        "failing call on a new connection: first %.3f ms, mean %.3f ms (ok call %.3f ms, "
        "ratio %.2fx), +%.2f MB after the first 20\n",
        g_fail_first_ms, g_fail_mean_ms, g_ok_new_conn_ms, g_fail_mean_ms / g_ok_new_conn_ms,
        g_fail_rss_mb);
    const bool met = g_fail_first_ms < 2 && g_fail_mean_ms < 2 && g_fail_rss_mb < 1;
    std::printf(
        "goal failing call on a new connection: first %.3f ms, mean %.3f ms, +%.2f MB "
        "after the first 20, against an ok call on a new connection %.3f ms (same run): "
        "goal < 2 ms, first too, < 1 MB: %s\n",
        g_fail_first_ms, g_fail_mean_ms, g_fail_rss_mb, g_ok_new_conn_ms, met ? "met" : "MISSED");
    all_met &= met;
  }
  return all_met ? 0 : 1;
}
