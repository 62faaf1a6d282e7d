// One listing of the local game candidates over the real store listings: a
// HOME with 200 Steam games and 200 Epic manifests (all mapped by game
// records), and an Applications folder of 200 game bundles. Its reference,
// in the same run, is walking the same folders and reading every file once.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/candidate_stores.h"
#include "core/boltdb/boltdb.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "gamemgr/gamemgr/local_game_candidates.h"
#include "platform/appinstalled/appinstalled.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "records/game_repo/store.h"
#include "reference.h"

namespace {

namespace fs = std::filesystem;
namespace gm = lumora::gamemgr;
namespace bt = lumora::platform::bundle::testing;
namespace game_repo = lumora::records::game_repo;

// Builds a throwaway game library once and times two benchmarks over it: a candidate listing and a
// plain read of the files. The shared fixture makes a temporary folder, points HOME, the
// Applications roots, the data folders and the database into it, then fills it with kEach games of
// each kind. Hooks and store wiring come last, and both benchmarks reach the fixture through F(),
// so its cost stays outside their timed loops.
constexpr int kEach = 200;

void Write(const std::string& path, const std::string& text) {
  // An ofstream does not create missing folders, so the parent chain has to exist before the file
  // is opened.
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct Fixture {
  std::string dir;

  Fixture() {
    char tmpl[] = "/tmp/lumora-bench-local-game-candidates-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    // mkdtemp has replaced the X characters in place, which is why the template is a writable
    // array and is copied only now.
    dir = tmpl;
    const std::string home = dir + "/home";
    const std::string apps = dir + "/Applications";
    fs::create_directories(apps + "/Epic Games Launcher.app/Contents/MacOS");
    ::setenv("HOME", home.c_str(), 1);
    lumora::platform::appinstalled::SetApplicationsRoots(std::vector<std::string>{apps});
    // The lambda owns a copy of the path, so it holds no pointer to the fixture. It is installed,
    // and the database opened, before the loop first uses the default store.
    game_repo::internal::SetDataDirsForTesting([d = dir] {
      game_repo::DataDirs dirs;
      dirs.data_root = d + "/data";
      return dirs;
    });
    if (lumora::core::boltdb::InitDatabase(lumora::core::boltdb::Handle(), dir + "/lumora.db")) {
      std::abort();
    }
    const std::string steam = home + "/Library/Application Support/Steam/steamapps";
    const std::string epic =
        home + "/Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests";
    // For i = 7 the loop makes Steam app 1007, Epic namespace nsGame007, game record 5007 and
    // Game007.app, so no two rounds share a file or a record.
    for (int i = 0; i < kEach; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "Game%03d", i);
      const std::string id = std::to_string(1000 + i);
      fs::create_directories(steam + "/common/" + name);
      Write(steam + "/appmanifest_" + id + ".acf",
            "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"" + name +
                "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"" + name +
                "\"\n\t\"SizeOnDisk\"\t\t\"100\"\n}\n");
      const std::string ns = std::string("ns") + name;
      const std::string install = dir + "/epic/" + name;
      fs::create_directories(install);
      // The JSON is joined without escaping, so the name and path must hold no quotes or
      // backslashes. The namespace must equal the one set on the record below, as it is the value
      // the two have in common.
      Write(epic + "/" + name + ".item", "{\"CatalogNamespace\":\"" + ns +
                                             "\",\"CatalogItemId\":\"cat\",\"ArtifactId\":\"art\","
                                             "\"InstallLocation\":\"" +
                                             install + "\"}");
      auto got = game_repo::DefaultStore().GetOrNew(5000 + i);
      if (!got) std::abort();
      got->first->SetEpicNamespace(ns);
      if (game_repo::DefaultStore().Save({got->first})) std::abort();
      bt::BundleLayout layout;
      layout.executable = "Game";
      layout.extra_strings = {{"CFBundleExecutable", "Game"},
                              {"LSApplicationCategoryType", "public.app-category.games"}};
      if (bt::MakeBundle(apps + "/" + name + ".app", layout)) std::abort();
    }
    gm::internal::BundleHooks bh;
    bh.icon_cache_root = [d = dir] { return d + "/caches/local_game_icons"; };
    gm::internal::SetBundleHooks(bh);
    gm::internal::CandidateHooks ch;
    ch.applications_roots = [apps] { return std::vector<std::string>{apps}; };
    gm::internal::SetCandidateHooks(ch);
    // Runs once the folders, records and hooks are all in place.
    lumora::app::WireLocalGameCandidateStores();
  }
  ~Fixture() { fs::remove_all(dir); }
};

Fixture& F() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ListLocalGameCandidates(benchmark::State& state) {
  // Builds the fixture before the loop, so a first call here is not timed.
  F();
  std::size_t n = 0;
  for (auto _ : state) {
    auto got = gm::ListLocalGameCandidates(lumora::Context());
    if (!got) state.SkipWithError(got.error().message().c_str());
    // Holds the size of the latest listing, or 0 if it failed; the counter is not a sum over
    // iterations.
    n = got ? got->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["candidates"] = static_cast<double>(n);
}
BENCHMARK(BM_ListLocalGameCandidates)->Unit(benchmark::kMillisecond);

// The floor of a listing: walking the same folders and reading every file in
// them once.
void BM_ReadFilesFloor(benchmark::State& state) {
  // The walk starts at the top of the fixture, so it also reads the database file beside the game
  // folders.
  const fs::path root = F().dir;
  std::size_t bytes = 0;
  std::string content;
  for (auto _ : state) {
    bytes = 0;
    std::error_code ec;
    // The error_code overloads report failures through ec instead of throwing. The type check
    // below writes to ec too, but increment sets it afresh before the loop condition tests it.
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      bytes += content.size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_ReadFilesFloor)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The two strings must equal the registered benchmark names, so renaming a function means
  // changing them here as well.
  return lumora::bench::RunWithReferences(
      argc, argv, {{"BM_ListLocalGameCandidates", "BM_ReadFilesFloor", 25}});
}
