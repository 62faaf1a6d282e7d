// The console's platform games view once the application has connected the
// Epic Games Launcher's game library: the launcher's manifests under a HOME
// of the test's own, a game record on a database file of the test's own.
#include "app/console_platform_games.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "console/console/console.h"
#include "console/console/platform_games.h"
#include "console/debugconsole/debugconsole.h"
#include "core/boltdb/boltdb.h"
#include "platform/appinstalled/appinstalled.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "stores/epic/library.h"
#include "testing/db_fixture/db_fixture.h"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
namespace hs = ui_api::http_server;
namespace gr = records::game_repo;
using nlohmann::json;

// Each test gets its own launcher home, applications folder and database. The code under test
// reaches them through process-wide state (HOME, the applications roots, the database handle, the
// default Epic library), so two of these tests cannot run side by side in one process.
class ConsoleEpicGamesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Stays empty when HOME was unset, so TearDown can tell that case from an empty HOME and unset
    // it again.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    root_ = dir_.Path() + "/launcher";
    fs::create_directories(root_ + "/home");
    fs::create_directories(root_ + "/Applications/Epic Games Launcher.app/Contents/MacOS");
    ::setenv("HOME", (root_ + "/home").c_str(), 1);
    platform::appinstalled::SetApplicationsRoots(std::vector<std::string>{root_ + "/Applications"});
    ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), dir_.DbPath()));
    handler_ = console::NewHandler(nullptr);
    // Comes after HOME and the applications roots are set: the library outlives a single test, and
    // an earlier scan would have looked in other folders.
    stores::epic::DefaultLibrary().RescanForTesting();
  }
  void TearDown() override {
    // The view's Epic source is process-wide: the next test starts unconnected.
    console::SetEpicGameSource({});
    (void)core::boltdb::Handle().Close();
    platform::appinstalled::SetApplicationsRoots(std::nullopt);
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }

  void Manifest(const std::string& file, const std::string& ns, const std::string& cat,
                const std::string& art, const std::string& app_name, const std::string& folder) {
    fs::create_directories(folder);
    const std::string dir =
        root_ + "/home/Library/Application Support/Epic/EpicGamesLauncher/Data/Manifests";
    fs::create_directories(dir);
    const json j = {{"CatalogNamespace", ns},    {"CatalogItemId", cat},
                    {"ArtifactId", art},         {"AppName", app_name},
                    {"InstallLocation", folder}, {"bIsIncompleteInstall", false}};
    // The temporary stream closes at the end of this statement, so the manifest is complete on
    // disk before a request reads it.
    std::ofstream(dir + "/" + file, std::ios::binary | std::ios::trunc) << j.dump();
  }

  json PlatformGames() {
    hs::Request req;
    req.method = "GET";
    // No server parses this request, so target and path are both filled in by hand.
    req.target = req.path = "/api/platform-games";
    req.headers = {
        {"Host", "127.0.0.1:17108"},
        {std::string(console::debugconsole::kTokenHeader), console::debugconsole::RunToken()}};
    req.remote_addr = "127.0.0.1:5000";
    hs::Response r = handler_(req);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }

  db_fixture::TempDir dir_{"lumora-console-epic"};
  std::string root_;
  std::optional<std::string> saved_home_;
  hs::Handler handler_;
};

TEST_F(ConsoleEpicGamesTest, ListsTheLaunchersGamesWithNamesAndBindings) {
  const std::string games = root_ + "/games";
  // Written in the reverse of the expected order: games[0] must be Fn from A.item and games[1]
  // sugar from B.item, so a list in order of writing would fail.
  Manifest("B.item", "sugar", "cat-sugar", "Sugar", "SugarApp", games + "/Sugar");
  Manifest("A.item", "Fn", "cat-fn", "Fortnite", "FortniteApp", games + "/Fortnite");
  gr::GameRecord rec;
  rec.set_app_id(77);
  gr::GamePtr g = gr::NewGameFromProto(rec);
  // Differs from the manifest's "Fn" in case and outer spaces: the binding to app 77 must still be
  // found, while the view keeps the manifest's spelling.
  g->SetEpicNamespace(" FN ");
  ASSERT_FALSE(gr::DefaultStore().Save({g}));

  // Before the application connects the library the view says so.
  json j = PlatformGames();
  EXPECT_EQ(j["epic"]["games_error"], "Epic game list is unavailable");
  EXPECT_EQ(j["epic"]["games"], json::array());

  ConnectConsoleEpicGames();
  // The same handler answers again. It was made in SetUp, before the source was set, so the view
  // has to pick up the source after its creation.
  j = PlatformGames();
  // Refers into j, so j must not be assigned again below. Through a const reference, [] must not
  // name a missing key, hence the contains checks.
  const json& epic = j["epic"];
  EXPECT_FALSE(epic.contains("games_error")) << epic.dump();
  EXPECT_EQ(epic["client"]["installed"], true);
  ASSERT_EQ(epic["games"].size(), 2u) << epic.dump();
  EXPECT_EQ(epic["games"][0]["namespace"], "Fn");
  EXPECT_EQ(epic["games"][0]["lumora_app_id"], 77);
  ASSERT_EQ(epic["games"][0]["apps"].size(), 1u);
  const json& app = epic["games"][0]["apps"][0];
  EXPECT_EQ(app["name"], "FortniteApp");
  EXPECT_EQ(app["catalog_item_id"], "cat-fn");
  EXPECT_EQ(app["artifact_id"], "Fortnite");
  EXPECT_EQ(app["status"], "installed");
  EXPECT_EQ(app["install_dir"], games + "/Fortnite");
  EXPECT_EQ(epic["games"][1]["namespace"], "sugar");
  EXPECT_FALSE(epic["games"][1].contains("lumora_app_id"));
  EXPECT_EQ(epic["games"][1]["apps"][0]["name"], "SugarApp");
  // Both manifests count as local; Fn has a game record and sugar has none, which gives 2 = 1
  // mapped + 1 unmapped.
  EXPECT_EQ(epic["summary"], json({{"local", 2}, {"mapped", 1}, {"unmapped", 1}}));
}

}  // namespace
}  // namespace lumora::app
