// The Steam routes on the user-interface server of this process, over the
// Steam game manager with a stand-in Steam client, a real game store and a
// driven clock.
#include "stores/steam_gamemgr_http/steam_gamemgr_http.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/boltdb/boltdb.h"
#include "records/game_repo/store.h"
#include "stores/mapping_refresh/testing/route_server.h"
#include "stores/steam_gamemgr/steam_gamemgr.h"
#include "stores/steam_gamemgr/testing/fake_driver.h"
#include "testing/db_fixture/db_fixture.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::stores::steam_gamemgr_http {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using steam_gamemgr::testing::FakeDriver;
using steam_gamemgr::testing::Installed;

// Registration in SetUp and removal in TearDown must use the same name.
constexpr std::string_view kService = "apis.lumpc.steam_gamemgr.SteamGamemgr";

// Drives the routes through a running server, with the manager's outer edges replaced: the fake
// driver, the manual clock and a lookup that maps nothing. Time moves only when a test advances
// the clock.
class SteamRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.Path().empty());
    ASSERT_FALSE(core::boltdb::InitDatabase(db_, dir_.DbPath()));
    store_ = std::make_unique<records::game_repo::Store>(db_);
    steam_gamemgr::Options o;
    o.driver = &driver_;
    o.store = store_.get();
    o.clock = &clock_;
    // Answers no mappings, so ids stay unbound, and keeps only the size of each request. The mutex
    // is needed because the monitor's refresh can call this while the test thread runs.
    o.lookup = [this](const Context&, const std::vector<std::uint64_t>& ids)
        -> Result<std::vector<steam_gamemgr::AppIDMapping>> {
      std::lock_guard l(mu_);
      asked_.push_back(ids.size());
      return std::vector<steam_gamemgr::AppIDMapping>{};
    };
    o.mark_played = [](std::string_view, std::string_view) {};
    service_ = std::make_unique<steam_gamemgr::Service>(std::move(o));
    // Registered before the server starts. The observer passed here collects the status texts in
    // place of the default report.
    ASSERT_FALSE(
        ui_api::lumpc_http::SetServiceImpl(kService, NewService(*service_, routes_.Observer())));
    routes_.Start(dir_.Path());
  }
  void TearDown() override {
    // The order matters: the handlers point at service_, so the routes go first. Cancelling ends
    // the monitor's context before the reset, which waits for the manager's tasks. The explicit
    // reset also keeps the lookup from using mu_ and asked_ after their destruction, since both
    // are declared after service_ and would be destroyed before it.
    routes_.Stop(kService);
    cancel_();
    service_.reset();
  }

  json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return routes_.Call(method, target, body);
  }
  std::vector<std::string> Observed() { return routes_.Observed(); }

  db_fixture::TempDir dir_{"lumora-steam-routes"};
  core::boltdb::Db db_;
  std::unique_ptr<records::game_repo::Store> store_;
  FakeDriver driver_;
  core::clock::ManualClock clock_;
  std::unique_ptr<steam_gamemgr::Service> service_;
  mapping_refresh::testing::RouteServer routes_;
  std::pair<Context, core::context::CancelFunc> stop_ = core::context::WithCancel(Context());
  // Must stay below stop_, since members are initialised in the order of declaration.
  core::context::CancelFunc cancel_ = stop_.second;
  std::mutex mu_;
  std::vector<std::size_t> asked_;
};

TEST_F(SteamRoutesTest, GetWithoutQueryAnswersANullGame) {
  json j = Call("GET", "/steam-gamemgr/get");
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["data"]["client_status"]["status"], "running");
  // Needed before the null check: operator[] on a non-const json object inserts a missing key as
  // null, so the next line alone would pass without the field.
  ASSERT_TRUE(j["data"].contains("game"));
  EXPECT_TRUE(j["data"]["game"].is_null());
  EXPECT_EQ(Observed(), std::vector<std::string>{"running"});
}

TEST_F(SteamRoutesTest, PlayChecksTheIDAndOverlaysPlayingForTenSeconds) {
  steam::Game g = Installed("730", "/games/cs");
  // Progress is present from the start, so that its later null shows the playing overlay removing
  // it.
  g.Progress = steam::Progress{};
  driver_.SetGames({g});

  json j = Call("POST", "/steam-gamemgr/play", R"({"steam_app_id":0})");
  EXPECT_EQ(j["code"], 1);
  EXPECT_EQ(j["error_message"], "empty Steam app ID");
  // The id is a string here, not a number; the test asks only for some error, without fixing its
  // code.
  j = Call("POST", "/steam-gamemgr/play", R"({"steam_app_id":"730"})");
  EXPECT_NE(j["code"], 0);
  // Neither rejected request got as far as opening a link.
  EXPECT_TRUE(driver_.Opened().empty());

  j = Call("GET", "/steam-gamemgr/get?steam_app_id=730");
  EXPECT_EQ(j["data"]["game"]["status"], "steam_app_status_installed");
  EXPECT_TRUE(j["data"]["game"]["progress"].is_object());

  j = Call("POST", "/steam-gamemgr/play", R"({"steam_app_id":730})");
  EXPECT_EQ(j["code"], 0) << j.dump();
  EXPECT_EQ(driver_.Opened(), std::vector<std::string>{"steam://rungameid/730"});
  j = Call("GET", "/steam-gamemgr/get?steam_app_id=730");
  EXPECT_EQ(j["data"]["game"]["steam_app_id"], 730);
  EXPECT_EQ(j["data"]["game"]["status"], "steam_app_status_playing");
  EXPECT_TRUE(j["data"]["game"]["progress"].is_null());
  EXPECT_EQ(j["data"]["game"]["install_dir"], "/games/cs");
  // The overlay has to show in the list as well as in the single game.
  j = Call("GET", "/steam-gamemgr/list");
  EXPECT_EQ(j["data"]["games"][0]["status"], "steam_app_status_playing");

  // Exactly 10 s after the launch the overlay is already over, so the limit itself is excluded.
  clock_.Advance(10s);
  j = Call("GET", "/steam-gamemgr/get?steam_app_id=730");
  EXPECT_EQ(j["data"]["game"]["status"], "steam_app_status_installed");
}

TEST_F(SteamRoutesTest, OpenFolderOfADeletedFolderAnswersCode2000) {
  const std::string dir = dir_.Path() + "/common/Game";
  std::filesystem::create_directories(dir);
  driver_.SetGames({Installed("440", dir)});
  json j = Call("POST", "/steam-gamemgr/open-folder", R"({"steam_app_id":440})");
  EXPECT_EQ(j["code"], 0) << j.dump();
  EXPECT_EQ(driver_.Folders(), std::vector<std::string>{dir});

  // The driver still lists game 440 as installed; only its folder is gone from the disk.
  std::filesystem::remove_all(dir);
  j = Call("POST", "/steam-gamemgr/open-folder", R"({"steam_app_id":440})");
  EXPECT_EQ(j["code"], 2000) << j.dump();
  // rfind with position 0 matches only at the start, so the text after the prefix is left open.
  EXPECT_EQ(j["error_message"].get<std::string>().rfind("open Steam game folder: ", 0), 0u);
  // The driver does not know 441 and answers it as a not-installed game without an error, so the
  // message comes from the manager's own check.
  j = Call("POST", "/steam-gamemgr/open-folder", R"({"steam_app_id":441})");
  EXPECT_EQ(j["error_message"], "Steam game is not installed");
}

TEST_F(SteamRoutesTest, ClientMissing) {
  driver_.SetInstalled(false);
  json j = Call("GET", "/steam-gamemgr/list");
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["data"]["client_status"]["status"], "not_installed");
  ASSERT_TRUE(j["data"].contains("games"));
  EXPECT_TRUE(j["data"]["games"].is_null());
  // The fake's own lookup by id fails without a client, yet the route must answer a game and no
  // error.
  j = Call("GET", "/steam-gamemgr/get?steam_app_id=10");
  EXPECT_EQ(j["data"]["game"]["status"], "steam_app_status_not_installed");
  j = Call("GET", "/steam-gamemgr/current-user");
  EXPECT_EQ(j["error_message"], "Steam client is not installed");
  j = Call("POST", "/steam-gamemgr/install", R"({"steam_app_id":10})");
  EXPECT_EQ(j["error_message"], "Steam client is not installed");
  // One entry each from list and get; current-user and install report no status.
  EXPECT_EQ(Observed(), (std::vector<std::string>{"not_installed", "not_installed"}));

  // With the client present and no games, the list is an empty array instead of null.
  driver_.SetInstalled(true);
  j = Call("GET", "/steam-gamemgr/list");
  EXPECT_TRUE(j["data"]["games"].is_array());
  EXPECT_TRUE(j["data"]["games"].empty());
  driver_.SetStatus(Fail(errors::New("find Steam process: boom")));
  j = Call("GET", "/steam-gamemgr/client-status");
  EXPECT_EQ(j["error_message"], "find Steam process: boom");
  // Two reads without the client plus the list after it came back make three; the failed read
  // added none.
  EXPECT_EQ(Observed().size(), 3u);
}

// After an install through the route: a refresh at once, then every 1 s.
TEST_F(SteamRoutesTest, InstallRefreshesAtOnceThenFast) {
  service_->StartRefreshMonitor(stop_.first);
  mapping_refresh::Schedule& s = service_->schedule();
  // Waits until the monitor is idle with no refresh done, so the refresh awaited below can only
  // come from the install.
  ASSERT_TRUE(s.WaitIdle(0, 60000ms));
  driver_.SetGames({Installed("570")});
  json j = Call("POST", "/steam-gamemgr/install", R"({"steam_app_id":570})");
  EXPECT_EQ(j["code"], 0) << j.dump();
  EXPECT_TRUE(j["data"].is_object());
  // The clock has not been advanced, so this first refresh did not come from the timer.
  ASSERT_TRUE(s.WaitIdle(1, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock_.Now(), 1s);
  EXPECT_EQ(driver_.Opened(), std::vector<std::string>{"steam://install/570"});
  j = Call("POST", "/steam-gamemgr/open-downloads", "{}");
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(driver_.Opened().back(), "steam://open/downloads");
  std::lock_guard l(mu_);
  // One request holding one id: 570 was asked for once, by the refresh after the install.
  EXPECT_EQ(asked_, std::vector<std::size_t>{1});
}

}  // namespace
}  // namespace lumora::stores::steam_gamemgr_http
