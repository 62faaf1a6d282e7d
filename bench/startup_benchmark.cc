// Whole-run timing of the back end as a program: from starting `lumora` until
// start-up has succeeded, and from SIGTERM until the process has ended. Each
// run has a fresh home directory and no network (the server addresses
// resolve to nothing reachable: the proxy variables point at a closed local
// port). bench/startup.sh builds and runs it the way scripts/run.sh builds
// the back end.
//
//   lumora_bench_startup <lumora program> [runs] [idle seconds]
//
// Runs alternate between the default log level and LUMORA_LOG_LEVEL=error,
// the reference measured in the same run: the default level's p50 and p99
// are printed with their ratio to the reference's. With idle seconds (say
// 120), one more run at the default level stays up that long and its resident
// memory, peak and thread count are printed before it is stopped.
//
// "Ready" is the moment the four user-interface sockets exist and the process
// handles SIGTERM (the last socket and the stop's signal watch come right
// before the driver logs "main started" and gives the ready signal): the
// same sign at both levels, as LUMORA_LOG_LEVEL=error writes no INFO record. At the default level
// the time of "main started" in main.log is printed too, and so is the stop's own account of its
// last step (the database close and the log flush: "kits_cost" of "shutdown completed" on the
// program's standard output, kept in the home). Both are polled every 200 µs.
// The first run of each level (cold file-system caches, a new database) is
// left out of the figures and printed apart.
//
// Goals: the default level's start to ready and SIGTERM to exit, p50 and p99,
// each as a ratio to the reference's figure of the same run (so that a loaded
// machine, which slows both, cannot fail it alone), every run exiting with
// status 0, and idle memory < 150 MB. The absolute figures are printed beside
// them (the aim on an idle machine: ready p50 < 30 ms, p99 < 100 ms, exit p99
// < 100 ms), not judged.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "reference.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// The most the default level may cost against LUMORA_LOG_LEVEL=error, at the
// same ready sign. The default level writes its INFO records (a few hundred
// microseconds at start-up); the stop also flushes more of them.
constexpr double kReadyP50Goal = 1.2;
constexpr double kReadyP99Goal = 1.5;
constexpr double kExitP50Goal = 1.5;
constexpr double kExitP99Goal = 2.0;

std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Run {
  double ready_ms = -1;
  double exit_ms = -1;
  int status = -1;
  double idle_rss_kb = -1;
  double logged_ms = -1;  // "main started" in main.log (default level only)
  double kits_ms = -1;    // the stop's own account of its last step (default level only)
};

// A duration as the log writes it ("812µs", "1.5ms", "2.1s"), in ms; -1 when
// it is none.
double DurationMs(const std::string& text) {
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str()) return -1;
  const std::string unit(end);
  if (unit == "ns") return v / 1e6;
  if (unit == "µs" || unit == "us") return v / 1e3;
  if (unit == "ms") return v;
  if (unit == "s") return v * 1e3;
  return -1;
}

// The value of " key=<value>" on the console line whose text is `msg` (the
// stop's report goes to the console: main.log is closed by then).
std::string ConsoleField(const std::string& console, const std::string& msg,
                         const std::string& key) {
  const std::size_t at = console.find(" " + msg + " | ");
  if (at == std::string::npos) return "";
  const std::size_t line_end = console.find('\n', at);
  const std::string line =
      console.substr(at, line_end == std::string::npos ? std::string::npos : line_end - at);
  const std::size_t v = line.find(" " + key + "=");
  if (v == std::string::npos) return "";
  const std::size_t b = v + key.size() + 2;
  return line.substr(b, line.find(' ', b) - b);
}

// The user-interface sockets that start-up opens (HTTP, WebSocket, the two
// gRPC ones), the last of them right before "main started".
constexpr int kUISockets = 4;

int Sockets(const std::string& dir) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec);
       !ec && it != std::filesystem::end(it); it.increment(ec)) {
    if (it->is_socket(ec)) ++n;
  }
  return n;
}

std::string Status(pid_t pid, const std::string& key);

// Whether the process catches SIGTERM: its orderly stop's signal watch is in
// place. (Not the blocked set: a thread blocks every signal for a moment
// while it starts another.)
bool HandlesSigterm(pid_t pid) {
  const std::uint64_t bit = std::uint64_t{1} << (SIGTERM - 1);
  return (std::strtoull(Status(pid, "SigCgt").c_str(), nullptr, 16) & bit) != 0;
}

std::string Status(pid_t pid, const std::string& key) {
  const std::string status = Read("/proc/" + std::to_string(pid) + "/status");
  const std::size_t at = status.find(key + ":");
  if (at == std::string::npos) return "?";
  std::size_t b = status.find_first_not_of(" \t", at + key.size() + 1);
  return status.substr(b, status.find('\n', b) - b);
}

Run Once(const std::string& program, const char* level, int idle_seconds = 0) {
  char tmpl[] = "/tmp/lumora-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const std::string log = home + "/Library/Logs/Lumora/main.log";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("HOME=", 0) != 0 && v.rfind("LUMORA_LOG_LEVEL=", 0) != 0) env.push_back(v);
  }
  env.push_back("HOME=" + home);
  if (level != nullptr) env.push_back(std::string("LUMORA_LOG_LEVEL=") + level);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  const std::string console = home + "/console.txt";
  posix_spawn_file_actions_addopen(&fa, 1, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);

  Run r;
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int spawned = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  const std::string ipc = home + "/Library/Caches/Lumora/run/ipc";
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    if (Sockets(ipc) >= kUISockets && HandlesSigterm(pid)) {
      r.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // At the default level the driver's record says when start-up ended.
  while (level == nullptr && r.ready_ms >= 0 && Clock::now() - t0 < std::chrono::seconds(30)) {
    if (Read(log).find("\"main started\"") != std::string::npos) {
      r.logged_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  if (idle_seconds > 0 && r.ready_ms >= 0) {
    std::this_thread::sleep_for(std::chrono::seconds(idle_seconds));
    std::printf("after %d s idle: VmRSS %s, VmHWM %s, threads %s\n", idle_seconds,
                Status(pid, "VmRSS").c_str(), Status(pid, "VmHWM").c_str(),
                Status(pid, "Threads").c_str());
    r.idle_rss_kb = std::atof(Status(pid, "VmRSS").c_str());
  }
  const auto t1 = Clock::now();
  ::kill(pid, SIGTERM);
  if (r.ready_ms < 0) ::kill(pid, SIGKILL);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  if (level == nullptr) {
    r.kits_ms = DurationMs(ConsoleField(Read(console), "shutdown completed", "kits_cost"));
  }
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return r;
}

struct Stats {
  double p50 = 0, p99 = 0, min = 0, max = 0;
};

Stats Of(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  Stats s;
  s.p50 = v[v.size() / 2];
  // The 99th percentile of a few runs is their largest.
  s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
  s.min = v.front();
  s.max = v.back();
  return s;
}

void Report(const char* what, const Stats& s, const Stats& ref) {
  std::printf(
      "%-16s p50 %8.1f ms  p99 %8.1f ms  (min %.1f, max %.1f)   reference p50 %8.1f ms "
      "p99 %8.1f ms   ratio p50 %.2fx p99 %.2fx\n",
      what, s.p50, s.p99, s.min, s.max, ref.p50, ref.p99, s.p50 / ref.p50, s.p99 / ref.p99);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <lumora program> [runs] [idle seconds]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
  const int idle = argc > 3 ? std::max(0, std::atoi(argv[3])) : 0;
  // No network: every outbound request meets a closed local port.
  ::setenv("HTTP_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:9", 1);
  ::setenv("http_proxy", "http://127.0.0.1:9", 1);
  ::setenv("https_proxy", "http://127.0.0.1:9", 1);
  ::unsetenv("NO_PROXY");
  ::unsetenv("no_proxy");
  struct Level {
    const char* name;
    const char* value;  // null: the default
    std::vector<double> ready, exit, logged, kits;
    Run first;
    int bad_exits = 0;
  };
  Level levels[] = {{"default", nullptr, {}, {}, {}, {}, {}, 0},
                    {"error", "error", {}, {}, {}, {}, {}, 0}};
  for (int i = 0; i < runs + 1; ++i) {
    for (Level& l : levels) {
      const Run r = Once(argv[1], l.value);
      if (r.ready_ms < 0) {
        std::fprintf(stderr, "run %d (%s) failed: not ready, status %d\n", i, l.name, r.status);
        return 1;
      }
      // An exit other than status 0 is counted (and breaks the goal), not hidden.
      if (r.status != 0) ++l.bad_exits;
      if (i == 0) {
        l.first = r;
        continue;
      }
      l.ready.push_back(r.ready_ms);
      l.exit.push_back(r.exit_ms);
      if (r.logged_ms >= 0) l.logged.push_back(r.logged_ms);
      if (r.kits_ms >= 0) l.kits.push_back(r.kits_ms);
    }
  }
  for (const Level& l : levels) {
    std::printf("first run (%s)    start to ready %.1f ms, SIGTERM to exit %.1f ms\n", l.name,
                l.first.ready_ms, l.first.exit_ms);
  }
  std::printf("%d runs each; reference: LUMORA_LOG_LEVEL=error in the same run\n", runs);
  const Stats ready = Of(levels[0].ready), ready_ref = Of(levels[1].ready);
  const Stats exit = Of(levels[0].exit), exit_ref = Of(levels[1].exit);
  Report("start to ready", ready, ready_ref);
  Report("SIGTERM to exit", exit, exit_ref);
  if (!levels[0].logged.empty()) {
    const Stats logged = Of(levels[0].logged);
    std::printf("\"main started\" in main.log (default level) p50 %.1f ms p99 %.1f ms\n",
                logged.p50, logged.p99);
  }
  if (!levels[0].kits.empty()) {
    const Stats kits = Of(levels[0].kits);
    std::printf(
        "the stop's kits step (database close, log flush; its own kits_cost) p50 %.1f ms "
        "p99 %.1f ms\n",
        kits.p50, kits.p99);
  }
  for (const Level& l : levels) {
    std::printf("%s: %d of %d runs did not exit with status 0 after SIGTERM\n", l.name, l.bad_exits,
                runs + 1);
  }
  // The goals are ratios to the same-run reference at the same ready sign, so
  // that a loaded machine moves both sides alike; the absolute figures are
  // printed beside them.
  using lumora::bench::PrintGoal;
  const bool ready50 = PrintGoal("start to ready p50 (default level)", ready.p50,
                                 "LUMORA_LOG_LEVEL=error p50", ready_ref.p50, "ms", kReadyP50Goal);
  const bool ready99 = PrintGoal("start to ready p99 (default level)", ready.p99,
                                 "LUMORA_LOG_LEVEL=error p99", ready_ref.p99, "ms", kReadyP99Goal);
  const bool exit50 = PrintGoal("SIGTERM to exit p50 (default level)", exit.p50,
                                "LUMORA_LOG_LEVEL=error p50", exit_ref.p50, "ms", kExitP50Goal);
  const bool exit99 = PrintGoal("SIGTERM to exit p99 (default level)", exit.p99,
                                "LUMORA_LOG_LEVEL=error p99", exit_ref.p99, "ms", kExitP99Goal);
  std::printf(
      "absolute figures (not judged): ready p50 %.1f ms p99 %.1f ms (aim < 30 / < 100 ms on an "
      "idle machine), exit p99 %.1f ms (aim < 100 ms)\n",
      ready.p50, ready.p99, exit.p99);
  bool met = ready50 && ready99 && exit50 && exit99 && levels[0].bad_exits == 0 &&
             levels[1].bad_exits == 0;
  if (idle > 0) {
    const Run r = Once(argv[1], nullptr, idle);
    const bool idle_met =
        lumora::bench::PrintLimitGoal("idle RSS (default level)", r.idle_rss_kb / 1024.0,
                                      "the first run's start-up", 0, "MB", 150);
    met = met && r.idle_rss_kb >= 0 && idle_met;
  }
  std::printf("goal (every ratio above met, every run exited with status 0): %s\n",
              met ? "met" : "MISSED");
  return met ? 0 : 1;
}
