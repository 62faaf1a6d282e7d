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
#include "reference.h"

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
  state.counters["batches_per_s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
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
  state.counters["batches_per_s"] =
      benchmark::Counter(static_cast<double>(calls), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ConnectorQueue)->Unit(benchmark::kMillisecond)->UseRealTime();

constexpr double kGoalRatio = 6.0;

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv, {{"BM_ConnectorQueue", "BM_BareSendReference", kGoalRatio}});
}
