// The local start targets: a cold scan of an Applications folder of 200
// bundles, each with an .icns icon to convert, against the scan's 4 s budget;
// and the cost of an icon-cache hit (one stat and one small hash), against a
// bare stat of the same icon.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "gamemgr/gamemgr/local_bundle.h"
#include "gamemgr/gamemgr/local_candidates.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "reference.h"

namespace {

namespace fs = std::filesystem;
namespace gm = lumora::gamemgr;
namespace bt = lumora::platform::bundle::testing;

constexpr int kBundles = 200;

struct Fixture {
  std::string dir;
  std::string apps;
  std::string cache;

  Fixture() {
    char tmpl[] = "/tmp/lumora-bench-local-targets-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    apps = dir + "/Applications";
    cache = dir + "/caches/local_game_icons";
    for (int i = 0; i < kBundles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Game%03d.app", i);
      const std::string bundle = apps + "/" + name;
      bt::BundleLayout layout;
      layout.executable = "Game";
      layout.extra_strings = {{"CFBundleExecutable", "Game"}, {"CFBundleIconFile", "AppIcon"}};
      if (bt::MakeBundle(bundle, layout) ||
          bt::WriteIcns(bundle + "/Contents/Resources/AppIcon.icns", static_cast<uint8_t>(i), 80,
                        160)) {
        std::abort();
      }
    }
    gm::internal::BundleHooks bh;
    bh.icon_cache_root = [c = cache] { return c; };
    gm::internal::SetBundleHooks(bh);
    gm::internal::CandidateHooks ch;
    ch.applications_roots = [a = apps] { return std::vector<std::string>{a}; };
    gm::internal::SetCandidateHooks(ch);
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ColdCandidateScan(benchmark::State& state) {
  Fixture& f = F();
  std::size_t found = 0;
  double worst = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(f.cache);
    gm::internal::ResetCandidateCache();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto list = gm::ListLocalPCGameExecutableCandidates(lumora::Context(), true);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    worst = std::max(worst, s);
    found = list ? list->size() : 0;
  }
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["worst_s"] = worst;
  state.counters["budget_s"] = 4;
  // The scan ran out of budget when it did not see every bundle.
  state.counters["within_budget"] = found == kBundles ? 1 : 0;
}
BENCHMARK(BM_ColdCandidateScan)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_IconCacheHit(benchmark::State& state) {
  Fixture& f = F();
  const std::string icon = f.apps + "/Game000.app/Contents/Resources/AppIcon.icns";
  if (gm::PrepareMacOSAppIconPath(icon).empty()) state.SkipWithError("no converted icon");
  for (auto _ : state) {
    std::string png = gm::PrepareMacOSAppIconPath(icon);
    benchmark::DoNotOptimize(png);
  }
}
BENCHMARK(BM_IconCacheHit)->Unit(benchmark::kMicrosecond);

// The floor of a cache hit: one stat of the same icon.
void BM_StatFloor(benchmark::State& state) {
  Fixture& f = F();
  const std::string icon = f.apps + "/Game000.app/Contents/Resources/AppIcon.icns";
  for (auto _ : state) {
    struct stat st {};
    benchmark::DoNotOptimize(::stat(icon.c_str(), &st));
  }
}
BENCHMARK(BM_StatFloor)->Unit(benchmark::kMicrosecond);

}  // namespace

// The cold scan's reference is its budget (printed as budget_s beside
// worst_s); the cache hit's is a bare stat.
int main(int argc, char** argv) {
  return lumora::bench::RunWithReferences(argc, argv, {{"BM_IconCacheHit", "BM_StatFloor", 8}});
}
