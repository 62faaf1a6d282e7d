// The Steam game manager against a stand-in Steam client, a real game store
// on a database file, the platform's stand-in server and a driven clock.
#include "stores/steam_gamemgr/steam_gamemgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <sstream>

#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/clock/clock.h"
#include "core/tasks/tasks.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "stores/mapping_refresh/testing/manager_fixture.h"
#include "stores/steam_gamemgr/testing/fake_driver.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::stores::steam_gamemgr {
namespace {

using namespace std::chrono_literals;
using server_stand_in::Envelope;
using server_stand_in::RecordedRequest;
using testing::FakeDriver;
using testing::Installed;

constexpr std::string_view kPath = "/pc-game/v1/steam-app-ids";

std::vector<std::uint64_t> SteamIDs(const RecordedRequest& r) {
  std::vector<std::uint64_t> out;
  auto form = r.Form();
  for (const std::string& v : form["steam_ids"]) {
    std::stringstream ss(v);
    std::string item;
    while (std::getline(ss, item, ',')) out.push_back(std::stoull(item));
  }
  return out;
}

std::string MappingsJSON(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& m) {
  std::string s = R"({"mappings":[)";
  for (std::size_t i = 0; i < m.size(); ++i) {
    if (i) s += ",";
    s += R"({"steam_id":)" + std::to_string(m[i].first) + R"(,"app_id":)" +
         std::to_string(m[i].second) + "}";
  }
  return s + "]}";
}

class SteamGamemgrTest : public mapping_refresh::testing::ManagerFixture {
 protected:
  SteamGamemgrTest() : ManagerFixture("lumora-steam-gamemgr") {}
  void SetUp() override {
    OpenStore();
    if (HasFatalFailure()) return;
    Options o;
    o.driver = &driver_;
    o.store = store_.get();
    o.clock = &clock_;
    o.mark_played = RecordPlayed();
    service_ = std::make_unique<Service>(std::move(o));
  }
  void TearDown() override {
    stop_();
    service_.reset();  // waits for its tasks
  }

  server_stand_in::ServerStandIn& server() { return platform_.server(); }
  std::vector<RecordedRequest> Asked() {
    std::vector<RecordedRequest> out;
    for (RecordedRequest& r : server().Requests()) {
      if (r.path == kPath) out.push_back(std::move(r));
    }
    return out;
  }
  std::uint64_t Bound(std::uint64_t app) {
    auto g = store_->Get(app);
    return g ? (*g)->SteamAppID() : 0;
  }
  void Bind(std::uint64_t app, std::uint64_t steam, std::string ns = "") {
    SaveGame(app, steam, ns);
  }

  FakeDriver driver_;
  std::unique_ptr<Service> service_;
  std::pair<Context, core::context::CancelFunc> stop_ctx_ = core::context::WithCancel(Context());
  core::context::CancelFunc stop_ = stop_ctx_.second;
};

// Two Steam games that the server maps to one app: the lower id binds, the
// other is logged as conflicting and is not asked again for 300 s.
TEST_F(SteamGamemgrTest, ConflictingIDsBindTheLowerAndCoolDown) {
  log_capture::ScopedCapture log("service.steam_gamemgr");
  driver_.SetGames({Installed("10"), Installed("20")});
  server().Reply("POST", std::string(kPath), {200, Envelope(MappingsJSON({{10, 5}, {20, 5}}))});

  EXPECT_FALSE(service_->RefreshMappings(Context()));
  EXPECT_EQ(Bound(5), 10u);
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(SteamIDs(Asked()[0]), (std::vector<std::uint64_t>{10, 20}));
  EXPECT_EQ(log->Count("WARN skip conflicting Steam app ID mapping"), 1u);
  bool fields = false;
  for (const logging::Log& r : log->Records()) {
    if (r.message != "skip conflicting Steam app ID mapping") continue;
    fields = server_api::test::TextField(r, "app_id") == "5" &&
             server_api::test::TextField(r, "persisted_steam_app_id") == "10" &&
             server_api::test::TextField(r, "resolved_steam_app_id") == "20";
  }
  EXPECT_TRUE(fields);

  clock_.Advance(299s);
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  EXPECT_EQ(Asked().size(), 1u);

  clock_.Advance(1s);
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  ASSERT_EQ(Asked().size(), 2u);
  EXPECT_EQ(SteamIDs(Asked()[1]), (std::vector<std::uint64_t>{20}));
  EXPECT_EQ(Bound(5), 10u);
}

// 250 unbound games: requests of 100, 100 and 50 ids; the second fails, its
// ids stay unbound and cool down, the others bind, and the refresh reports
// the second request's error.
TEST_F(SteamGamemgrTest, BatchesOfAHundredAndAFailedBatchCoolsDown) {
  std::vector<steam::Game> games;
  for (int i = 1; i <= 250; ++i) games.push_back(Installed(std::to_string(i)));
  driver_.SetGames(games);
  FailSecondBatch(kPath, [](const RecordedRequest& r) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> m;
    for (std::uint64_t id : SteamIDs(r)) m.emplace_back(id, 1000 + id);
    return MappingsJSON(m);
  });

  Error err = service_->RefreshMappings(Context());
  ASSERT_TRUE(err);
  const auto asked = Asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(SteamIDs(asked[0]).size(), 100u);
  EXPECT_EQ(SteamIDs(asked[1]).size(), 100u);
  EXPECT_EQ(SteamIDs(asked[2]).size(), 50u);
  EXPECT_EQ(SteamIDs(asked[1]).front(), 101u);
  EXPECT_NE(err.message().find("batch two failed"), std::string::npos) << err.message();
  for (std::uint64_t id : {1u, 100u, 201u, 250u}) EXPECT_EQ(Bound(1000 + id), id) << id;
  for (std::uint64_t id : {101u, 150u, 200u}) EXPECT_EQ(Bound(1000 + id), 0u) << id;

  // Within the cool-down nothing is asked; after it only the failed ids.
  clock_.Advance(10s);
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  EXPECT_EQ(Asked().size(), 3u);
  clock_.Advance(300s);
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  ASSERT_EQ(Asked().size(), 4u);
  EXPECT_EQ(SteamIDs(Asked()[3]).size(), 100u);
  EXPECT_EQ(Bound(1150), 150u);
}

// The client is gone: every Steam binding goes, and a record that held only
// that binding is deleted.
TEST_F(SteamGamemgrTest, ClientNotInstalledRemovesEveryBinding) {
  Bind(7, 10);
  Bind(8, 20, "fortnite");
  driver_.SetInstalled(false);
  EXPECT_FALSE(service_->RefreshMappings(Context()));
  EXPECT_FALSE(store_->Get(7).has_value());
  ASSERT_TRUE(store_->Get(8).has_value());
  EXPECT_EQ(Bound(8), 0u);
  EXPECT_EQ((*store_->Get(8))->EpicNamespace(), "fortnite");
  EXPECT_TRUE(Asked().empty());

  // Reopened from the file, the store agrees.
  store_ = std::make_unique<records::game_repo::Store>(db_);
  EXPECT_FALSE(store_->Get(7).has_value());
  EXPECT_EQ(Bound(8), 0u);
}

// After a successful install: a refresh at once, then 1 s after each refresh
// until 20 s after the install, then every 10 s.
TEST_F(SteamGamemgrTest, InstallMakesTheMonitorFastForTwentySeconds) {
  const Context ctx = stop_ctx_.first;
  service_->StartRefreshMonitor(ctx);
  mapping_refresh::Schedule& s = service_->schedule();
  ASSERT_TRUE(s.WaitIdle(0, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock_.Now(), 10s);

  driver_.SetGames({Installed("730")});
  server().Reply("POST", std::string(kPath), {200, Envelope(MappingsJSON({}))});
  const auto installed_at = clock_.Now();
  ASSERT_FALSE(service_->Install(Context(), 730));
  EXPECT_EQ(driver_.Opened(), std::vector<std::string>{"steam://install/730"});
  ASSERT_TRUE(s.WaitIdle(1, 60000ms));
  EXPECT_EQ(s.Refreshes(), 1u);
  for (std::uint64_t k = 1; clock_.Now() - installed_at < 20s; ++k) {
    ASSERT_TRUE(s.WaitIdle(k, 60000ms));
    ASSERT_EQ(*s.WaitingUntil() - clock_.Now(), 1s) << k;
    clock_.Advance(1s);
  }
  ASSERT_TRUE(s.WaitIdle(21, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock_.Now(), 10s);
  clock_.Advance(10s);
  ASSERT_TRUE(s.WaitIdle(22, 60000ms));
  EXPECT_EQ(*s.WaitingUntil() - clock_.Now(), 10s);
  // The unmapped id was asked once and then cooled down.
  EXPECT_EQ(Asked().size(), 1u);
  EXPECT_EQ(driver_.ListLocalCalls(), 22);
}

// In a region "global" build nothing is mapped and nothing is asked.
TEST_F(SteamGamemgrTest, GlobalRegionNeverMaps) {
  log_capture::ScopedCapture log("service.steam_gamemgr");
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = "global";
  buildinfo::testing::ScopedBuildInfo scoped(b);
  driver_.SetGames({Installed("10")});
  service_->ResetStatus(stop_ctx_.first, 1s);
  service_->StartRefreshMonitor(stop_ctx_.first);
  EXPECT_FALSE(service_->WaitInitial(Context()));
  EXPECT_EQ(log->Count("INFO skip initial Steam app ID refresh"), 1u);
  EXPECT_TRUE(Asked().empty());
  EXPECT_EQ(driver_.ListLocalCalls(), 0);
}

// The initial mapping at start-up binds before ResetStatus returns; its wait
// ends with the refresh (the driven clock never reaches the limit).
TEST_F(SteamGamemgrTest, InitialMappingBindsBeforeTheWaitEnds) {
  driver_.SetGames({Installed("10")});
  server().Reply("POST", std::string(kPath), {200, Envelope(MappingsJSON({{10, 5}}))});
  EXPECT_FALSE(service_->WaitInitial(Context()));
  service_->ResetStatus(stop_ctx_.first, 60s);
  EXPECT_EQ(Bound(5), 10u);
  EXPECT_FALSE(service_->WaitInitial(Context()));
  // A second call does nothing new.
  service_->ResetStatus(stop_ctx_.first, 60s);
  EXPECT_EQ(Asked().size(), 1u);
}

// A launch shows the game as playing for 10 s and records it for the bound
// app; a stop ends that; the running bound game is listed once.
TEST_F(SteamGamemgrTest, PlayOverlaysPlayingForTenSeconds) {
  Bind(5, 730);
  steam::Game g = Installed("730", "/games/cs");
  g.Progress = steam::Progress{};
  driver_.SetGames({g, Installed("440")});
  ASSERT_FALSE(service_->Play(Context(), 730));
  EXPECT_EQ(driver_.Opened(), std::vector<std::string>{"steam://rungameid/730"});
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(played_, std::vector<std::string>{"steam:5"});
  }
  auto got = service_->GetGame(Context(), 730);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->Status, "playing");
  EXPECT_FALSE((*got)->Progress.has_value());
  auto running = service_->ListRunningMappedGames(Context());
  ASSERT_TRUE(running);
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].app_id, 5u);
  EXPECT_EQ((*running)[0].install_dir, "/games/cs");

  clock_.Advance(10s);
  got = service_->GetGame(Context(), 730);
  EXPECT_EQ((*got)->Status, "installed");

  ASSERT_FALSE(service_->Play(Context(), 730));
  ASSERT_FALSE(service_->Stop(Context(), 730));
  EXPECT_EQ((*service_->GetGame(Context(), 730))->Status, "installed");
  EXPECT_TRUE(service_->ListRunningMappedGames(Context())->empty());

  EXPECT_EQ(service_->Play(Context(), 0), ErrEmptySteamAppID);
  auto none = service_->GetGame(Context(), 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

}  // namespace
}  // namespace lumora::stores::steam_gamemgr
