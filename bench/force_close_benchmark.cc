// One force-close observation (the emulator facade's, behind its capture
// slot) over a process table of about 2000 processes, 20 of which run from
// the runtime directory, against a bare listing of the same table (the floor
// every observation starts with). The ratio vs the listing is printed after
// the run.
//
//   lumora_bench_force_close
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

}  // namespace

int main(int argc, char** argv) {
  const int rc = lumora::bench::RunWithReferences(
      argc, argv, {{"BM_ForceCloseObservation", "BM_ProcessListing"}});
  delete &TheTable();
  return rc;
}
