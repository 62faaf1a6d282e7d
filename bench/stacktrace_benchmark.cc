// Memory and time of user-interface calls whose failure logs a WARN with a
// stack, each call on a new connection of its own (the server serves each
// connection on a thread of its own), against the same number of successful
// calls in the same run. The records go to a console-format writer (stack
// block included) on /dev/null, so every failing call resolves and writes
// its stack. Not a Google Benchmark: fixed call counts, figures printed.
//
//   lumora_bench_stacktrace [calls]     (default 1000 of each)
//
// The first call of each kind is made before measuring (the first stack
// written reads the program's debug information, once per process). Exits 1
// when the failing calls grew the resident set by 16 MB or more, took 2 ms or
// more on average, or did not all write a stack. Under AddressSanitizer run
// it with ASAN_OPTIONS=quarantine_size_mb=0: freed memory held in the
// sanitizer's quarantine counts as resident and hides what the code keeps.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/settings/settings.pb.h"
#include "core/errors/error.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/logging/logging.h"
#include "core/logging/std_writer.h"
#include "core/netx/listener.h"
#include "reference.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace {

using namespace lumora;
namespace settings = apis::lumpc::settings;

std::atomic<bool> g_fail{false};

// Console text of every record (stack block included) to /dev/null; counts
// the records that carried a stack.
class NullConsoleWriter final : public logging::Writer {
 public:
  NullConsoleWriter() : fd_(::open("/dev/null", O_WRONLY | O_CLOEXEC)) {}
  ~NullConsoleWriter() override { ::close(fd_); }
  errors::Error Flush() override { return nullptr; }
  logging::Level level() const override { return logging::Level::kDebug; }
  void SetLevel(logging::Level) override {}
  std::string String() const override { return "null-console"; }
  void Write(const logging::Log& record) override {
    const std::string text = logging::StdWriter::Format(record);
    if (::write(fd_, text.data(), text.size()) < 0) return;
    if (!record.stack_trace.empty()) stacks_.fetch_add(1);
  }
  int Stacks() const { return stacks_.load(); }

 private:
  int fd_;
  std::atomic<int> stacks_{0};
};

long ResidentBytes() {
  long size = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  const int n = std::fscanf(f, "%ld %ld", &size, &resident);
  std::fclose(f);
  return n == 2 ? resident * ::sysconf(_SC_PAGESIZE) : -1;
}

std::string StatusField(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return "?";
  char line[256];
  std::string out = "?";
  const std::size_t n = std::strlen(key);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, n) == 0 && line[n] == ':') {
      out = line + n + 1;
      out.erase(0, out.find_first_not_of(" \t"));
      out.erase(out.find_last_not_of(" \n") + 1);
    }
  }
  std::fclose(f);
  return out;
}

int Connect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// One request on a new connection; reads the whole answer (Content-Length).
bool CallOnNewConnection(const std::string& socket_path, std::string& buf) {
  static const std::string req =
      "GET /settings/get HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const int fd = Connect(socket_path);
  if (fd < 0) return false;
  bool ok = ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size());
  buf.clear();
  char chunk[4096];
  while (ok) {
    const std::size_t end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::size_t cl = buf.find("Content-Length: ");
      const std::size_t len = cl == std::string::npos ? 0 : std::stoul(buf.substr(cl + 16));
      if (buf.size() >= end + 4 + len) break;
    }
    const ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n <= 0)
      ok = false;
    else
      buf.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return ok;
}

struct Phase {
  long rss_growth = 0;
  std::vector<double> ms;
};

Phase Run(const std::string& socket_path, bool fail, int calls) {
  g_fail = fail;
  Phase p;
  p.ms.reserve(static_cast<std::size_t>(calls));
  std::string buf;
  const long before = ResidentBytes();
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    if (!CallOnNewConnection(socket_path, buf)) {
      std::fprintf(stderr, "call %d failed to complete\n", i);
      std::exit(2);
    }
    p.ms.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  p.rss_growth = ResidentBytes() - before;
  std::sort(p.ms.begin(), p.ms.end());
  return p;
}

void Print(const char* what, const Phase& p) {
  double sum = 0;
  for (double v : p.ms) sum += v;
  std::printf(
      "%-10s calls=%zu rss_growth=%.1f MB mean=%.3f ms p50=%.3f ms p99=%.3f ms max=%.3f ms\n", what,
      p.ms.size(), static_cast<double>(p.rss_growth) / (1 << 20), sum / p.ms.size(),
      p.ms[p.ms.size() / 2], p.ms[p.ms.size() * 99 / 100], p.ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;
  auto writer = std::make_shared<NullConsoleWriter>();
  logging::Global().SetOutput(writer);
  logging::Global().SetLevel(logging::Level::kWarn);

  char tmpl[] = "/tmp/stacktrace_bench.XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  core::ipc::SetSocketDir(dir);
  auto table = std::make_shared<ui_api::http_service::MethodTable>();
  table->On<settings::GetRequest, settings::GetResponse>(
      "Get",
      [](const Context&,
         const settings::GetRequest&) -> Result<std::unique_ptr<settings::GetResponse>> {
        if (g_fail) return tl::unexpected(errors::New("bench: the call fails"));
        return std::make_unique<settings::GetResponse>();
      });
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", table);
  auto l = core::ipc::Listen(core::ipc::kLumPC_HTTP);
  if (!l) {
    std::fprintf(stderr, "listen: %s\n", l.error().message().c_str());
    return 2;
  }
  auto server = ui_api::lumpc_http::New();
  std::thread serving([&server, listener = netx::FromIPC(std::move(*l))]() mutable {
    (void)server->Serve(std::move(listener));
  });
  const std::string path = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);

  // The first of each kind, apart: the first stack reads the debug information.
  const long rss0 = ResidentBytes();
  const Phase first_ok = Run(path, false, 1);
  const Phase first_fail = Run(path, true, 1);
  std::printf(
      "first ok call %.3f ms, first failing call %.3f ms, rss after both %.1f MB (+%.1f MB)\n",
      first_ok.ms[0], first_fail.ms[0], static_cast<double>(ResidentBytes()) / (1 << 20),
      static_cast<double>(ResidentBytes() - rss0) / (1 << 20));
  // Of that, mapped file pages (the program's own debug sections, read where
  // they lie; clean, so the kernel can take them back) and anonymous memory.
  std::printf("resident now: %s anonymous, %s file pages\n", StatusField("RssAnon").c_str(),
              StatusField("RssFile").c_str());
  const int stacks_before = writer->Stacks();

  const Phase ok = Run(path, false, calls);
  const Phase failing = Run(path, true, calls);
  const int stacks = writer->Stacks() - stacks_before;

  (void)server->Close();
  serving.join();
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.settings.Settings", nullptr);
  std::filesystem::remove_all(dir);

  Print("ok", ok);
  Print("failing", failing);
  std::printf("stacks written by failing calls: %d of %d\n", stacks, calls);
  auto mean = [](const Phase& p) {
    double s = 0;
    for (double v : p.ms) s += v;
    return s / p.ms.size();
  };
  const double fail_mean = mean(failing);
  // The goals: failing calls grow the resident set by under 16 MB, take
  // under 2 ms on average, and each writes its stack; the ok calls of the
  // same run are the reference.
  bool met = lumora::bench::PrintLimitGoal("failing call mean", fail_mean, "ok call mean", mean(ok),
                                           "ms", 2.0);
  met = lumora::bench::PrintLimitGoal(
            "failing calls rss growth", static_cast<double>(failing.rss_growth) / (1 << 20),
            "ok calls rss growth", static_cast<double>(ok.rss_growth) / (1 << 20), "MB", 16.0) &&
        met;
  met = lumora::bench::PrintLimitGoal("stacks missing or extra",
                                      static_cast<double>(std::abs(calls - stacks)),
                                      "failing calls", static_cast<double>(calls), "calls", 0) &&
        met;
  return met ? 0 : 1;
}
