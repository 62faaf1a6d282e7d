#include "gamemgr/pcgamemgr/local_runtime.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/context/context.h"
#include "gamemgr/pcgamemgr/testing/local_processes.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "platform/processwatch/directory.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
namespace pw = platform::processwatch;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

using testing::Eventually;

class LocalRuntimeTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenManager("lumora-local-runtime"));
    // The snapshot is a fresh listing, so a pass sees what runs now.
    LocalRuntimeHooks h = testing::FreshListingHooks();
    h.is_wegame_uninstaller = [](std::string_view path) {
      return fs::path(std::string(path)).filename() == "卸载.exe";
    };
    hooks_ = h;
    SetLocalRuntimeHooks(h);
    monitor_ = std::make_unique<LocalRuntimeMonitor>(*manager_, milliseconds(50));
  }
  void TearDown() override {
    monitor_.reset();
    testing::KillAndReap(children_);
    SetLocalRuntimeHooks({});
    ManagerTest::TearDown();
  }

  // A store-started game bound to `install_dir`.
  void Bind(std::uint64_t id, m::PCGame_LocalInstall_Provider provider,
            const std::string& install_dir, m::Game_Status status = m::Game_Status_READY_TO_PLAY) {
    game_repo::LocalInstallRecord local;
    local.set_provider(provider);
    local.set_provider_game_id("570");
    local.set_install_dir(install_dir);
    ASSERT_TRUE(SaveLocalInstall(id, status, local));
  }
  // A copy of the sleep program at `exe`, started; its pid.
  int Sleeper(const std::string& exe) {
    const int pid = testing::SpawnSleeper(testing::CopySleeper(exe));
    children_.push_back(pid);
    EXPECT_TRUE(testing::ComesListed(pid, exe));
    return pid;
  }
  void Reap(int pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::erase(children_, pid);
  }
  // A push with no wrapper pid: the local runtime's.
  bool HasPush(std::uint64_t id, m::Game_Status status) {
    return ManagerTest::HasPush(id, status, 0);
  }

  std::unique_ptr<LocalRuntimeMonitor> monitor_;
  LocalRuntimeHooks hooks_;
  std::vector<int> children_;
};

TEST_F(LocalRuntimeTest, SteamGameInItsDirectoryPlaysAndItsEndBringsReadyToPlay) {
  const std::string d = dir_ + "/steam/Dota";
  Bind(8001, m::PCGame_LocalInstall_Provider_STEAM, d);
  monitor_->Start(Context());
  const int pid = Sleeper(d + "/bin/dota");
  ASSERT_TRUE(Eventually([&] { return HasPush(8001, m::Game_Status_PLAYING); }));
  EXPECT_EQ(StoredStatus(8001), m::Game_Status_PLAYING);
  auto details = monitor_->RunningDetails();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].AppID, 8001u);
  EXPECT_EQ(details[0].PID, pid);
  EXPECT_EQ(details[0].ProcessName, "dota");
  EXPECT_EQ(details[0].Source, "local_install_scan");
  EXPECT_EQ(details[0].Provider, m::PCGame_LocalInstall_Provider_STEAM);
  Reap(pid);
  ASSERT_TRUE(Eventually([&] { return HasPush(8001, m::Game_Status_READY_TO_PLAY); }));
  EXPECT_EQ(StoredStatus(8001), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(monitor_->RunningDetails().empty());
}

// A matched game is set PLAYING from whatever status it has by then, not only
// from READY_TO_PLAY.
TEST_F(LocalRuntimeTest, AMatchedGameBecomesPlayingFromAnyOtherStatus) {
  const std::string d = dir_ + "/steam/Dota";
  Bind(8004, m::PCGame_LocalInstall_Provider_STEAM, d);
  const int pid = Sleeper(d + "/bin/dota");
  // Between the listing and the alignment the record's status moves on.
  LocalRuntimeHooks h = hooks_;
  std::atomic<bool> once{false};
  h.pid_exists = [this, inner = GetLocalRuntimeHooks().pid_exists, &once](int p) {
    if (!once.exchange(true)) {
      if (auto pc = store_->GetPC(8004)) (*pc)->SetStatus(m::Game_Status_COMPOSING);
    }
    return inner(p);
  };
  SetLocalRuntimeHooks(h);
  monitor_->Start(Context());
  ASSERT_TRUE(Eventually([&] { return HasPush(8004, m::Game_Status_PLAYING); }));
  bool from_composing = false;
  for (const auto& p : conn_->StatusPushes()) {
    if (p.app_id() == 8004 && p.status() == m::Game_Status_PLAYING) {
      from_composing = from_composing || p.prev_status() == m::Game_Status_COMPOSING;
    }
  }
  EXPECT_TRUE(from_composing);
  monitor_.reset();
  SetLocalRuntimeHooks(hooks_);
  Reap(pid);
}

TEST_F(LocalRuntimeTest, AWeGameUninstallerDoesNotCountButForSteamItDoes) {
  const std::string d2 = dir_ + "/wegame/G";
  const std::string d3 = dir_ + "/steam/G";
  Bind(8002, m::PCGame_LocalInstall_Provider_WEGAME, d2);
  Bind(8003, m::PCGame_LocalInstall_Provider_STEAM, d3);
  Sleeper(d2 + "/卸载.exe");
  Sleeper(d3 + "/卸载.exe");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  EXPECT_EQ(StoredStatus(8002), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(StoredStatus(8003), m::Game_Status_PLAYING);
  auto details = monitor_->RunningDetails();
  ASSERT_EQ(details.size(), 1u);
  EXPECT_EQ(details[0].AppID, 8003u);
}

TEST_F(LocalRuntimeTest, UnsafeDirectoriesAndTheClientsOwnFolderAreNeverMatched) {
  const std::string own = dir_ + "/client";
  LocalRuntimeHooks h = hooks_;
  h.own_executable = [own] { return own + "/bin/lumora"; };
  SetLocalRuntimeHooks(h);
  Bind(8004, m::PCGame_LocalInstall_Provider_STEAM, "/");
  Bind(8005, m::PCGame_LocalInstall_Provider_STEAM, own);
  Sleeper(own + "/bin/helper");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  EXPECT_EQ(StoredStatus(8004), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(StoredStatus(8005), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(monitor_->RunningDetails().empty());
  EXPECT_FALSE(LocalRuntimeDirIsSafe("/"));
  EXPECT_FALSE(LocalRuntimeDirIsSafe(own));
  EXPECT_TRUE(LocalRuntimeDirIsSafe(dir_ + "/steam"));
  // The stop refuses it too: the helper is left alone.
  Bind(8005, m::PCGame_LocalInstall_Provider_STEAM, own, m::Game_Status_PLAYING);
  h.stop_timeout = milliseconds(600);
  h.stop_retry_delay = milliseconds(200);
  SetLocalRuntimeHooks(h);
  Result<bool> handled = monitor_->StopGame(Context(), 8005);
  EXPECT_TRUE(handled.has_value());  // the final pass finds it not running
  EXPECT_EQ(children_.size(), 1u);
  EXPECT_TRUE(pw::PIDExists(children_[0]));
}

TEST_F(LocalRuntimeTest, StopOfASteamGameEndsItsProcesses) {
  const std::string d = dir_ + "/steam/Stop";
  Bind(8006, m::PCGame_LocalInstall_Provider_STEAM, d);
  const int pid = Sleeper(d + "/game");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  ASSERT_EQ(StoredStatus(8006), m::Game_Status_PLAYING);
  std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
  Result<bool> handled = monitor_->StopGame(Context(), 8006);
  reaper.join();
  std::erase(children_, pid);
  ASSERT_TRUE(handled) << handled.error().message();
  EXPECT_TRUE(*handled);
  EXPECT_EQ(StoredStatus(8006), m::Game_Status_READY_TO_PLAY);
}

TEST_F(LocalRuntimeTest, AStopThatCannotEndTheGameSaysSo) {
  const std::string d = dir_ + "/steam/Stuck";
  Bind(8007, m::PCGame_LocalInstall_Provider_STEAM, d);
  Sleeper(d + "/game");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  LocalRuntimeHooks h = hooks_;
  h.stop_kill_tree = [](int) { return errors::New("operation not permitted"); };
  h.stop_timeout = milliseconds(1500);
  h.stop_retry_delay = milliseconds(500);
  SetLocalRuntimeHooks(h);
  const auto begin = steady_clock::now();
  Result<bool> handled = monitor_->StopGame(Context(), 8007);
  ASSERT_FALSE(handled);
  EXPECT_TRUE(errors::Is(handled.error(), ErrStopLocalRuntimeProcessFailed));
  EXPECT_EQ(handled.error().message(), "停止游戏失败，请手动关闭");
  EXPECT_GE(steady_clock::now() - begin, milliseconds(1500));
  EXPECT_EQ(StoredStatus(8007), m::Game_Status_PLAYING);
}

TEST_F(LocalRuntimeTest, SurvivorsWithoutAFailedKillAreNoSuccessEither) {
  const std::string d = dir_ + "/steam/Survivor";
  Bind(8008, m::PCGame_LocalInstall_Provider_STEAM, d);
  Sleeper(d + "/game");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  LocalRuntimeHooks h = hooks_;
  h.stop_kill_tree = [](int) { return Error(); };  // "killed", yet it runs on
  h.stop_timeout = milliseconds(1500);
  h.stop_retry_delay = milliseconds(500);
  SetLocalRuntimeHooks(h);
  Result<bool> handled = monitor_->StopGame(Context(), 8008);
  ASSERT_FALSE(handled);
  EXPECT_TRUE(errors::Is(handled.error(), ErrStopLocalRuntimeProcessFailed));
}

TEST_F(LocalRuntimeTest, TheStopsRetryAndTimeOutFollowTheClock) {
  const std::string d = dir_ + "/steam/Clocked";
  Bind(8012, m::PCGame_LocalInstall_Provider_STEAM, d);
  Sleeper(d + "/game");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  core::clock::ManualClock clock;
  std::atomic<int> kills{0};
  LocalRuntimeHooks h = hooks_;
  h.clock = &clock;  // the 5 s retry and the 10 s time-out, on this clock
  h.stop_kill_tree = [&](int) {
    ++kills;
    return errors::New("operation not permitted");
  };
  SetLocalRuntimeHooks(h);
  std::atomic<bool> answered{false};
  Result<bool> handled = false;
  std::thread stopper([&] {
    handled = monitor_->StopGame(Context(), 8012);
    answered = true;
  });
  ASSERT_TRUE(clock.WaitForAlarms(2, std::chrono::seconds(30)));  // the retry and the time-out
  ASSERT_TRUE(Eventually([&] { return kills.load() == 1; }));
  clock.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(Eventually([&] { return kills.load() == 2; }));
  ASSERT_EQ(clock.PendingAlarms(), 1u);
  EXPECT_FALSE(answered.load());
  clock.Advance(std::chrono::seconds(5));
  stopper.join();
  ASSERT_FALSE(handled);
  EXPECT_EQ(handled.error().message(), "停止游戏失败，请手动关闭");
  EXPECT_EQ(kills.load(), 2);
  EXPECT_EQ(StoredStatus(8012), m::Game_Status_PLAYING);
}

TEST_F(LocalRuntimeTest, StopOutsideItsKindOrNotPlaying) {
  Bind(8009, m::PCGame_LocalInstall_Provider_STEAM, dir_ + "/steam/Idle");
  Result<bool> ready = monitor_->StopGame(Context(), 8009);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready);
  Bind(8010, m::PCGame_LocalInstall_Provider_LOCAL, dir_ + "/local", m::Game_Status_PLAYING);
  Result<bool> local = monitor_->StopGame(Context(), 8010);
  ASSERT_TRUE(local);
  EXPECT_FALSE(*local);
  Result<bool> missing = monitor_->StopGame(Context(), 9999);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_F(LocalRuntimeTest, ACancelledStopAnswersWithTheCancellation) {
  const std::string d = dir_ + "/steam/Cancel";
  Bind(8011, m::PCGame_LocalInstall_Provider_STEAM, d);
  Sleeper(d + "/game");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  LocalRuntimeHooks h = hooks_;
  h.stop_kill_tree = [](int) { return errors::New("operation not permitted"); };
  SetLocalRuntimeHooks(h);
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  Result<bool> handled = monitor_->StopGame(ctx, 8011);
  ASSERT_FALSE(handled);
  EXPECT_TRUE(errors::Is(handled.error(), context::ErrCanceled));
}

TEST_F(LocalRuntimeTest, NoStopAttemptOutlivesTheCallersCancellation) {
  const std::string d = dir_ + "/steam/Outlive";
  Bind(8013, m::PCGame_LocalInstall_Provider_STEAM, d);
  Sleeper(d + "/game");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  auto [ctx, cancel] = context::WithCancel(Context());
  std::atomic<int> in_kill{0};
  LocalRuntimeHooks h = hooks_;
  // The caller gives up while the attempt is still in its kill, which takes
  // a while to come back.
  h.stop_kill_tree = [&, cancel = cancel](int) {
    ++in_kill;
    cancel();
    std::this_thread::sleep_for(milliseconds(50));
    --in_kill;
    return errors::New("operation not permitted");
  };
  SetLocalRuntimeHooks(h);
  Result<bool> handled = monitor_->StopGame(ctx, 8013);
  EXPECT_EQ(in_kill.load(), 0);
  ASSERT_FALSE(handled);
  EXPECT_TRUE(errors::Is(handled.error(), context::ErrCanceled));
}

// The process-wide monitor returns before its first listing of the system's
// processes; a stop that comes before that listing has ended leaves neither
// the process monitor nor the loop running, and a later start does nothing.
TEST(ProcessWideLocalRuntimeMonitor, AStopRightAfterTheStartLeavesNothingRunning) {
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  StartLocalRuntimeMonitor(ctx);
  StopLocalRuntimeMonitor();
  ASSERT_TRUE(internal::WaitForMonitorStartTask(std::chrono::seconds(60)));
  // The process monitor's loops end once stopped.
  EXPECT_TRUE(Eventually([] { return !pw::Default().Running(); }));
  StartLocalRuntimeMonitor(ctx);
  ASSERT_TRUE(internal::WaitForMonitorStartTask(std::chrono::seconds(60)));
  EXPECT_FALSE(pw::Default().Running());
  cancel();
}

TEST(LocalRuntimeMatch, TwoProcessesGiveOneDetailWithTheFirst) {
  std::vector<LocalRuntimeGame> games = {
      {2, m::PCGame_LocalInstall_Provider_STEAM, "/tmp/games/b", m::Game_Status_READY_TO_PLAY},
      {1, m::PCGame_LocalInstall_Provider_WEGAME, "/tmp/games/a", m::Game_Status_READY_TO_PLAY}};
  std::vector<pw::Process> procs = {{10, 1, "", "/tmp/games/a/x/first.exe"},
                                    {11, 1, "second", "/tmp/games/a/second"},
                                    {12, 1, " b ", "/tmp/games/b/b"},
                                    {13, 1, "steam", "/tmp/steam/steam"}};
  auto d = MatchLocalRuntimeGames(games, procs);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].AppID, 1u);
  EXPECT_EQ(d[0].PID, 10);
  EXPECT_EQ(d[0].ProcessName, "first.exe");
  EXPECT_EQ(d[1].AppID, 2u);
  EXPECT_EQ(d[1].ProcessName, "b");
}

}  // namespace
}  // namespace lumora::gamemgr::pcgamemgr
