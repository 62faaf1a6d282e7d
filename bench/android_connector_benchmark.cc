// One Orvex player's connector send queue: 10,000 messages offered as the
// connector code offers them (the producer keeps the queue below its bound of
// 100, so nothing is dropped) and sent in arrays of at most 10 to an instance
// that answers at once. Counter batches_per_s: instance calls per second.
//
// Reference measured in the same run: the same 10,000 messages encoded and
// joined into arrays of 10 and handed straight to the instance (no queue, no
// task, no lock): the floor of the work the queue must do. The ratio printed
// after the run is the queue's time over the floor's.
//
// Goal: the queue within 6x of the floor. The difference is the queue's lock
// and copies and, above all, the hand-over of each burst to the flush on the
// player's executor (a worker's wake-up, about 10 us on the machine of
// writing, where a release build measured 4.1-4.4x pinned to two cores); the
// floor hands nothing over. The program prints the figure, the reference and
// the goal on one line and exits 1 when the goal is missed.
//
//   lumora_bench_android_connector
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "android/emulator/connector_command.h"
#include "android/emulator/orvex_player.h"
#include "android/emulator/player_work.h"
#include "android/emulator/testing/fake_backend.h"
#include "core/tasks/tasks.h"

namespace {

namespace emu = lumora::android::emulator;
using namespace std::chrono_literals;

constexpr int kMessages = 10000;
constexpr int kChunk = 10;

std::vector<emu::ConnectorOutgoingCommand> Messages() {
  std::vector<emu::ConnectorOutgoingCommand> out;
  out.reserve(kMessages);
  for (int i = 0; i < kMessages; ++i) {
    out.push_back({"activity_set_result", 1700000000000 + i,
                   "{\"activity_id\":\"" + std::to_string(i) + "\",\"result_code\":-1}"});
  }
  return out;
}

emu::PlayerOptions Options() {
  emu::PlayerOptions o;
  o.window_props = [](std::uint64_t) { return std::pair<std::string, std::string>(); };
  return o;
}

void BM_BareSendReference(benchmark::State& state) {
  const auto messages = Messages();
  auto inst = std::make_shared<emu::testing::FakeInstance>(1);
  std::int64_t calls = 0;
  for (auto _ : state) {
    std::vector<std::string> batch;
    for (int i = 0; i < kMessages; ++i) {
      batch.push_back(emu::EncodeConnectorCommand(messages[i]));
      if (batch.size() == kChunk) {
        (void)inst->SendConnectorMessage(lumora::Context(), emu::JoinConnectorMessages(batch));
        batch.clear();
        ++calls;
      }
    }
    state.PauseTiming();
    inst = std::make_shared<emu::testing::FakeInstance>(1);
    state.ResumeTiming();
  }
  state.counters["batches_per_s"] = benchmark::Counter(static_cast<double>(calls),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BareSendReference)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ConnectorQueue(benchmark::State& state) {
  const auto messages = Messages();
  std::int64_t calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto inst = std::make_shared<emu::testing::FakeInstance>(1);
    auto player = emu::NewOrvexPlayer(lumora::Context(), 0, 1, "com.game", inst, Options());
    (void)player->Start(lumora::Context());
    state.ResumeTiming();
    for (int i = 0; i < kMessages; i += kChunk) {
      while (player->ConnectorPendingForTesting() > 100 - kChunk) std::this_thread::yield();
      player->SendCommand(std::vector<emu::ConnectorOutgoingCommand>(
          messages.begin() + i, messages.begin() + i + kChunk));
    }
    while (player->ConnectorPendingForTesting() > 0) std::this_thread::yield();
    state.PauseTiming();
    calls += static_cast<std::int64_t>(inst->ConnectorSent().size());
    player->Shutdown(lumora::Context());
    (void)lumora::android::emulator::WaitForPlayerWork(60s);
    state.ResumeTiming();
  }
  state.counters["batches_per_s"] = benchmark::Counter(static_cast<double>(calls),
                                                       benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectorQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr double kGoalRatio = 6.0;

// The console reporter that also keeps each benchmark's real time per
// iteration, by the name it was registered with.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.iterations == 0 || run.error_occurred) continue;
      const std::string full = run.benchmark_name();
      times_[full.substr(0, full.find('/'))] =
          run.real_accumulated_time / static_cast<double>(run.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  double Time(const std::string& name) const {
    auto it = times_.find(name);
    return it == times_.end() ? -1 : it->second;
  }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const double queue = reporter.Time("BM_ConnectorQueue");
  const double floor = reporter.Time("BM_BareSendReference");
  if (queue <= 0 || floor <= 0) {
    std::printf("connector queue: not measured (filtered out), goal not judged\n");
    return 0;
  }
  const double ratio = queue / floor;
  const bool met = ratio <= kGoalRatio;
  std::printf("connector queue %.3f ms against the bare send %.3f ms (same run): ratio %.2fx, "
              "goal <= %.1fx %s\n",
              queue * 1e3, floor * 1e3, ratio, kGoalRatio, met ? "met" : "NOT met");
  return met ? 0 : 1;
}
