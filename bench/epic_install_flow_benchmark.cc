// The Epic install flow's page script: rendering the built-in script with an
// attempt's input, and one evaluation of it in a real browser page (headless
// Chromium; skipped where none is installed) on a mock launcher page whose
// app is installed, against a trivial expression on the same page.
#include <benchmark/benchmark.h>

#include <string>

#include "reference.h"
#include "remote_config/page_scripts/page_scripts.h"
#include "stores/epic/internal/install_flow_internal.h"
#include "stores/epic/testing/chromium.h"

namespace {

using lumora::Context;
namespace internal = lumora::stores::epic::internal;
namespace page_scripts = lumora::remote_config::page_scripts;

// Evaluated as one expression, this leaves its functions and state on globalThis, so later
// evaluations on the same page still find them. The single entry is marked installed and carries
// the same ns, cat and app as the ref in Input(). __dumpState returns nothing: its JSON goes to
// the console between the START and END lines.
constexpr const char* kMockPage = R"JS((() => {
  const entry = { namespace: 'ns', catalogId: 'cat', appName: 'app', isInstalled: true };
  const bridges = { installStates: { entities: { r1: { latestValue: entry } } },
    queues: { active: [], scheduled: [], failed: [] }, productHistories: { failures: [] } };
  globalThis.ue = { productinfo: {}, downloadmanager: {}, webmodal: {} };
  globalThis.__dumpState = () => {
    console.log('***STATE_DUMP:START***');
    console.log(JSON.stringify({ bridges }));
    console.log('***STATE_DUMP:END***');
  };
  return 'ok';
})())JS";

struct Browser {
  // Declared before chromium because members are destroyed in reverse order: the directory handed
  // to the browser outlives it.
  lumora::subprocess::TempDir dir;
  lumora::stores::epic::testing::Chromium chromium;
  bool ok = false;
  Browser() {
    const std::string path = lumora::stores::epic::testing::FindChromium();
    if (path.empty()) return;
    chromium = lumora::stores::epic::testing::StartChromium(path, dir.path(), "about:blank");
    // A start that yields no page address counts as no browser, and the benchmarks that need one
    // are skipped.
    ok = !chromium.page_ws.empty();
  }
};

// Started on the first call and shared by the later ones, so a run of the render benchmark alone
// launches no browser.
Browser& TheBrowser() {
  static Browser b;
  return b;
}

// Four targets, lib, page1, page2 and page3, with lib as the current one. Each pass adds one
// visibility entry too, which keeps both lists the same length. If encoding fails, the callers get
// an empty JSON object.
std::string Input() {
  internal::InstallFlowInput in;
  in.ref = {"ns", "cat", "app"};
  in.auto_install = true;
  in.current_target_id = "lib";
  for (int i = 0; i < 4; ++i) {
    in.targets.push_back({i == 0 ? "lib" : "page" + std::to_string(i), "Epic Games Launcher",
                          "page", std::string(internal::kLibraryURL), "ws://127.0.0.1/x"});
    in.visibility.push_back({});
  }
  auto json = internal::EpicInstallFlowInputJSON(in);
  return json ? *json : "{}";
}

void BM_RenderBuiltInInstallFlowScript(benchmark::State& state) {
  const std::string input = Input();
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto r = page_scripts::Epic_CDPInstallFlowScript(input, 60000);
    bytes = r.script.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["script_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RenderBuiltInInstallFlowScript);

// One evaluation on a kept connection to the mock page.
void Evaluate(benchmark::State& state, const std::string& expression) {
  Browser& b = TheBrowser();
  if (!b.ok) {
    state.SkipWithError("chromium is not installed");
    return;
  }
  auto client =
      internal::DialCDPWithWriteBuffer(Context::Background(), b.chromium.page_ws,
                                       internal::EpicCDPEvaluateWriteBufferSize(expression));
  if (!client) {
    state.SkipWithError(client.error().message().c_str());
    return;
  }
  // The dial and this setup come before the loop, so they are not timed. Running them again for a
  // further run of the benchmark just assigns the same globals anew.
  if (auto setup = (*client)->Evaluate(Context::Background(), kMockPage); !setup) {
    state.SkipWithError(setup.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto v = (*client)->Evaluate(Context::Background(), expression);
    if (!v) {
      // SkipWithError does not leave the loop by itself, hence the return.
      state.SkipWithError(v.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(v);
  }
}

void BM_EvaluateBuiltInInstallFlowScript(benchmark::State& state) {
  // The script is rendered once, as an argument, so the loop times its evaluation alone.
  Evaluate(state, page_scripts::Epic_CDPInstallFlowScript(Input(), 60000).script);
}
// Wall time, since the work is done in the browser's processes and this process's CPU time would
// miss it.
BENCHMARK(BM_EvaluateBuiltInInstallFlowScript)->UseRealTime();

void BM_EvaluateTrivialExpression(benchmark::State& state) {
  Evaluate(state, "JSON.stringify({status: 'completed'})");
}
BENCHMARK(BM_EvaluateTrivialExpression)->UseRealTime();

// The trivial expression padded to the built-in script's size: what the
// request's size alone costs.
void BM_EvaluateTrivialExpressionOfTheScriptsSize(benchmark::State& state) {
  const std::size_t size = page_scripts::Epic_CDPInstallFlowScript(Input(), 60000).script.size();
  std::string expression = "JSON.stringify({status: 'completed'}) /*";
  // The text so far has 40 characters and the closing mark adds 2, so a script of 10000 bytes gets
  // 9958 spaces. The comparison keeps the unsigned subtraction from wrapping when the script is
  // shorter than that.
  expression.append(size > expression.size() + 2 ? size - expression.size() - 2 : 0, ' ');
  expression += "*/";
  Evaluate(state, expression);
}
BENCHMARK(BM_EvaluateTrivialExpressionOfTheScriptsSize)->UseRealTime();

}  // namespace

// The first pair compares requests of equal size, leaving the script's own work as the difference;
// the second varies only the size.
int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(
      argc, argv,
      {{"BM_EvaluateBuiltInInstallFlowScript", "BM_EvaluateTrivialExpressionOfTheScriptsSize", 2.0},
       {"BM_EvaluateTrivialExpressionOfTheScriptsSize", "BM_EvaluateTrivialExpression", 120}});
}
