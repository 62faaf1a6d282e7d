// The local game candidates over the real store listings: a HOME of the
// test's own with a Steam library and Epic manifests, an Applications folder
// with bundles and the Epic Games Launcher, and game records in a database
// file of the test's own.

#include "app/candidate_stores.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/boltdb/boltdb.h"
#include "core/tasks/tasks.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "platform/appinstalled/appinstalled.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "records/game_repo/store.h"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
namespace boltdb = core::boltdb;
namespace game_repo = records::game_repo;
namespace bt = platform::bundle::testing;
using namespace std::chrono_literals;

// Creates missing parent folders first, because an ofstream does not, and replaces an earlier file
// at the same path.
void Write(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

class CandidateStoresTest : public ::testing::Test {
 protected:
  // Points the home folder, application roots, data folders, database and hooks into one temporary
  // folder, then wires the real listings. These settings are process-wide, so TearDown has to undo
  // them.
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-candidate-stores-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // Resolves links in the path; on macOS /tmp is itself a link to /private/tmp.
    dir_ = fs::canonical(tmpl).string();
    home_ = dir_ + "/home";
    apps_ = dir_ + "/Applications";
    fs::create_directories(home_);
    fs::create_directories(apps_ + "/Epic Games Launcher.app/Contents/MacOS");
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.c_str(), 1);
    platform::appinstalled::SetApplicationsRoots(std::vector<std::string>{apps_});
    // The hooks capture copies of the paths, not the fixture, so they hold no pointer to a test
    // object that has ended.
    game_repo::internal::SetDataDirsForTesting([d = dir_] {
      game_repo::DataDirs dirs;
      dirs.data_root = d + "/data";
      return dirs;
    });
    ASSERT_FALSE(boltdb::InitDatabase(boltdb::Handle(), dir_ + "/lumora.db"));
    gamemgr::internal::BundleHooks bh;
    bh.icon_cache_root = [d = dir_] { return d + "/caches/local_game_icons"; };
    gamemgr::internal::SetBundleHooks(bh);
    gamemgr::internal::CandidateHooks ch;
    ch.applications_roots = [a = apps_] { return std::vector<std::string>{a}; };
    gamemgr::internal::SetCandidateHooks(ch);
    WireLocalGameCandidateStores();
  }
  // Resets the hooks, then waits for background tasks before the database is closed and the folder
  // removed, since a running task could still be using either.
  void TearDown() override {
    gamemgr::SetLocalGameCandidateStores({});
    gamemgr::internal::SetCandidateHooks({});
    gamemgr::internal::SetBundleHooks({});
    core::tasks::WaitForIdle(60s);
    (void)boltdb::Close();
    game_repo::internal::SetDataDirsForTesting(nullptr);
    platform::appinstalled::SetApplicationsRoots(std::nullopt);
    ::setenv("HOME", saved_home_.c_str(), 1);
    fs::remove_all(dir_);
  }

  // Uses the name for both the title and the install folder, and creates that folder so that the
  // manifest points at something that exists.
  void SteamGame(const std::string& id, const std::string& name) {
    const std::string root = home_ + "/Library/Application Support/Steam";
    fs::create_directories(root + "/steamapps/common/" + name);
    Write(root + "/steamapps/appmanifest_" + id + ".acf",
          "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"" + name +
              "\"\n\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"" + name +
              "\"\n\t\"SizeOnDisk\"\t\t\"100\"\n}\n");
  }
  // Writes the manifest in either case. With installed false, its InstallLocation names a folder
  // that was never made, as for a game deleted by hand.
  void EpicGame(const std::string& ns, bool installed) {
    const std::string dir = dir_ + "/epic/" + ns;
    if (installed) fs::create_directories(dir);
    // The item and artifact ids are the same for every game and no title is given, so the
    // namespace alone tells the games apart.
    nlohmann::json j = {{"CatalogNamespace", ns},
                        {"CatalogItemId", "cat"},
                        {"ArtifactId", "art"},
                        {"InstallLocation", dir}};
    Write(home_ + "/Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests/" + ns +
              ".item",
          j.dump());
  }
  // Makes an application bundle whose category marks it as a game.
  void Bundle(const std::string& name) {
    bt::BundleLayout layout;
    layout.executable = "Game";
    layout.extra_strings = {{"CFBundleExecutable", "Game"},
                            {"LSApplicationCategoryType", "public.app-category.games"}};
    ASSERT_FALSE(bt::MakeBundle(apps_ + "/" + name, layout));
  }
  // Saves a game record that ties app_id to a store game. A zero steam or an empty epic leaves
  // that link unset.
  void Bound(std::uint64_t app_id, std::uint64_t steam, const std::string& epic) {
    auto got = game_repo::DefaultStore().GetOrNew(app_id);
    ASSERT_TRUE(got);
    if (steam != 0) got->first->SetSteamAppID(steam);
    if (!epic.empty()) got->first->SetEpicNamespace(epic);
    ASSERT_FALSE(game_repo::DefaultStore().Save({got->first}));
  }

  std::string dir_, home_, apps_, saved_home_;
};

TEST_F(CandidateStoresTest, CandidatesFromTheRealStoresAndBundles) {
  SteamGame("20", "Beta");
  SteamGame("10", "alpha");
  EpicGame("nsmapped", true);
  EpicGame("nsunmapped", true);
  // This one has a record (701) but no install folder, so it must not be offered.
  EpicGame("nsgone", false);
  EpicGame("nssteam", true);
  // The record's namespace differs in case from the manifest's, and the two must still match.
  Bound(700, 0, "NSMAPPED");
  Bound(701, 0, "nsgone");
  Bound(702, 20, "nssteam");  // the same app as Steam 20: offered as Steam only
  Bundle("Zeta.app");
  Bundle("delta.app");
  auto got = gamemgr::ListLocalGameCandidates(Context());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> names;
  for (const auto& c : *got) {
    names.push_back(c.Name + "/" + std::to_string(static_cast<int>(c.Provider)) + "/" +
                    std::to_string(c.MappedAppID));
  }
  // Each entry is name/provider/mapped id, with 0 for no record. Steam comes first, then Epic,
  // then bundles, each group sorted without regard to case: by bytes, Beta would precede alpha.
  // The Epic game without a record, nsunmapped, is left out, while Steam's alpha stays with 0.
  EXPECT_EQ(names, (std::vector<std::string>{"alpha/2/0", "Beta/2/702", "nsmapped/4/700",
                                             "delta/1/0", "Zeta/1/0"}));
}

}  // namespace
}  // namespace lumora::app
