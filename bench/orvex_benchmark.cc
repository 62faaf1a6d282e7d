// The emulator's control protocol over its Unix socket, against the gRPC
// stand-in: one GetStatus round trip (a small answer), and one ExecShell whose
// answer is exactly the 32 MiB the client accepts.
//
// Counters: bytes_per_second for the large answer; for the round trip,
// vs_status (the large answer's time as a multiple of one round trip, both
// measured in this run).
//
//   lumora_bench_orvex
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "reference.h"

#include "emulator/orvex/client.h"
#include "orvex/v1/orvex_service.pb.h"
#include "testing/orvex_stand_in/orvex_stand_in.h"

namespace {

namespace orvex = lumora::emulator::orvex;
namespace pb = ::orvex::v1;

struct Fixture {
  Fixture() {
    char tmpl[] = "/tmp/orvex-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    emu = lumora::orvex_stand_in::OrvexStandIn::Start(dir + "/orvex_0_grpc.sock");
    pb::EmulatorStatus status;
    status.set_phase(pb::PHASE_RUNNING);
    status.set_tss_state(pb::TSS_RUNNING);
    status.mutable_foreground_app()->set_package_name("com.example.game");
    emu->Reply("GetStatus", status);
    pb::ExecShellResponse big;
    // One tag byte and a four-byte length before the text: 32 MiB in all.
    big.set_stdout(std::string(orvex::kMaxReceiveMessageBytes - 5, 'x'));
    emu->Reply("ExecShell", big);
    auto made = orvex::OrvexServiceClient::Dial(emu->SocketPath());
    if (!made) {
      std::fprintf(stderr, "dial: %s\n", made.error().message().c_str());
      std::abort();
    }
    client = std::move(*made);
  }
  ~Fixture() {
    client.reset();
    emu.reset();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<lumora::orvex_stand_in::OrvexStandIn> emu;
  std::unique_ptr<orvex::OrvexServiceClient> client;
};

Fixture& Shared() {
  static Fixture* f = new Fixture();
  return *f;
}

double g_status_seconds = 0;

void BM_GetStatusRoundTrip(benchmark::State& state) {
  Fixture& f = Shared();
  pb::EmulatorStatus got;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (f.client->GetStatus(lumora::Context(), google::protobuf::Empty(), &got)) {
      state.SkipWithError("GetStatus failed");
      break;
    }
    benchmark::DoNotOptimize(got.phase());
  }
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (state.iterations() > 0) g_status_seconds = secs / static_cast<double>(state.iterations());
}
BENCHMARK(BM_GetStatusRoundTrip)->UseRealTime();

void BM_ThirtyTwoMiBAnswer(benchmark::State& state) {
  Fixture& f = Shared();
  pb::ExecShellResponse got;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (lumora::Error err = f.client->ExecShell(lumora::Context(), pb::ExecShellRequest(), &got);
        err) {
      state.SkipWithError(err.message().c_str());
      break;
    }
    benchmark::DoNotOptimize(got.stdout().size());
  }
  auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(orvex::kMaxReceiveMessageBytes));
  if (state.iterations() > 0 && g_status_seconds > 0) {
    state.counters["vs_status"] = secs / static_cast<double>(state.iterations()) / g_status_seconds;
  }
}
BENCHMARK(BM_ThirtyTwoMiBAnswer)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv, {{"BM_ThirtyTwoMiBAnswer", "BM_GetStatusRoundTrip", 2000}});
}
