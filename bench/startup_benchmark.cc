// Whole-run timing of the back end as a program: from starting `lumora` until
// start-up has succeeded, and from SIGTERM until the process has ended. Each run has a fresh home
// directory. bench/startup.sh builds and runs it the way scripts/run.sh
// builds the back end.
//
//   lumora_bench_startup <lumora program> [runs]
//
// "Ready" is the moment main.log holds "main started" (the driver logs it
// right before it gives the ready signal); the file is polled every 200 µs.
// The first run (cold file-system caches, a new database) is reported apart.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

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
};

Run Once(const std::string& program) {
  char tmpl[] = "/tmp/lumora-bench-XXXXXX";
  const std::string home = ::mkdtemp(tmpl);
  const std::string log = home + "/Library/Logs/Lumora/main.log";
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string v = *e;
    if (v.rfind("HOME=", 0) != 0 && v.rfind("LUMORA_LOG_LEVEL=", 0) != 0) env.push_back(v);
  }
  env.push_back("HOME=" + home);
  std::vector<char*> envp;
  for (auto& v : env) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string prog = program;
  char* argv[] = {prog.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);

  Run r;
  pid_t pid = -1;
  const auto t0 = Clock::now();
  const int spawned = ::posix_spawn(&pid, prog.c_str(), &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) return r;
  while (Clock::now() - t0 < std::chrono::seconds(30)) {
    if (Read(log).find("\"main started\"") != std::string::npos) {
      r.ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  const auto t1 = Clock::now();
  ::kill(pid, SIGTERM);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.exit_ms = std::chrono::duration<double, std::milli>(Clock::now() - t1).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  std::error_code ec;
  std::filesystem::remove_all(home, ec);
  return r;
}

void Report(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const double median = v[v.size() / 2];
  std::printf("%-18s median %8.1f ms   min %8.1f ms   max %8.1f ms\n", what, median, v.front(),
              v.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <lumora program> [runs]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;
  std::vector<double> ready, exit;
  Run first;
  for (int i = 0; i < runs; ++i) {
    const Run r = Once(argv[1]);
    if (r.ready_ms < 0 || r.status != 0) {
      std::fprintf(stderr, "run %d failed: ready %.1f ms, status %d\n", i, r.ready_ms, r.status);
      return 1;
    }
    if (i == 0) {
      first = r;
      continue;
    }
    ready.push_back(r.ready_ms);
    exit.push_back(r.exit_ms);
  }
  std::printf("first run          start to ready %.1f ms, SIGTERM to exit %.1f ms\n",
              first.ready_ms, first.exit_ms);
  Report("start to ready", ready);
  Report("SIGTERM to exit", exit);
  return 0;
}
