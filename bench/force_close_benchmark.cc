// One force-close observation (the emulator facade's, behind its capture
// slot) over a process table of about 2000 processes, 20 of which run from
// the runtime directory, against the floor every observation starts with:
// for each process of /proc, one read of its stat file and one readlink of
// its exe link, in plain system calls (an observation reads no less to find
// the processes under the directory and their parents). procx::List of the
// same table is printed too; it reads more per process (the command line and
// the status) and is no floor. The ratios are printed after the run, each
// with its goal: within 2x of the floor, and no slower than 1.2x procx::List.
//
//   lumora_bench_force_close
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "android/emulator/force_close.h"
#include "platform/procx/procx.h"
#include "reference.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace procx = lumora::platform::procx;

constexpr int kTable = 2000;
constexpr int kUnderRoot = 20;

struct Table {
  Table() {
    char tmpl[] = "/tmp/lumora-bench-force-close-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::copy_file("/bin/sleep", root + "/orvex");
    const int have = static_cast<int>(procx::List().value_or(std::vector<procx::Info>{}).size());
    for (int i = 0; i < kUnderRoot; ++i) Spawn(root + "/orvex");
    for (int i = have + kUnderRoot; i < kTable; ++i) Spawn("/bin/sleep");
  }
  ~Table() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  void Spawn(const std::string& exe) {
    const char* argv[] = {exe.c_str(), "600", nullptr};
    pid_t pid = 0;
    if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, const_cast<char* const*>(argv),
                      environ) == 0) {
      pids.push_back(pid);
    }
  }
  std::string root;
  std::vector<pid_t> pids;
};

Table& TheTable() {
  static Table* t = new Table();
  return *t;
}

void BM_ForceCloseObservation(benchmark::State& state) {
  Table& t = TheTable();
  for (auto _ : state) {
    auto got = lumora::android::emulator::ObserveForceCloseTargets({t.root});
    if (!got) {
      state.SkipWithError(got.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(procx::HasRootCandidates(**got));
    (*got)->Close();
  }
  state.counters["processes"] = static_cast<double>(procx::List()->size());
}
BENCHMARK(BM_ForceCloseObservation)->Unit(benchmark::kMillisecond);

void BM_ProcessListing(benchmark::State& state) {
  TheTable();
  for (auto _ : state) {
    auto got = procx::List();
    benchmark::DoNotOptimize(got);
  }
}
BENCHMARK(BM_ProcessListing)->Unit(benchmark::kMillisecond);

void BM_StatAndExeFloor(benchmark::State& state) {
  TheTable();
  char buf[1024];
  char link[PATH_MAX];
  for (auto _ : state) {
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
      state.SkipWithError("cannot open /proc");
      return;
    }
    std::size_t bytes = 0;
    while (const dirent* e = ::readdir(d)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const std::string dir = std::string("/proc/") + e->d_name;
      if (const int fd = ::open((dir + "/stat").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) bytes += static_cast<std::size_t>(n);
        ::close(fd);
      }
      const ssize_t n = ::readlink((dir + "/exe").c_str(), link, sizeof link);
      if (n > 0) bytes += static_cast<std::size_t>(n);
    }
    ::closedir(d);
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_StatAndExeFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc =
      lumora::bench::RunWithReferences(argc, argv,
                                       {{"BM_ForceCloseObservation", "BM_StatAndExeFloor", 2},
                                        {"BM_ForceCloseObservation", "BM_ProcessListing", 1.2}});
  delete &TheTable();
  return rc;
}
