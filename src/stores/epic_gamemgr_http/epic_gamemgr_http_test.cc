// The Epic routes on the user-interface server of this process, over the
// Epic game manager with a stand-in launcher (and the launcher driver with a
// recording opener) and a real game store.
#include "stores/epic_gamemgr_http/epic_gamemgr_http.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "core/boltdb/boltdb.h"
#include "platform/execx/testing/recording_opener.h"
#include "records/game_repo/store.h"
#include "stores/epic_gamemgr/epic_gamemgr.h"
#include "stores/epic_gamemgr/testing/fake_driver.h"
#include "stores/mapping_refresh/testing/route_server.h"
#include "testing/db_fixture/db_fixture.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::stores::epic_gamemgr_http {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using epic_gamemgr::testing::FakeDriver;
using epic_gamemgr::testing::GameOf;

// Used both to register the handlers and to stop the routes, so the two calls name the same
// service.
constexpr std::string_view kService = "apis.lumpc.epic_gamemgr.EpicGamemgr";

// Sends requests through the route server to a real manager and store, with the driver, clock and
// look-up replaced. Member order matters: destruction runs from the bottom up, so the route server
// goes first, then the services, and then the clock, driver, store and database they refer to.
class EpicRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The call returns an Error, which tests true on failure, so ASSERT_FALSE here means it
    // succeeded.
    ASSERT_FALSE(core::boltdb::InitDatabase(db_, dir_.DbPath()));
    store_ = std::make_unique<records::game_repo::Store>(db_);
    // Registers the handlers before the server starts.
    Use(&driver_);
    routes_.Start(dir_.Path());
  }
  void TearDown() override { routes_.Stop(kService); }
  // Serves the routes over a manager with this driver.
  void Use(epic_gamemgr::Driver* d) {
    epic_gamemgr::Options o;
    o.driver = d;
    o.store = store_.get();
    o.clock = &clock_;
    // Answers successfully with no mappings, so a refresh has nothing to bind and no server is
    // asked.
    o.lookup = [](const Context&, const std::vector<std::string>&) {
      return Result<std::vector<epic_gamemgr::AppIDMapping>>(
          std::vector<epic_gamemgr::AppIDMapping>{});
    };
    // Does nothing on purpose: left unset, the option would fall back to the process-wide play
    // registry.
    o.mark_played = [](std::string_view, std::string_view) {};
    auto next = std::make_unique<epic_gamemgr::Service>(std::move(o));
    ASSERT_FALSE(
        ui_api::lumpc_http::SetServiceImpl(kService, NewService(*next, routes_.Observer())));
    // Handlers keep a raw pointer to their service, so a replaced one is retired here instead of
    // destroyed, in case a request still uses it. The first call pushes a null, as service_ is
    // still empty then.
    old_.push_back(std::move(service_));
    service_ = std::move(next);
  }
  json Call(const std::string& method, const std::string& target, const std::string& body = "") {
    return routes_.Call(method, target, body);
  }
  std::vector<std::string> Observed() { return routes_.Observed(); }

  db_fixture::TempDir dir_{"lumora-epic-routes"};
  core::boltdb::Db db_;
  std::unique_ptr<records::game_repo::Store> store_;
  FakeDriver driver_;
  core::clock::ManualClock clock_;
  std::vector<std::unique_ptr<epic_gamemgr::Service>> old_;
  std::unique_ptr<epic_gamemgr::Service> service_;
  mapping_refresh::testing::RouteServer routes_;
};

TEST_F(EpicRoutesTest, EmptyReferencesAreRefused) {
  json j = Call("POST", "/epic-gamemgr/play", "{}");
  EXPECT_EQ(j["code"], 1);
  EXPECT_EQ(j["error_message"], "empty Epic app reference");
  j = Call("POST", "/epic-gamemgr/install", "{}");
  EXPECT_EQ(j["code"], 1);
  EXPECT_EQ(j["error_message"], "empty Epic namespace");
  // Two spaces count as empty, so the namespace is checked for blank text and not just for zero
  // length.
  j = Call("POST", "/epic-gamemgr/open-folder", R"({"namespace":"  "})");
  EXPECT_EQ(j["error_message"], "empty Epic namespace");
  // The refusals must come before the driver is touched.
  EXPECT_TRUE(driver_.Calls().empty());
}

TEST_F(EpicRoutesTest, LauncherAbsent) {
  driver_.SetStatus("not_installed");
  json j = Call("GET", "/epic-gamemgr/list");
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["data"]["client_status"]["status"], "not_installed");
  // Checked first because operator[] on a non-const json inserts a null for a missing key, so
  // is_null() alone would also pass if "games" were absent.
  ASSERT_TRUE(j["data"].contains("games"));
  EXPECT_TRUE(j["data"]["games"].is_null());
  EXPECT_EQ(Observed(), std::vector<std::string>{"not_installed"});
  j = Call("GET", "/epic-gamemgr/get?namespace=fn");
  EXPECT_TRUE(j["data"]["game"].is_null());
  j = Call("POST", "/epic-gamemgr/play",
           R"({"ref":{"namespace":"a","catalog_item_id":"b","artifact_id":"c"}})");
  EXPECT_EQ(j["error_message"], "Epic Games Launcher is not installed");

  // Installed by its status, missing for the driver: answered and reported
  // as not installed.
  driver_.SetStatus("running");
  // Takes Get past its first status check and into the branch where GetGame itself finds the
  // launcher missing.
  driver_.SetGetMissing(true);
  j = Call("GET", "/epic-gamemgr/get?namespace=fn");
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["data"]["client_status"]["status"], "not_installed");
  EXPECT_TRUE(j["data"]["game"].is_null());
  // Looks at the last entry because the earlier list and get calls have added their own.
  EXPECT_EQ(Observed().back(), "not_installed");
}

TEST_F(EpicRoutesTest, GamesAndRoutes) {
  epic::Game g = GameOf("fn");
  // Sets the percent and leaves the other two values empty, so the reply must show 42.5 beside a
  // null cdp_percent.
  g.Apps[0].Progress = epic::Progress{42.5, std::nullopt, std::nullopt};
  // Adds a second app whose status is "weird" and which has no progress, to reach the fallback of
  // AppStatusOf.
  g.Apps.push_back(GameOf("fn", "weird").Apps[0]);
  driver_.SetGames({g});
  // Without a namespace the reply is a game with an empty name and an empty app list, not null,
  // which would mean that the launcher is absent.
  json j = Call("GET", "/epic-gamemgr/get");
  EXPECT_EQ(j["code"], 0);
  EXPECT_EQ(j["data"]["game"]["namespace"], "");
  EXPECT_TRUE(j["data"]["game"]["apps"].is_array());
  EXPECT_TRUE(j["data"]["game"]["apps"].empty());
  j = Call("GET", "/epic-gamemgr/list");
  ASSERT_EQ(j["data"]["games"].size(), 1u);
  // Refers into j, so these checks must finish before j is assigned the next reply.
  const json& apps = j["data"]["games"][0]["apps"];
  EXPECT_EQ(apps[0]["status"], "app_status_installed");
  EXPECT_EQ(apps[0]["progress"]["percent"], 42.5);
  EXPECT_TRUE(apps[0]["progress"]["cdp_percent"].is_null());
  EXPECT_EQ(apps[1]["status"], "app_status_unknown");
  EXPECT_TRUE(apps[1]["progress"].is_null());
  EXPECT_EQ(apps[0]["ref"]["catalog_item_id"], "cat-fn");

  driver_.SetRoute("wake_only");
  j = Call("POST", "/epic-gamemgr/install",
           R"({"ref":{"namespace":"a","catalog_item_id":"b","artifact_id":"c"}})");
  EXPECT_EQ(j["code"], 0) << j.dump();
  // Compares the whole data object, so an extra field would fail the test too.
  EXPECT_EQ(j["data"], json({{"route", "install_route_wake_only"}}));
  j = Call("GET", "/epic-gamemgr/current-user");
  EXPECT_EQ(j["error_message"], "Epic current user is unavailable");
}

// A reference from the user interface reaches the launcher's link only
// escaped part by part; a ":" inside a part is escaped like any other.
TEST_F(EpicRoutesTest, ReferencesCannotChangeTheLauncherLink) {
  platform::execx::testing::RecordingOpener opener;
  // The status function claims a running launcher, so play gets as far as the opener without a
  // real one.
  auto launcher = epic_gamemgr::NewLauncherDriver(&opener, [] {
    return Result<epic::ClientStatus>(epic::ClientStatus{"running", 0});
  });
  Use(launcher.get());
  json j = Call(
      "POST", "/epic-gamemgr/play",
      R"({"ref":{"namespace":"fn/../store?x=1#y%2F","catalog_item_id":"cat","artifact_id":"art"}})");
  EXPECT_EQ(j["code"], 0) << j.dump();
  ASSERT_EQ(opener.paths().size(), 1u);
  // "/" becomes %2F, "?" %3F and "#" %23, while "=" and the dots stay. The "%2F" already in the
  // input becomes %252F, so decoding once gives back the original text. The ":" that joins the
  // three parts appears as %3A.
  EXPECT_EQ(opener.paths()[0],
            "com.epicgames.launcher://apps/"
            "fn%2F..%2Fstore%3Fx=1%23y%252F%3Acat%3Aart?action=launch&silent=true");
  j = Call("POST", "/epic-gamemgr/play",
           R"({"ref":{"namespace":"fn","catalog_item_id":"cat:evil","artifact_id":"art"}})");
  EXPECT_EQ(j["code"], 0) << j.dump();
  // The opener keeps adding to its list, so the second launch is at index 1.
  ASSERT_EQ(opener.paths().size(), 2u);
  EXPECT_EQ(opener.paths()[1],
            "com.epicgames.launcher://apps/fn%3Acat%3Aevil%3Aart?action=launch&silent=true");
  old_.clear();
  // Registers a service over the fixture's driver again, because `launcher` is a local that ends
  // with this test body.
  Use(&driver_);
}

}  // namespace
}  // namespace lumora::stores::epic_gamemgr_http
