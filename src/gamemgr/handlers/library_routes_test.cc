// The library queries, the remaining routes, the force stop and the running
// details end to end: UI requests on the real user-interface socket from
// inside this process, the real game store on a database file, a real game (a
// shell script) started in a process group of its own, a real remote
// configuration store with its fetch answered by the test.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "apis/clientapi/config/config.pb.h"
#include "core/api_errors/codes.h"
#include "core/boltdb/boltdb.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "core/tasks/state.h"
#include "gamemgr/gamemgr/main_grpc_port.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/game_routes_fixture.h"
#include "gamemgr/pcgamemgr/local_runtime.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/testing/recording_conn.h"
#include "lumsdk/relation/relation.h"
#include "platform/process_group/process_group.h"
#include "records/game_repo/store.h"
#include "remote_config/remote_config/remote_config.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"
#include "testing/log_capture/log_capture.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers {
namespace {

namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using json = nlohmann::json;
using namespace std::chrono_literals;

using testing::Eventually;
using testing::GroupGone;
using testing::ProcessGone;

class LibraryRoutesTest : public testing::GameRoutesTest {
 protected:
  LibraryRoutesTest() : GameRoutesTest("gamemgr_library_routes") {}
};

// Builds a store that already holds `values`. The caller owns it and gives the neighbours a bare
// pointer, so it has to outlive the requests that use it.
std::unique_ptr<remote_config::Store> ConfigWith(std::map<std::string, std::string> values) {
  remote_config::Deps deps;
  // The map is captured by value, because the store keeps the function after this one has
  // returned.
  deps.fetch = [values](const Context&, apis::clientapi::config::TermsV3Response& out) {
    for (const auto& [k, v] : values) (*out.mutable_configs())[k] = v;
    return Error();
  };
  // The timer does nothing, so no refresh runs behind the test and the values stay those of the
  // one call below.
  deps.arm_timer = [](std::chrono::nanoseconds, std::function<void()>) {};
  auto store = std::make_unique<remote_config::Store>(std::move(deps));
  // An Error is true when something failed, so EXPECT_FALSE and ASSERT_FALSE around calls like
  // this one mean success.
  EXPECT_FALSE(store->Refresh(Context()));
  return store;
}

// Asks the same empty store twice, since the two forms differ in how they write an empty list: []
// in the full one, null in the short one.
TEST_F(LibraryRoutesTest, ListOfAnEmptyLibraryAndItsShortForm) {
  json full = Call("GET", "/gamemgr/list", "");
  ASSERT_EQ(full["code"], 0) << full.dump();
  EXPECT_EQ(full["data"]["games"], json::array());
  EXPECT_EQ(full["data"]["runtimes"], json::array());
  json short_form = Call("GET", "/gamemgr/list?pc_package_ids_only=true", "");
  ASSERT_EQ(short_form["code"], 0) << short_form.dump();
  EXPECT_TRUE(short_form["data"]["games"].is_null()) << short_form.dump();
  EXPECT_TRUE(short_form["data"]["runtimes"].is_null()) << short_form.dump();
}

// Four records, each meeting a different rule of the two forms: a managed install, a mini-app with
// no installed PC game, a re-keyed install and a legacy Steam install.
TEST_F(LibraryRoutesTest, ListShowsWhatIsLeftToShowAndTheShortFormOnlyInstalledManagedGames) {
  game_repo::PCGamePtr installed = Installed(1);
  installed->SetPackageId(11);
  ASSERT_FALSE(store_->SavePC({installed}));
  // Only an uninstalled PC part: left out.
  {
    auto got = store_->GetOrNew(2);
    ASSERT_TRUE(got);
    got->first->PC()->SetName("gone");
    got->first->SetSteamAppID(0);
    // This id is what keeps record 2 in the full list although its PC part is not installed; the
    // short form, which looks at PC games only, leaves it out.
    got->first->Miniapp()->SetMiniappId("mini-2");
    ASSERT_FALSE(store_->Save({got->first}));
  }
  // A migrated game.
  game_repo::PCGamePtr moved = Installed(3);
  moved->SetPackageId(33);
  ASSERT_FALSE(store_->SavePC({moved}));
  // Afterwards the record is found under 30 and remembers 3 as its origin, so 3 itself must be
  // missing from both answers.
  ASSERT_TRUE(store_->MigratePCGame(3, 30));
  // A Steam install outside the client that the game's Steam entry stands for.
  {
    auto got = store_->GetOrNew(4);
    ASSERT_TRUE(got);
    game_repo::PCGamePtr pc = got->first->PC();
    // The status alone would make the PC part show; it disappears only because the provider and
    // game id match the Steam id set below.
    pc->SetStatus(m::Game_Status_READY_TO_PLAY);
    game_repo::LocalInstallRecord local;
    local.set_provider(m::PCGame_LocalInstall_Provider_STEAM);
    local.set_provider_game_id("570");
    local.set_install_dir(dir_ + "/steam/570");
    local.set_executable_path(dir_ + "/steam/570/game");
    pc->SetLocalInstall(&local);
    // Does two things: it makes the local install count as legacy, and being non-zero it keeps the
    // record listed once its PC part is cleared.
    got->first->SetSteamAppID(570);
    ASSERT_FALSE(store_->Save({got->first}));
  }
  json full = Call("GET", "/gamemgr/list", "");
  ASSERT_EQ(full["code"], 0) << full.dump();
  std::vector<std::uint64_t> ids;
  for (const json& g : full["data"]["games"]) ids.push_back(g["app_id"]);
  // Compares the order as well as the content: ascending ids, with 30 in place of 3.
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{1, 2, 4, 30}));
  for (const json& g : full["data"]["games"]) {
    if (g["app_id"] == 4) {
      // Shows that the PC part was removed and not merely emptied: a cleared message is written as
      // null.
      EXPECT_TRUE(g["pc_game"].is_null()) << g.dump();
    }
    if (g["app_id"] == 1) {
      EXPECT_EQ(g["pc_game"]["status"], "ready_to_play") << g.dump();
    }
  }

  json short_form = Call("GET", "/gamemgr/list?pc_package_ids_only=true", "");
  ASSERT_EQ(short_form["code"], 0) << short_form.dump();
  const json& games = short_form["data"]["games"];
  // Only 1 and 30 qualify. Record 2 has no installed PC part, and record 4 is a local install
  // without a package id.
  ASSERT_EQ(games.size(), 2u) << short_form.dump();
  EXPECT_EQ(games[0]["app_id"], 1);
  EXPECT_EQ(games[0]["pc_game"]["package_id"], 11);
  // Record 1 was never re-keyed, so its origin reads 0.
  EXPECT_EQ(games[0]["migrate_from_app_id"], 0);
  EXPECT_EQ(games[1]["app_id"], 30);
  EXPECT_EQ(games[1]["pc_game"]["package_id"], 33);
  EXPECT_EQ(games[1]["migrate_from_app_id"], 3);
  EXPECT_TRUE(short_form["data"]["runtimes"].is_null());
}

// Covers a managed PC game, an id without a record and an Android game, the last one to show the
// device identifiers being filled in.
TEST_F(LibraryRoutesTest, GetAnswersTheRecordWithItsInstallDirectory) {
  Installed(1);
  json got = Call("GET", "/gamemgr/get?app_id=1", "");
  ASSERT_EQ(got["code"], 0) << got.dump();
  EXPECT_EQ(got["data"]["game"]["app_id"], 1);
  EXPECT_EQ(got["data"]["pc_install_dir"], dir_ + "/games/g1");
  EXPECT_TRUE(got["data"]["runtime"].is_null());
  json missing = Call("GET", "/gamemgr/get?app_id=9", "");
  // The store's not-found error reaches the user interface as this code.
  EXPECT_EQ(missing["code"], 11) << missing.dump();

  // Android device identifiers come from the emulator's player.
  {
    auto g = store_->GetOrNew(5);
    ASSERT_TRUE(g);
    g->first->Android()->SetStatus(m::Game_Status_READY_TO_PLAY);
    // Index 0 is the edge of the check in AttachEmulatorDeviceIdentifiers, which turns away
    // negative indexes only.
    g->first->Android()->SetEmulatorIndex(0);
    ASSERT_FALSE(store_->Save({g->first}));
  }
  Reconnect([](Neighbours& n) {
    // Answers for index 0 alone, so the expected values also prove that the record's index was
    // passed on.
    n.emulator_device_identifiers =
        [](std::int64_t index) -> std::optional<std::pair<std::string, std::string>> {
      if (index == 0) return std::make_pair(std::string("oaid-0"), std::string("vdid-0"));
      return std::nullopt;
    };
  });
  json android = Call("GET", "/gamemgr/get?app_id=5", "");
  ASSERT_EQ(android["code"], 0) << android.dump();
  EXPECT_EQ(android["data"]["game"]["android_game"]["emulator_oaid"], "oaid-0");
  EXPECT_EQ(android["data"]["game"]["android_game"]["emulator_vdid"], "vdid-0");
  // No PC part, so the install directory was never set and comes out as an empty string.
  EXPECT_EQ(android["data"]["pc_install_dir"], "");
}

TEST_F(LibraryRoutesTest, DownloadSizeMiniappCheckAndMigrate) {
  // No Android hook has been set in this test yet. Code 5 instead of the not-available error shows
  // that the arguments are checked first.
  json pc = Call(
      "GET", "/gamemgr/download-size?game_type=game_type_pc&app_id=1&action=update&apk_id=2", "");
  EXPECT_EQ(pc["code"], 5) << pc.dump();
  json numbers = Call("GET", "/gamemgr/download-size?game_type=2&app_id=1&action=11&apk_id=2", "");
  EXPECT_EQ(numbers["code"], 5) << numbers.dump();
  Reconnect([](Neighbours& n) {
    // The results are computed from the ids, so swapped arguments would show: app 1 and apk 2 give
    // 100 and 2000, the other way round 200 and 1000.
    n.android_download_size = [](const Context&, std::uint64_t app, std::uint64_t apk,
                                 int) -> Result<std::tuple<std::uint64_t, std::uint64_t, bool>> {
      return std::make_tuple(app * 100, apk * 1000, true);
    };
    n.miniapp_installed = [](const Context&, std::uint64_t app) -> Result<bool> {
      return app == 7;
    };
  });
  json android = Call(
      "GET", "/gamemgr/download-size?game_type=game_type_android&app_id=1&action=update&apk_id=2",
      "");
  ASSERT_EQ(android["code"], 0) << android.dump();
  // The whole object is compared, so an additional or missing field fails the test too.
  EXPECT_EQ(android["data"],
            json({{"download_bytes", 100}, {"raw_bytes", 2000}, {"update_type", "patch"}}));
  // The hook would answer false for app 0 with code 0, so code 5 shows that it was not asked.
  EXPECT_EQ(Call("GET", "/gamemgr/miniapp-installed?app_id=0", "")["code"], 5);
  EXPECT_EQ(Call("GET", "/gamemgr/miniapp-installed?app_id=7", "")["data"]["installed"], true);

  Installed(1);
  // Re-keyed, then the old id's desktop shortcut, which this platform does not
  // have, is the answer.
  json migrated = Post("/gamemgr/migrate", {{"app_id", 10}, {"migrate_from_app_id", 1}});
  EXPECT_EQ(migrated["code"], 1) << migrated.dump();
  EXPECT_EQ(migrated["error_message"], "not supported on this platform") << migrated.dump();
  // Reads the store directly: despite the error answer, the re-keying has been saved.
  auto rekeyed = store_->GetPC(10);
  ASSERT_TRUE(rekeyed);
  EXPECT_EQ((*rekeyed)->MigrateFromAppID(), 1u);
  // A retry meets the record's absence under the old id.
  json again = Post("/gamemgr/migrate", {{"app_id", 10}, {"migrate_from_app_id", 1}});
  EXPECT_EQ(again["error_message"], "not found") << again.dump();
}

// Goes through the checks in their order: first the remote switch, then the arguments, then
// whether there is a process to end.
TEST_F(LibraryRoutesTest, ForceStopNeedsTheRemoteSwitch) {
  Installed(1);
  json off = Post("/gamemgr/force-stop", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(off["error_message"], "强制关闭功能暂未开放") << off.dump();
  // App id 0 is invalid, yet the answer is still that the function is closed, so the switch comes
  // before the argument check.
  json invalid = Post("/gamemgr/force-stop", {{"app_id", 0}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(invalid["error_message"], "强制关闭功能暂未开放") << invalid.dump();

  auto config = ConfigWith({{"force_stop_config", R"({"enabled":true})"}});
  Reconnect([&](Neighbours& n) { n.config = config.get(); });
  // The request refused above for the switch now gets as far as the argument check.
  EXPECT_EQ(Post("/gamemgr/force-stop", {{"app_id", 0}, {"game_type", "game_type_pc"}})["code"], 5);
  // `all_emulators` does not go with a PC game.
  EXPECT_EQ(Post("/gamemgr/force-stop",
                 {{"app_id", 1}, {"game_type", "game_type_pc"}, {"all_emulators", true}})["code"],
            5);
  // Here the opposite case: an Android stop without `all_emulators` is refused as well.
  EXPECT_EQ(
      Post("/gamemgr/force-stop", {{"app_id", 1}, {"game_type", "game_type_android"}})["code"], 5);
  // A valid request for a game that is not running gets past every check and ends with the message
  // that no process was found.
  json idle = Post("/gamemgr/force-stop", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(idle["error_message"], "尚未找到可结束的游戏进程，请稍后重试") << idle.dump();
}

TEST_F(LibraryRoutesTest, ForceStopKillsAPlayingGamesGroup) {
  auto config = ConfigWith({{"force_stop_config", R"({"enabled":true})"}});
  Reconnect([&](Neighbours& n) { n.config = config.get(); });
  Installed(1);
  json r = Post("/gamemgr/play", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  // The script writes its process ids to files, so they are read only after it has reported its
  // start.
  ASSERT_TRUE(Eventually([&] { return Started(); }));
  const int pid = IntFile("pid");
  const int child = IntFile("child");

  json stopped = Post("/gamemgr/force-stop", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(stopped["code"], 0) << stopped.dump();
  // The game runs in a group of its own, so its pid also names the group, and the wait covers
  // every process in it.
  ASSERT_TRUE(Eventually([&] { return GroupGone(pid); }));
  // Needs no waiting: the child belongs to the group that was just seen to be gone.
  EXPECT_TRUE(ProcessGone(child));  // the child that ignores SIGTERM too
  // The status is polled, since it may change back a little after the processes have ended.
  ASSERT_TRUE(Eventually([&] { return StatusOf(1) == m::Game_Status_READY_TO_PLAY; }));
}

// Holds one Android stop inside its hook, sends others meanwhile, and then lets the first one
// finish normally.
TEST_F(LibraryRoutesTest, ARepeatedForceStopWhileOneRunsIsRefused) {
  auto config = ConfigWith({{"force_stop_config", R"({"enabled":true})"}});
  // Two gates: `entered` tells the test that the first stop is under way, `release` lets it end.
  // The hook holds shared pointers, so both live as long as it does.
  auto release = std::make_shared<core::tasks::State>();
  auto entered = std::make_shared<core::tasks::State>();
  Reconnect([&](Neighbours& n) {
    n.config = config.get();
    n.emulator_force_close = [release, entered](const Context& ctx) -> Error {
      entered->Close();
      // Also returns when the request's context ends, so the hook cannot hang on a gate that never
      // opens.
      if (!release->Done().Wait(ctx)) return ctx.Err();
      return Error();
    };
  });
  const json req = {{"app_id", 5}, {"game_type", "game_type_android"}, {"all_emulators", true}};
  json first;
  // Post blocks until the stop is released, so it needs its own thread; `first` is read only after
  // the join.
  std::thread t([&] { first = Post("/gamemgr/force-stop", req); });
  ASSERT_TRUE(entered->Done().WaitFor(60s));
  // Every Android force stop shares one key, whatever its app id.
  json repeat = Post("/gamemgr/force-stop",
                     {{"app_id", 6}, {"game_type", "game_type_android"}, {"all_emulators", true}});
  EXPECT_EQ(repeat["error_message"], "强制关闭操作正在进行，请稍后重试") << repeat.dump();
  // Another game's force stop is not held up by it.
  Installed(1);
  // The PC request gets as far as looking for a process, which it could not do if the running
  // Android stop blocked it.
  json other = Post("/gamemgr/force-stop", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(other["error_message"], "尚未找到可结束的游戏进程，请稍后重试") << other.dump();
  release->Close();
  t.join();
  EXPECT_EQ(first["code"], 0) << first.dump();
}

// First asks with nothing running, then lets every source answer at once to show how entries are
// merged, dropped and ordered.
TEST_F(LibraryRoutesTest, RunningDetailsGatherEverySource) {
  json empty = Call("GET", "/gamemgr/running-details?include_emulator_host_pids=true", "");
  ASSERT_EQ(empty["code"], 0) << empty.dump();
  EXPECT_EQ(empty["data"]["game_running_details"], json::array());
  EXPECT_EQ(empty["data"]["emulator_host_pids"], json::array());
  // Null here means that every source could be read; a failed one is named in this list further
  // down.
  EXPECT_TRUE(empty["data"]["unavailable_platforms"].is_null()) << empty.dump();

  {
    auto g = store_->GetOrNew(8);
    ASSERT_TRUE(g);
    // Record 8 plays on Android and as a mini-app, so this one record has to give two entries.
    g->first->Android()->SetStatus(m::Game_Status_PLAYING);
    g->first->Android()->SetEmulatorIndex(1);
    g->first->Miniapp()->SetMiniappId("mini-8");
    g->first->Miniapp()->SetStatus(m::Game_Status_PLAYING);
    ASSERT_FALSE(store_->Save({g->first}));
  }
  Reconnect([](Neighbours& n) {
    n.mapped_running = [] {
      // Game 1 competes with the local scan below, and 570 with the Epic entry.
      return std::optional<std::vector<Neighbours::MappedRunning>>(
          {{"1", "job", 100, "", "", ""}, {"570", "scan", 200, "dota2", "Valve", "Dota 2"}});
    };
    n.local_running = [] {
      pcgamemgr::LocalRunningDetail a;
      a.AppID = 3;
      a.PID = 300;
      a.ProcessName = "local";
      a.Source = pcgamemgr::kLocalInstallScanSource;
      a.Provider = m::PCGame_LocalInstall_Provider_LOCAL;
      pcgamemgr::LocalRunningDetail dup = a;
      // The copy keeps pid 300, while process mapping gave 100 for game 1; the pid checked below
      // shows which one won.
      dup.AppID = 1;  // process mapping named it already
      return std::vector<pcgamemgr::LocalRunningDetail>{a, dup};
    };
    n.list_running_steam = [](const Context&) -> Result<std::vector<Neighbours::StoreRunning>> {
      // One unreadable store must not fail the request: the code stays 0 and the platform is
      // reported as unavailable.
      return Fail(errors::New("steam library unreadable"));
    };
    n.list_running_epic = [](const Context&) -> Result<std::vector<Neighbours::StoreRunning>> {
      Neighbours::StoreRunning e;
      e.app_id = 570;
      e.ns = "ns-570";
      return std::vector<Neighbours::StoreRunning>{e};
    };
    n.emulator_device_identifiers =
        [](std::int64_t index) -> std::optional<std::pair<std::string, std::string>> {
      if (index == 1) return std::make_pair(std::string("oaid-1"), std::string("vdid-1"));
      return std::nullopt;
    };
  });
  json got = Call("GET", "/gamemgr/running-details", "");
  ASSERT_EQ(got["code"], 0) << got.dump();
  EXPECT_EQ(got["data"]["unavailable_platforms"], json::array({"game_type_steam"})) << got.dump();
  const json& list = got["data"]["game_running_details"];
  // Five entries: 1, 3, 570, and 8 twice. The duplicate of 1 is dropped, and the two findings for
  // 570 become one.
  ASSERT_EQ(list.size(), 5u) << got.dump();
  // The ids are strings and the expected order is that of text: "570" stands before "8", which it
  // would not do as a number.
  EXPECT_EQ(list[0]["game_id"], "1");
  EXPECT_EQ(list[0]["source"], "job");
  EXPECT_EQ(list[0]["process_info"]["pid"], 100);
  EXPECT_EQ(list[1]["game_id"], "3");
  EXPECT_EQ(list[1]["source"], "local_install_scan");
  // The Epic entry takes the process that process mapping found.
  EXPECT_EQ(list[2]["game_id"], "570");
  EXPECT_EQ(list[2]["game_type"], "game_type_epic");
  EXPECT_EQ(list[2]["process_info"]["pid"], 200);
  EXPECT_EQ(list[2]["process_info"]["window_title"], "Dota 2");
  EXPECT_EQ(list[3]["game_id"], "8");
  EXPECT_EQ(list[3]["game_type"], "game_type_android");
  // The identifiers belong to emulator index 1, which is stored on the record.
  EXPECT_EQ(list[3]["emulator_oaid"], "oaid-1");
  // Compared as a whole to pin what a mini-app entry lacks: it has no process, source, device
  // identifiers or instances.
  EXPECT_EQ(list[4], json::parse(R"({"game_id":"8","source":"","process_info":null,)"
                                 R"("game_type":"game_type_miniapp","emulator_oaid":"",)"
                                 R"("emulator_vdid":"","instances":null})"));
  // Process mapping's entry keeps its source and process; no instance list.
  EXPECT_EQ(list[0]["game_type"], "game_type_pc");
  EXPECT_TRUE(list[0]["instances"].is_null());
  EXPECT_EQ(got["data"]["emulator_host_pids"], json::array());
}

// Fills all 32 places with stops that wait, sends one more, and then checks that the waiting ones
// still succeed.
TEST_F(LibraryRoutesTest, AtMost32ForceStopsRunAtOnce) {
  auto config = ConfigWith({{"force_stop_config", R"({"enabled":true})"}});
  Reconnect([&](Neighbours& n) { n.config = config.get(); });
  auto release = std::make_shared<core::tasks::State>();
  // The hooks count from several request threads at once, so the counter is atomic. They hold it
  // by reference, and their entries are removed at the end of the test, while it still exists.
  std::atomic<int> entered{0};
  // 33 opened application bundles whose own stop waits for the test.
  for (std::uint64_t app = 100; app < 133; ++app) {
    Installed(app, "bin/game", false);
    auto entry = std::make_shared<pcgamemgr::PlayingGameEntry>();
    entry->stop = [release, &entered](const Context& ctx) -> Error {
      ++entered;
      if (!release->Done().Wait(ctx)) return ctx.Err();
      return Error();
    };
    ASSERT_TRUE(manager_->AddPlaying(app, entry));
  }
  std::vector<std::thread> callers;
  // Sized beforehand so that each thread writes only its own element; a vector growing meanwhile
  // would need a lock.
  std::vector<json> answers(32);
  for (int i = 0; i < 32; ++i) {
    // `i` is captured by value, because the loop changes it while the threads are running.
    callers.emplace_back([&, i] {
      answers[i] =
          Post("/gamemgr/force-stop", {{"app_id", 100 + i}, {"game_type", "game_type_pc"}});
    });
  }
  // The extra request may go out only when all 32 are inside their stop; earlier, a place could
  // still be free.
  ASSERT_TRUE(Eventually([&] { return entered.load() == 32; }));
  // Game 132 has no stop running, so this refusal comes from the overall limit and not from the
  // check for a repeated stop.
  json refused = Post("/gamemgr/force-stop", {{"app_id", 132}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(refused["error_message"], "强制关闭请求过多，请稍后重试") << refused.dump();
  release->Close();
  for (auto& t : callers) t.join();
  for (const json& a : answers) EXPECT_EQ(a["code"], 0) << a.dump();
  for (std::uint64_t app = 100; app < 133; ++app) (void)manager_->RemovePlaying(app);
}

// Two locally found games that differ only in id and provider go through the report check, and
// just one of them may come out.
TEST_F(LibraryRoutesTest, RunningDetailsLeaveOutLocalStoreGamesThatMayNotBeReported) {
  Reconnect([](Neighbours& n) {
    n.local_running = [] {
      pcgamemgr::LocalRunningDetail steam;
      steam.AppID = 21;
      steam.PID = 2100;
      steam.ProcessName = "steam-game";
      steam.Source = pcgamemgr::kLocalInstallScanSource;
      steam.Provider = m::PCGame_LocalInstall_Provider_STEAM;
      // Copied from the Steam entry, so it keeps that process name and pid; this is why the
      // surviving entry is called steam-game below.
      pcgamemgr::LocalRunningDetail wegame = steam;
      wegame.AppID = 22;
      wegame.Provider = m::PCGame_LocalInstall_Provider_WEGAME;
      return std::vector<pcgamemgr::LocalRunningDetail>{steam, wegame};
    };
    // Says yes to a single pair of platform and key, so the test fails unless the provider arrives
    // as "wegame" and the app id as text.
    n.should_report = [](const std::string& platform, const std::string& key, std::int64_t,
                         std::int64_t, bool) { return platform == "wegame" && key == "22"; };
  });
  json got = Call("GET", "/gamemgr/running-details", "");
  ASSERT_EQ(got["code"], 0) << got.dump();
  const json& list = got["data"]["game_running_details"];
  ASSERT_EQ(list.size(), 1u) << got.dump();
  EXPECT_EQ(list[0]["game_id"], "22");
  EXPECT_EQ(list[0]["process_info"]["process_name"], "steam-game");
}

}  // namespace
}  // namespace lumora::gamemgr::handlers
