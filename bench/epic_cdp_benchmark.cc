// The Epic launcher's DevTools work: one evaluation round trip on a kept
// connection to a real browser page (headless Chromium; the benchmark is
// skipped where none is installed), against dialling a connection for each
// evaluation; and decoding a target list of 8 MiB, the largest one read.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <string>

#include <nlohmann/json.hpp>

#include "reference.h"
#include "stores/epic/internal/epic_internal.h"
#include "stores/epic/testing/chromium.h"

namespace {

using lumora::Context;
namespace internal = lumora::stores::epic::internal;

struct Browser {
  lumora::subprocess::TempDir dir;
  lumora::stores::epic::testing::Chromium chromium;
  bool ok = false;
  Browser() {
    const std::string path = lumora::stores::epic::testing::FindChromium();
    if (path.empty()) return;
    chromium = lumora::stores::epic::testing::StartChromium(path, dir.path(), "about:blank");
    ok = !chromium.page_ws.empty();
  }
};

// Destroyed at exit, which ends the browser.
Browser& TheBrowser() {
  static Browser b;
  return b;
}

void BM_EvaluateOnOneConnection(benchmark::State& state) {
  Browser& b = TheBrowser();
  if (!b.ok) {
    state.SkipWithError("chromium is not installed");
    return;
  }
  auto client = internal::DialCDPWithWriteBuffer(Context::Background(), b.chromium.page_ws, 8192);
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = (*client)->Evaluate(Context::Background(), "JSON.stringify({n: 1})");
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EvaluateOnOneConnection)->UseRealTime();

void BM_EvaluateWithDialEachTime(benchmark::State& state) {
  Browser& b = TheBrowser();
  if (!b.ok) {
    state.SkipWithError("chromium is not installed");
    return;
  }
  for (auto _ : state) {
    auto client = internal::DialCDPWithWriteBuffer(Context::Background(), b.chromium.page_ws, 8192);
    if (!client) {
      state.SkipWithError(client.error().message().c_str());
      return;
    }
    auto v = (*client)->Evaluate(Context::Background(), "JSON.stringify({n: 1})");
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_EvaluateWithDialEachTime)->UseRealTime();

// The dial alone (TCP connect on loopback and the WebSocket upgrade), what
// the kept connection saves per evaluation: set against the round trip on a
// kept connection, it shows how little of an evaluation's time the dial is
// (the round trip is the browser's work, in its renderer process).
void BM_DialOnly(benchmark::State& state) {
  Browser& b = TheBrowser();
  if (!b.ok) {
    state.SkipWithError("chromium is not installed");
    return;
  }
  for (auto _ : state) {
    auto client = internal::DialCDPWithWriteBuffer(Context::Background(), b.chromium.page_ws, 8192);
    if (!client) {
      state.SkipWithError(client.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(client);
  }
}
BENCHMARK(BM_DialOnly)->UseRealTime();

std::string TargetList(std::size_t bytes) {
  nlohmann::json list = nlohmann::json::array();
  std::string text;
  for (int i = 0; text.size() < bytes; ++i) {
    list.push_back(
        {{"id", std::to_string(i)},
         {"title", "Epic Games Store page " + std::to_string(i)},
         {"type", "page"},
         {"url", "https://store.epicgames.com/en-US/p/game-" + std::to_string(i)},
         {"webSocketDebuggerUrl", "ws://127.0.0.1:9333/devtools/page/" + std::to_string(i)}});
    if (i % 100 == 99) text = list.dump();
  }
  return list.dump();
}

void BM_DecodeTargetList8MiB(benchmark::State& state) {
  const std::string text = TargetList(8 * 1024 * 1024 - 32 * 1024);
  for (auto _ : state) {
    auto targets = internal::DecodeTargets(text);
    benchmark::DoNotOptimize(targets);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_DecodeTargetList8MiB)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv,
      {{"BM_EvaluateWithDialEachTime", "BM_EvaluateOnOneConnection", 4.0},
       {"BM_DialOnly", "BM_EvaluateOnOneConnection", 2.0}});
}
