// The add-on's process-tree window list against the plain list of all windows,
// on a display of its own: Xvfb with openbox, 256 windows of 30 processes in
// three levels (a launcher, 4 children, 25 grandchildren) opened by our X11
// client (testing/x11_window_client). The tree list reads /proc for every
// window's ancestors; vs_all is its time over getAllWindows' in the same run.
//
//   lumora_bench_windows [--benchmark_...]   (needs Xvfb, openbox and the
//   client, found where the build put them; LUMORA_X11_CLIENT, LUMORA_XVFB,
//   LUMORA_OPENBOX override the paths)
//
// A missing program is named and the run ends with status 1 before anything
// starts; whatever it started (the client, openbox, Xvfb) is ended on every
// way out. Its goal: the tree list within kGoalRatio of the plain list's time
// in the same run (the tree list adds a read of /proc per window's process).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "addon/src/windows.h"
#include "reference.h"
#include "testing/prerequisites.h"

namespace {

namespace w = lumora::addon::windows;

constexpr int kChildren = 4;
constexpr int kGrandchildren = 25;
constexpr int kWindows = 256;
constexpr int kProcesses = 1 + kChildren + kGrandchildren;
// The most the tree list may take against the plain list of all windows.
constexpr double kGoalRatio = 3.0;

pid_t g_launcher = 0;
double g_all_ns = 0;

const char* Path(const char* env, const char* fallback) {
  const char* v = std::getenv(env);
  return v && *v ? v : fallback;
}

pid_t Start(const char* program, std::vector<std::string> args, int* in = nullptr,
            int* out = nullptr) {
  int to[2] = {-1, -1}, from[2] = {-1, -1};
  if (in && ::pipe(to) != 0) return -1;
  if (out && ::pipe(from) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(in ? to[0] : devnull, 0);
    ::dup2(out ? from[1] : devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  if (in) {
    ::close(to[0]);
    *in = to[1];
  }
  if (out) {
    ::close(from[1]);
    *out = from[0];
  }
  return pid;
}

// Sends one command to the client and waits for its answer line.
std::string Ask(int in, FILE* out, const std::string& command) {
  static int counter = 0;
  const std::string tag = "b" + std::to_string(++counter);
  const std::string line = tag + " " + command + "\n";
  if (::write(in, line.data(), line.size()) < 0) return {};
  char buf[512];
  while (std::fgets(buf, sizeof buf, out)) {
    std::string answer(buf);
    if (answer.rfind("ok " + tag + " ", 0) == 0 || answer == "ok " + tag + "\n") return answer;
    if (answer.rfind("err " + tag, 0) == 0) return {};
  }
  return {};
}

void BM_AllWindows(benchmark::State& state) {
  std::vector<w::NativeWindowRecord> records(w::kListRecords);
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) n = w::ListWindows(0, true, false, records.data(), w::kListRecords);
  g_all_ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["windows"] = n;
}
BENCHMARK(BM_AllWindows)->Unit(benchmark::kMillisecond);

void BM_ProcessTreeWindows(benchmark::State& state) {
  std::vector<w::NativeWindowRecord> records(w::kListRecords);
  int n = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    n = w::ListWindows(static_cast<std::uint32_t>(g_launcher), true, true, records.data(),
                       w::kListRecords);
  }
  const double ns =
      std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() /
      static_cast<double>(state.iterations());
  state.counters["windows"] = n;
  if (g_all_ns > 0) state.counters["vs_all"] = ns / g_all_ns;
}
BENCHMARK(BM_ProcessTreeWindows)->Unit(benchmark::kMillisecond);

// Ends a child and reaps it; nothing for 0 or less.
void End(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // A client that went away answers a write with an error, not with SIGPIPE.
  ::signal(SIGPIPE, SIG_IGN);
  const char* client = Path("LUMORA_X11_CLIENT", LUMORA_X11_CLIENT_PATH);
  const char* xvfb = Path("LUMORA_XVFB", LUMORA_XVFB_PATH);
  const char* openbox = Path("LUMORA_OPENBOX", LUMORA_OPENBOX_PATH);
  for (const char* program : {client, xvfb, openbox}) {
    if (*program == 0 || ::access(program, X_OK) != 0) {
      std::fprintf(stderr, "lumora_bench_windows: cannot run '%s' (%s)\n", program,
                   *program == 0 ? "not found at configure" : std::strerror(errno));
      return 1;
    }
  }
  int number = 300 + ::getpid() % 200;
  while (::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) == 0 ||
         ::access(("/tmp/.X" + std::to_string(number) + "-lock").c_str(), F_OK) == 0) {
    ++number;
  }
  const std::string display = ":" + std::to_string(number);
  const pid_t server = Start(xvfb, {display, "-screen", "0", "1920x1080x24", "-nolisten", "tcp"});
  for (int i = 0;
       i < 600 && ::access(("/tmp/.X11-unix/X" + std::to_string(number)).c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::setenv("DISPLAY", display.c_str(), 1);
  pid_t manager = 0;
  w::NativeWindowRecord probe;
  for (int i = 0; i < 600 && w::ListWindows(0, true, false, &probe, 1) < 0; ++i) {
    if (manager == 0 || ::waitpid(manager, nullptr, WNOHANG) == manager) {
      manager = Start(openbox, {"--sm-disable"});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int in = -1, out_fd = -1;
  g_launcher = Start(client, {}, &in, &out_fd);
  FILE* out = g_launcher > 0 ? ::fdopen(out_fd, "r") : nullptr;
  if (out == nullptr) {
    std::fprintf(stderr, "lumora_bench_windows: could not start %s\n", client);
    End(g_launcher);
    End(manager);
    End(server);
    return 1;
  }
  // The tree: the launcher, 4 children, 25 grandchildren spread over them;
  // 256 windows spread over the 30 processes.
  std::vector<std::string> routes{""};
  for (int c = 0; c < kChildren; ++c) {
    Ask(in, out, "spawn");
    routes.push_back("@" + std::to_string(c) + " ");
  }
  for (int g = 0; g < kGrandchildren; ++g) {
    const int c = g % kChildren;
    Ask(in, out, "@" + std::to_string(c) + " spawn");
    routes.push_back("@" + std::to_string(c) + " @" + std::to_string(g / kChildren) + " ");
  }
  bool ok = true;
  for (int p = 0; p < kProcesses; ++p) {
    const int count = kWindows / kProcesses + (p < kWindows % kProcesses ? 1 : 0);
    ok = !Ask(in, out,
              routes[static_cast<std::size_t>(p)] + "many " + std::to_string(count) + " w=40 h=30")
              .empty() &&
         ok;
  }
  std::vector<w::NativeWindowRecord> records(w::kListRecords);
  const int tree = w::ListWindows(static_cast<std::uint32_t>(g_launcher), true, true,
                                  records.data(), w::kListRecords);
  std::printf("setup: %s, %d processes, tree list holds %d windows\n", ok ? "ok" : "FAILED",
              kProcesses, tree);
  int rc = 1;
  if (ok && tree == kWindows) {
    rc = lumora::bench::RunAndJudge({{"BM_ProcessTreeWindows", "BM_AllWindows", kGoalRatio}});
  }
  ::close(in);
  std::fclose(out);
  End(g_launcher);
  End(manager);
  End(server);
  benchmark::Shutdown();
  return rc;
}
