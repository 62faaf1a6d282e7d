// Local-source games played and stopped through the UI routes inside this
// process: the real user-interface and push servers on Unix sockets, a "/ws"
// client that reads (and acknowledges) the status pushes, bindings made with
// "/gamemgr/add-local-pc-game" on a real database file, a bundle whose program
// is a sleeper, a sleeper copy in a Steam game's folder followed by the local
// runtime monitor, the store links through a recording opener and the Steam
// wait on a manual clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/clock/clock.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/routes_fixture.h"
#include "gamemgr/pcgamemgr/bundle_play.h"
#include "gamemgr/pcgamemgr/local_runtime.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/play_local.h"
#include "gamemgr/pcgamemgr/testing/local_processes.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/processwatch/monitor.h"
#include "records/game_repo/store.h"
#include "schema/codec.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/lumpc_ws/lumpc_ws.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::handlers {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
namespace pcgm = pcgamemgr;
using json = nlohmann::json;
using StatusPush = apis::lumpc::m::ws::Message_Game_Status_Update;
using namespace std::chrono_literals;

using pcgm::testing::Eventually;
using testing::PushClient;

// Besides its own members this fixture fills process-wide hooks with lambdas that capture `this`
// or point at its members. They must be replaced with empty ones before the fixture dies, which
// TearDown does before it calls the base class.
class LocalPlayRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    // A fatal assertion inside a helper returns from that helper alone. The macro ends SetUp as
    // well, so the lines below never use a manager that failed to open.
    ASSERT_NO_FATAL_FAILURE(OpenManager("gamemgr_local_play", pcgm::testing::Pushes::kDefaultHub));

    // The monitor's snapshot is a fresh listing.
    pcgm::SetLocalRuntimeHooks(pcgm::testing::FreshListingHooks());
    monitor_ = std::make_unique<pcgm::LocalRuntimeMonitor>(*manager_, 50ms);

    // A copy of the current operations is changed and handed back, so the operations not named
    // here keep what OpenManager gave them. The monitor already exists at this point because
    // stop_local is built from it.
    pcgm::PlayOps ops = manager_->PlayHooks();
    ops.client_environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    ops.channel_text = [] { return std::string("test-channel"); };
    ops.settings_user_id = [] { return std::string("42"); };
    ops.stop_local = pcgm::testing::StopLocalThrough(monitor_);
    manager_->SetPlayOps(ops);

    pcgm::PlayLocalHooks ph;
    recorder_.Attach(ph);
    ph.running_details = [this] { return monitor_->RunningDetails(); };
    // The wait of a Steam play runs on this clock, so it lasts until a test advances it, however
    // much real time passes.
    ph.clock = &clock_;
    pcgm::SetPlayLocalHooks(ph);
    pcgm::BundlePlayHooks bh;
    // A started bundle process is reported to nobody.
    bh.report_new_process = [](std::uint64_t, const std::string&, int) {};
    pcgm::SetBundlePlayHooks(bh);

    SetNeighbours(testing::ManagerNeighbours(*manager_, *store_));

    ASSERT_NO_FATAL_FAILURE(ServeRoutes(/*push_channel=*/true));
    client_ = std::make_unique<testing::PushClient>(ui_.PushPath());
    // The route server has to be up before the client can connect, and the hub has to count the
    // connection before a test plays anything. A push sent earlier would find no connection to go
    // to.
    ASSERT_TRUE(Eventually([] { return ui_api::ws::NumConnections() > 0; }));
  }

  // The order matters: games are stopped while the monitor still exists, since stop_local works
  // through it, then the monitor ends before the sleepers it follows are killed. The client goes
  // before the server, and the hooks are cleared once nothing uses them.
  void TearDown() override {
    // The list also holds games that a test has stopped itself or whose play was refused, so the
    // result is ignored.
    for (std::uint64_t id : played_) (void)manager_->Stop(Context::Background(), id);
    monitor_.reset();
    pcgm::testing::KillAndReap(children_);
    client_.reset();
    CloseRoutes();
    pcgm::SetPlayLocalHooks({});
    pcgm::SetBundlePlayHooks({});
    pcgm::SetLocalRuntimeHooks({});
    RoutesTest::TearDown();
  }

  // The id is recorded before the request goes out, so TearDown also stops a game whose play
  // answered with an error after it had started something.
  json Play(std::uint64_t id) {
    played_.push_back(id);
    return Post("/gamemgr/play", {{"app_id", id}, {"game_type", "game_type_pc"}});
  }
  json Stop(std::uint64_t id) {
    return Post("/gamemgr/stop", {{"app_id", id}, {"game_type", "game_type_pc"}});
  }

  std::string Sleeper(const std::string& exe) { return pcgm::testing::CopySleeper(exe); }
  // The pid stays in children_ until TearDown kills and reaps it. A test that reaps the process
  // itself has to take the pid out of the list.
  int RunSleeper(const std::string& exe) {
    const int pid = pcgm::testing::SpawnSleeper(Sleeper(exe));
    children_.push_back(pid);
    return pid;
  }
  std::vector<std::string> Opened() { return recorder_.Opened(); }
  std::vector<std::string> Marked() { return recorder_.Marked(); }

  std::unique_ptr<pcgm::LocalRuntimeMonitor> monitor_;
  core::clock::ManualClock clock_;
  std::unique_ptr<testing::PushClient> client_;
  pcgm::testing::PlayRecorder recorder_;
  std::vector<std::uint64_t> played_;
  std::vector<int> children_;
};

// The pid is the thread through this test: the manager's entry, the status push and the process
// that must end after the stop all have to name the same one.
TEST_F(LocalPlayRoutesTest, ABundleGamePlaysWithItsPidAndStops) {
  const fs::path bundle = fs::path(dir_) / "Applications/Sleeper.app";
  ASSERT_FALSE(platform::bundle::testing::WriteInfoPlist(
      (bundle / "Contents/Info.plist").string(),
      {{"CFBundleExecutable", "game"}, {"CFBundleIdentifier", "com.example.routes"}}));
  // The program goes under Contents/MacOS with the name that CFBundleExecutable gives, so the
  // bundle is complete when the binding is added.
  Sleeper((bundle / "Contents/MacOS/game").string());
  json r = Post("/gamemgr/add-local-pc-game", {{"app_id", 9201},
                                               {"provider", "local"},
                                               {"executable_path", bundle.string()},
                                               {"launch_args", {"300"}}});
  ASSERT_EQ(r["code"], 0) << r.dump();

  r = Play(9201);
  ASSERT_EQ(r["code"], 0) << r.dump();
  pcgm::PlayingGameEntryPtr entry = manager_->GetPlaying(9201);
  ASSERT_NE(entry, nullptr);
  // Copied now because the manager no longer has an entry for the game after the stop.
  const int pid = entry->wrapper_pid;
  std::optional<StatusPush> playing = client_->Next(9201, m::Game_Status_PLAYING);
  ASSERT_TRUE(playing);
  EXPECT_EQ(playing->wrapper_pid(), pid);
  EXPECT_EQ(playing->prev_status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(playing->game_type(), apis::lumpc::m::ws::PC);

  r = Stop(9201);
  ASSERT_EQ(r["code"], 0) << r.dump();
  // A zombie counts as ended: a killed process stays in the process table until its parent
  // collects it.
  EXPECT_TRUE(Eventually([&] { return pcgm::testing::GoneOrZombie(pid); }));
  ASSERT_TRUE(client_->Next(9201, m::Game_Status_READY_TO_PLAY));
  EXPECT_EQ(StoredStatus(9201), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(manager_->GetPlaying(9201), nullptr);
}

// A Steam game is opened by link, so this process has no child of its own to follow. The play only
// opens the link and waits. PLAYING comes later, when the monitor finds a process running from the
// install folder.
TEST_F(LocalPlayRoutesTest, ASteamGameIsStartedByItsLinkFollowedByTheMonitorAndStopped) {
  const std::string d = dir_ + "/steam/steamapps/common/Dota";
  fs::create_directories(d);
  json r = Post(
      "/gamemgr/add-local-pc-game",
      {{"app_id", 9202}, {"provider", "steam"}, {"provider_game_id", "570"}, {"install_dir", d}});
  ASSERT_EQ(r["code"], 0) << r.dump();

  json played;
  // Play blocks in its wait on the manual clock, so it runs on a second thread while this one
  // moves the clock.
  std::thread player([&] { played = Play(9202); });
  // Once the play is known to be asleep, the link has been opened and the mark has not yet been
  // made. Both checks below depend on that moment.
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(30)));
  EXPECT_EQ(Opened(), std::vector<std::string>{"steam://rungameid/570"});
  EXPECT_TRUE(Marked().empty());
  // Ten seconds on the manual clock end the wait. The mark "steam:9202" is there once the play has
  // returned.
  clock_.Advance(std::chrono::seconds(10));
  player.join();
  ASSERT_EQ(played["code"], 0) << played.dump();
  EXPECT_EQ(Marked(), std::vector<std::string>{"steam:9202"});

  monitor_->Start(Context());
  const int pid = RunSleeper(d + "/dota");
  std::optional<StatusPush> playing = client_->Next(9202, m::Game_Status_PLAYING);
  ASSERT_TRUE(playing);
  // The push carries pid 0 for a game found by the monitor, unlike the bundle game above. The real
  // pid is in the monitor's own record, checked below.
  EXPECT_EQ(playing->wrapper_pid(), 0);
  std::vector<pcgm::LocalRuntimeRunningGame> running =
      pcgm::ToRunningGames(monitor_->RunningDetails());
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].GameID, "9202");
  EXPECT_EQ(running[0].Source, "local_install_scan");
  EXPECT_EQ(running[0].PID, pid);

  // The sleeper is a child of this test process, so once killed it would stay a zombie until
  // someone waits for it. This thread collects it while the stop is still running.
  std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
  r = Stop(9202);
  reaper.join();
  // The pid has been collected and the system may give it to another process, so KillAndReap must
  // not see it again.
  std::erase(children_, pid);
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(client_->Next(9202, m::Game_Status_READY_TO_PLAY));
  EXPECT_EQ(StoredStatus(9202), m::Game_Status_READY_TO_PLAY);
}

// The binding is written straight into the store, past the add route, so the refusal can only come
// from the check made at play. The leading "//" is what makes "//srv/g" a network path.
TEST_F(LocalPlayRoutesTest, AStoredNetworkPathIsRefusedAtPlay) {
  auto got = store_->GetOrNew(9203);
  ASSERT_TRUE(got.has_value());
  game_repo::PCGamePtr pc = got->first->PC();
  pc->SetStatus(m::Game_Status_READY_TO_PLAY);
  game_repo::LocalInstallRecord local;
  local.set_provider(m::PCGame_LocalInstall_Provider_LOCAL);
  local.set_executable_path("//srv/g");
  pc->SetLocalInstall(&local);
  ASSERT_FALSE(store_->Save({got->first}));
  json r = Play(9203);
  EXPECT_EQ(r["code"], 5);
  EXPECT_EQ(r["error_message"],
            "invalid arguments: local game executable must not be a network path: //srv/g");
  // The refusal leaves the stored status as it was before the play.
  EXPECT_EQ(StoredStatus(9203), m::Game_Status_READY_TO_PLAY);
}

}  // namespace
}  // namespace lumora::gamemgr::handlers
