// Push fan-out: the time from publishing a push to the last of 4 connected
// user interfaces having been handed its envelope. The connections are
// in-memory, so the figure is the hub's own cost (encoding, fan-out, history)
// without socket time. The reference, in the same run, is the floor of a
// fan-out: the record encoded once and written to the same 4 connections
// directly.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/context/context.h"
#include "reference.h"
#include "ui_api/ws/hub.h"

namespace {

namespace ws = lumora::ui_api::ws;

// Counts writes; Recv blocks until the connection is closed.
class CountingConn : public ws::Conn {
 public:
  explicit CountingConn(std::atomic<int>* writes) : writes_(writes) {}
  lumora::Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return nullptr;
  }
  std::string LocalAddr() const override { return "bench"; }
  std::string RemoteAddr() const override { return "bench"; }
  std::optional<std::string> Recv() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    return std::nullopt;
  }
  lumora::Error Write(std::string) override {
    writes_->fetch_add(1, std::memory_order_release);
    return nullptr;
  }

 private:
  std::atomic<int>* writes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

void BM_PushFanOutTo4(benchmark::State& state) {
  ws::Hub::Options options;
  options.tick = std::chrono::milliseconds(60000);  // no scans during the run
  ws::Hub hub(options);
  std::atomic<int> writes{0};
  std::vector<std::shared_ptr<CountingConn>> conns;
  for (int i = 0; i < 4; ++i) {
    conns.push_back(std::make_shared<CountingConn>(&writes));
    hub.AddConn(conns.back());
  }
  apis::lumpc::m::ws::Message_RESTORE_WINDOW record;
  const lumora::Context ctx;
  for (auto _ : state) {
    const int before = writes.load(std::memory_order_acquire);
    auto sent = hub.SendWithMetadata(ctx, apis::lumpc::m::ws::RESTORE_WINDOW, &record, nullptr);
    benchmark::DoNotOptimize(sent);
    while (writes.load(std::memory_order_acquire) < before + 4) {
    }
  }
  for (auto& c : conns) {
    hub.ClearConn(c);
    (void)c->Close();
  }
}
BENCHMARK(BM_PushFanOutTo4)->UseRealTime();

void BM_FanOutFloor(benchmark::State& state) {
  std::atomic<int> writes{0};
  std::vector<std::shared_ptr<CountingConn>> conns;
  for (int i = 0; i < 4; ++i) conns.push_back(std::make_shared<CountingConn>(&writes));
  apis::lumpc::m::ws::Message_RESTORE_WINDOW record;
  for (auto _ : state) {
    std::string payload = record.SerializeAsString();
    for (auto& c : conns) (void)c->Write(payload);
    benchmark::DoNotOptimize(payload);
  }
  for (auto& c : conns) (void)c->Close();
}
BENCHMARK(BM_FanOutFloor)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv,
                                          {{"BM_PushFanOutTo4", "BM_FanOutFloor", 150}});
}
