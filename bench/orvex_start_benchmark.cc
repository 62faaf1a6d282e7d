// The start of one Orvex instance to running against the fake `orvex`
// program, which serves its socket and reports Android booted at once: what
// is left is the process start, the socket poll (every 200 ms), the peer
// check and the first status poll. Each iteration stops the emulator again
// outside the timing. The reference, in the same run, is the floor of any
// start: a process started and waited for (/bin/true); the socket poll's
// 200 ms step is the rest of the limit.
//
//   lumora_bench_orvex_start
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "emulator/orvex/engine.h"
#include "emulator/orvex/internal/instance.h"
#include "reference.h"

extern char** environ;

namespace {

namespace orvex = lumora::emulator::orvex;

void BM_StartToRunning(benchmark::State& state) {
  char tmpl[] = "/tmp/orvex-start-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::filesystem::create_directories(dir + "/runtime");
  auto engine = orvex::NewEngine(LUMORA_FAKE_ORVEX, dir + "/runtime", dir + "/emu/avd",
                                 orvex::EngineDirs{dir + "/ipc", dir + "/logs"});
  if (engine->Init("")) std::abort();
  auto index = engine->CreateInstance("");
  auto inst =
      std::dynamic_pointer_cast<orvex::internal::OrvexInstance>(*engine->GetInstance(*index));
  for (auto _ : state) {
    lumora::Error err = inst->Start(lumora::Context::Background());
    if (err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    state.PauseTiming();
    inst->ForceStop();
    state.ResumeTiming();
  }
  inst->ForceStop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StartToRunning)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_ProcessStartFloor(benchmark::State& state) {
  char prog[] = "/bin/true";
  char* argv[] = {prog, nullptr};
  for (auto _ : state) {
    pid_t pid = -1;
    if (::posix_spawn(&pid, prog, nullptr, nullptr, argv, environ) != 0) {
      state.SkipWithError("spawn failed");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}
BENCHMARK(BM_ProcessStartFloor)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_StartToRunning", "BM_ProcessStartFloor", 400}});
}
