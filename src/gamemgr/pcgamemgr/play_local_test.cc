// The play and stop of local-source PC games through the manager, as the
// "/gamemgr/play" and "/gamemgr/stop" routes call them: bindings made with
// AddLocalSource on a real database file, programs and bundles that really
// run (sleeper copies, a script that records its arguments), the store links
// through a recording opener, the Steam wait on a manual clock, the local
// runtime monitor over the real process list, and the status pushes on the hub.
#include "gamemgr/pcgamemgr/play_local.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/scopex/scope_exit.h"
#include "gamemgr/gamemgr/bundle_launch.h"
#include "gamemgr/pcgamemgr/bundle_play.h"
#include "gamemgr/pcgamemgr/local_source.h"
#include "gamemgr/pcgamemgr/testing/local_processes.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "lumsdk/relation/relation.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/processwatch/monitor.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "settings/account_repo/account_repo.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
namespace pw = platform::processwatch;
using std::chrono::milliseconds;

constexpr auto kLocal = m::PCGame_LocalInstall_Provider_LOCAL;
constexpr auto kSteam = m::PCGame_LocalInstall_Provider_STEAM;
constexpr auto kWeGame = m::PCGame_LocalInstall_Provider_WEGAME;

using testing::Eventually;

// A file that cannot be opened reads as an empty string, so the comparison that follows fails
// instead of the read. It streams to the end of the file and does not ask for a size first, which
// matters for files under /proc, whose reported size is 0.
std::string ReadFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The test program: writes its arguments to "<first argument>/args" (last,
// as the sign that it has started) and sleeps.
constexpr const char* kArgsScript = R"(#!/bin/sh
out="$1"
printf '%s\n' "$@" > "$out/args.tmp"
mv "$out/args.tmp" "$out/args"
exec sleep 300
)";

// Runs a manager against real processes while links, registry marks, window activation and time go
// through test hooks. The play, bundle and runtime hooks are set through free functions that take
// no manager, so they outlive a test unless TearDown resets them. A test that changes one hook
// copies the kept set, changes that member and sets the whole again.
class PlayLocalTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenManager("lumora-play-local"));

    // The monitor sees what runs now: its snapshot is a fresh listing.
    LocalRuntimeHooks h = testing::FreshListingHooks();
    // Kept so that a test can replace single hooks, such as the kill, and leave the fresh listing
    // in place.
    runtime_hooks_ = h;
    SetLocalRuntimeHooks(h);
    // The monitor is built but not started here. Tests call Refresh where they need one look at
    // the process list, or Start when it should follow a process by itself.
    monitor_ = std::make_unique<LocalRuntimeMonitor>(*manager_, milliseconds(50));

    PlayOps ops = manager_->PlayHooks();
    // A fixed client environment keeps the variables of the test run out of what the game
    // inherits.
    ops.client_environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=/tmp"}; };
    ops.channel_text = [] { return std::string("test-channel"); };
    ops.settings_user_id = [] { return std::string("42"); };
    ops.activate_pid = [](int) { return Error(); };
    // Manager::Stop turns to this hook when the app has no entry in the playing table, which is
    // how a game opened through a store link gets stopped.
    ops.stop_local = testing::StopLocalThrough(monitor_);
    manager_->SetPlayOps(ops);

    PlayLocalHooks ph;
    recorder_.Attach(ph);
    // The link goes out through the opener that is handed in, so it ends up in Opened() like a
    // Steam link does.
    ph.launch_wegame_game = [](const Context&, std::string_view id, const LocalURLOpener& open) {
      return open("wegame://action=StartFor&game_id=" + std::string(id));
    };
    ph.running_details = [this] { return monitor_->RunningDetails(); };
    // With a manual clock the Steam wait ends when a test advances it, not after real seconds.
    ph.clock = &clock_;
    play_hooks_ = ph;
    SetPlayLocalHooks(ph);
    BundlePlayHooks bh;  // the telemetry of a new bundle process, recorded
    // The lock lets the report come from a thread other than the one that runs the test body.
    bh.report_new_process = [this](std::uint64_t app_id, const std::string&, int pid) {
      std::lock_guard lock(mu_);
      reported_.push_back({app_id, pid});
    };
    SetBundlePlayHooks(bh);
  }

  void TearDown() override {
    // Games are stopped first, while the monitor and the hooks that Stop may use still exist. The
    // errors are dropped because a test may have ended its game already, and an id that was played
    // twice is also stopped twice.
    for (std::uint64_t id : played_) (void)manager_->Stop(Context::Background(), id);
    monitor_.reset();
    testing::KillAndReap(children_);
    SetPlayLocalHooks({});
    SetBundlePlayHooks({});
    SetLocalRuntimeHooks({});
    // A sender set by a test captures that test's locals by reference, so it must not stay
    // installed after the test body has returned.
    lumsdk::relation::SetInviteSender(nullptr);
    ManagerTest::TearDown();
  }

  // Goes through the real binding code, so its checks apply. A failed assertion here leaves this
  // helper only; the calling test runs on to its own next check.
  void Bind(std::uint64_t id, LocalInstallProvider provider, const std::string& game_id,
            const std::string& exe, const std::string& install_dir,
            std::vector<std::string> args = {}) {
    auto bound =
        AddLocalSource(Context(), *manager_, id, provider, game_id, "", exe, install_dir, args);
    ASSERT_TRUE(bound) << bound.error().message();
  }
  // A record written as it is (bindings refuse some of these).
  void Store(std::uint64_t id, LocalInstallProvider provider, const std::string& exe,
             m::Game_Status status = m::Game_Status_READY_TO_PLAY) {
    game_repo::LocalInstallRecord local;
    local.set_provider(provider);
    local.set_executable_path(exe);
    local.set_provider_game_id("77");
    local.set_install_dir(dir_ + "/anywhere");
    ASSERT_TRUE(SaveLocalInstall(id, status, local));
  }
  // Starts the game with the context that came with the lease, not with the one passed in. A lease
  // that cannot be had returns its error before the manager is asked.
  Error Play(std::uint64_t id, const Context& ctx = Context(),
             const std::optional<Invite>& invite = std::nullopt) {
    // Noted before the launch, so TearDown also stops a game whose test gave up halfway.
    played_.push_back(id);
    // As the play route does: the caller holds the game-start lease.
    ASSIGN_OR_RETURN(auto lease, settings::account_repo::Default().HoldGameStartLease(ctx));
    // Gives the lease back on every way out of this method, including a failed play. The check is
    // needed because calling an empty std::function throws.
    core::scopex::ScopeExit held{[r = std::move(lease.second)] {
      if (r) r();
    }};
    return manager_->Play(lease.first, id, "client-1", invite, nullptr);
  }

  std::string Sleeper(const std::string& exe) { return testing::CopySleeper(exe); }
  // A sleeper copy at `exe`, started by the test; its pid once it is listed.
  int RunSleeper(const std::string& exe) {
    Sleeper(exe);
    const int pid = testing::SpawnSleeper(exe);
    // Recorded before the listing check, so the process is killed at the end even if it does not
    // get listed in time.
    children_.push_back(pid);
    EXPECT_TRUE(testing::ComesListed(pid, exe));
    return pid;
  }
  // Builds the least that can be launched as a bundle: CFBundleExecutable says "game", so the
  // sleeper has to be at Contents/MacOS/game.
  std::string SleeperBundle(const std::string& name) {
    const fs::path bundle = fs::path(dir_) / "Applications" / name;
    EXPECT_FALSE(platform::bundle::testing::WriteInfoPlist(
        (bundle / "Contents/Info.plist").string(),
        {{"CFBundleExecutable", "game"}, {"CFBundleIdentifier", "com.example.play"}}));
    Sleeper((bundle / "Contents/MacOS/game").string());
    return bundle.string();
  }

  std::vector<std::string> Opened() { return recorder_.Opened(); }
  std::vector<std::string> Marked() { return recorder_.Marked(); }

  std::unique_ptr<LocalRuntimeMonitor> monitor_;
  LocalRuntimeHooks runtime_hooks_;
  PlayLocalHooks play_hooks_;
  core::clock::ManualClock clock_;
  testing::PlayRecorder recorder_;
  std::mutex mu_;
  // App id and pid of each reported bundle process; guarded by mu_.
  std::vector<std::pair<std::uint64_t, int>> reported_;
  std::vector<std::uint64_t> played_;
  // Processes that the test itself started and must reap. A test that has already waited for one
  // erases it here, because its pid may by then belong to another process.
  std::vector<int> children_;
};

// Follows one plain program through its whole life: arguments, process group, table entry, record,
// push, environment, working directory, a repeated play and the stop.
TEST_F(PlayLocalTest, ALocalProgramRunsInItsGroupWithTheGameEnvironmentUntilStopped) {
  const std::string install = dir_ + "/games/Prog";
  const std::string exe = install + "/bin/run.sh";
  fs::create_directories(install + "/bin");
  std::ofstream(exe) << kArgsScript;
  ::chmod(exe.c_str(), 0755);
  const std::string out = dir_ + "/out";
  fs::create_directories(out);
  Bind(9101, kLocal, "", exe, install, {out, "--windowed"});

  Invite invite;  // nobody receives it, so the game starts with its link
  invite.Action = "invite_game";
  invite.ClientId = "client-1";
  invite.Scheme = "lumora://invite?x=1";
  ASSERT_FALSE(Play(9101, Context(), invite));
  ASSERT_TRUE(Eventually([&] { return fs::exists(out + "/args"); }));
  // The bound arguments come first, in their order, and the invite link is appended as one more.
  // printf repeats its format for each argument, so the three arguments give three lines.
  EXPECT_EQ(ReadFile(out + "/args"),
            out + "\n--windowed\n--lum_invite_scheme=lumora://invite?x=1\n");
  PlayingGameEntryPtr entry = manager_->GetPlaying(9101);
  ASSERT_NE(entry, nullptr);
  ASSERT_NE(entry->pg, nullptr);
  const int pid = entry->wrapper_pid;
  // The program leads its own process group: the group id equals its pid. Ending the group
  // therefore does not reach the test process.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_EQ(entry->client_id, "client-1");
  EXPECT_EQ(StoredStatus(9101), m::Game_Status_PLAYING);
  EXPECT_TRUE(HasPush(9101, m::Game_Status_PLAYING, pid));
  // The script ends in exec, so the sleep keeps the pid and the inherited environment, and /proc
  // still shows what the launch passed. Entries there end in a NUL byte; searching for the value
  // with that byte proves that it stops after "Prog" and does not go on to "/bin".
  const std::string env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  EXPECT_NE(env.find("LUMORA_GAME_DIR=" + install + std::string(1, '\0')), std::string::npos);
  EXPECT_NE(env.find("LUMORA_CLIENT_ID=client-1"), std::string::npos);
  // A NUL directly after the equals sign means that the variable is set but empty. The byte is
  // added with + because a string built from a literal would end at it.
  EXPECT_NE(env.find(std::string("LUMORA_DL_CLICK_ID=") + '\0'), std::string::npos);
  // The working directory is the install directory, not the bin directory that holds the script.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(), install);

  // A second play while it runs starts nothing.
  ASSERT_FALSE(Play(9101));
  // Compares the pointers: the first entry is still in the table and was not replaced by an equal
  // one.
  EXPECT_EQ(manager_->GetPlaying(9101), entry);

  ASSERT_FALSE(manager_->Stop(Context(), 9101));
  EXPECT_TRUE(testing::GoneOrZombie(pid));
  // FinalizeGameReadyToPlay saves the record before it sends this push, so once the push is there
  // the stored status can be read without another wait.
  ASSERT_TRUE(Eventually([&] { return HasPush(9101, m::Game_Status_READY_TO_PLAY); }));
  EXPECT_EQ(StoredStatus(9101), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(manager_->GetPlaying(9101), nullptr);
}

TEST_F(PlayLocalTest, AnInviteThatReachesTheRunningGameOnlyBringsItToTheFront) {
  const std::string exe = Sleeper(dir_ + "/games/Inv/game");
  Bind(9102, kLocal, "", exe, "", {"300"});
  int sent = 0;
  // Answering 1 makes the play count the invite as delivered. Nothing is launched then, which
  // shows in the missing table entry and the unchanged status.
  lumsdk::relation::SetInviteSender([&](int, const std::string& client, std::uint64_t,
                                        const std::string&, const std::string&,
                                        const std::string&) {
    EXPECT_EQ(client, "client-1");
    ++sent;
    return 1;
  });
  Invite invite;
  invite.Action = "invite_game";
  invite.ClientId = "client-1";
  invite.Scheme = "lumora://invite";
  ASSERT_FALSE(Play(9102, Context(), invite));
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(manager_->GetPlaying(9102), nullptr);
  EXPECT_EQ(StoredStatus(9102), m::Game_Status_READY_TO_PLAY);

  // An action other than the one used above is refused. The whole text is compared, so the prefix
  // of the wrapped error and the quoted action are both fixed by this test.
  invite.Action = "wave";
  Error err = Play(9102, Context(), invite);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, api_errors::ErrInvalidArguments));
  EXPECT_EQ(err.message(), "invalid arguments: game 9102: invite action \"wave\" not supported");
}

TEST_F(PlayLocalTest, ABundlePlaysWithItsPidAndItsEndOrAStopBringsReadyToPlay) {
  const std::string bundle = SleeperBundle("Sleeper.app");
  Bind(9103, kLocal, "", bundle, "", {"300"});
  ASSERT_FALSE(Play(9103));
  PlayingGameEntryPtr entry = manager_->GetPlaying(9103);
  ASSERT_NE(entry, nullptr);
  // A bundle is launched without a process group. Its entry carries just the pid, and for that
  // reason code that asks whether a game has a process must look at both fields.
  EXPECT_EQ(entry->pg, nullptr);
  const int pid = entry->wrapper_pid;
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(HasPush(9103, m::Game_Status_PLAYING, pid));
  EXPECT_EQ(StoredStatus(9103), m::Game_Status_PLAYING);
  {
    std::lock_guard lock(mu_);
    // Comparing the whole list shows that there was exactly one report, with the same pid as the
    // entry.
    EXPECT_EQ(reported_, (std::vector<std::pair<std::uint64_t, int>>{{9103, pid}}));
  }
  const std::string env = ReadFile("/proc/" + std::to_string(pid) + "/environ");
  // The binding names no install directory, so the game directory is the path of the bundle
  // itself.
  EXPECT_NE(env.find("LUMORA_GAME_DIR=" + bundle + std::string(1, '\0')), std::string::npos);

  // The application quits: the watcher brings the game back.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return HasPush(9103, m::Game_Status_READY_TO_PLAY); }));
  EXPECT_EQ(StoredStatus(9103), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(manager_->GetPlaying(9103), nullptr);

  // Played again and stopped through the manager.
  ASSERT_FALSE(Play(9103));
  // The second play makes a new entry with a new pid, so the old pointer must be replaced before
  // the pid is read.
  entry = manager_->GetPlaying(9103);
  ASSERT_NE(entry, nullptr);
  const int second = entry->wrapper_pid;
  ASSERT_FALSE(manager_->Stop(Context(), 9103));
  EXPECT_TRUE(Eventually([&] { return testing::GoneOrZombie(second); }));
  EXPECT_EQ(manager_->GetPlaying(9103), nullptr);
  EXPECT_EQ(StoredStatus(9103), m::Game_Status_READY_TO_PLAY);
}

// Covers a bundle whose game refuses to end when asked and which also has a second process. The
// stop has to leave neither behind and still bring the record back to READY_TO_PLAY.
TEST_F(PlayLocalTest, AStopThroughTheManagerLeavesNoProcessOfABundleThatIgnoresTermination) {
  const fs::path bundle = fs::path(dir_) / "Applications/Stubborn.app";
  ASSERT_FALSE(platform::bundle::testing::WriteInfoPlist(
      (bundle / "Contents/Info.plist").string(),
      {{"CFBundleExecutable", "game"}, {"CFBundleIdentifier", "com.example.stubborn"}}));
  fs::create_directories(bundle / "Contents/MacOS");
  fs::copy_file(LUMORA_BUNDLE_GAME_STUB, bundle / "Contents/MacOS/game");
  Bind(9115, kLocal, "", bundle.string(), "", {"--ignore-term", "--aux"});
  ASSERT_FALSE(Play(9115));
  PlayingGameEntryPtr entry = manager_->GetPlaying(9115);
  ASSERT_NE(entry, nullptr);
  const int pid = entry->wrapper_pid;
  // Finds processes by whether their executable lies in the bundle, not by parent or group, so the
  // helper counts as well as the game.
  auto inside = [&] {
    std::vector<int> out;
    auto procs = pw::List(Context());
    if (!procs) return out;
    for (const auto& p : *procs) {
      if (MacOSAppBundleProcessPathMatches(p.ExecutablePath, bundle.string())) out.push_back(p.PID);
    }
    return out;
  };
  // Both processes must be up before the stop; otherwise the test could pass without the helper
  // having been there to end.
  ASSERT_TRUE(Eventually([&] { return inside().size() == 2; }));  // the game and its helper
  ASSERT_FALSE(manager_->Stop(Context(), 9115));
  EXPECT_TRUE(Eventually([&] { return inside().empty(); }));
  EXPECT_TRUE(testing::GoneOrZombie(pid));
  EXPECT_EQ(manager_->GetPlaying(9115), nullptr);
  EXPECT_EQ(StoredStatus(9115), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(HasPush(9115, m::Game_Status_READY_TO_PLAY));
}

// The records are written directly, so the checks made at play time are the ones that answer. The
// two refusals differ in their code: 5 for the network path, 102 for the missing file.
TEST_F(PlayLocalTest, ANetworkPathOrAMissingTargetIsRefusedAtPlay) {
  Store(9104, kLocal, "//srv/g");
  Error remote = Play(9104);
  ASSERT_TRUE(remote);
  EXPECT_TRUE(errors::Is(remote, api_errors::ErrInvalidArguments));
  EXPECT_EQ(api_errors::GetCode(remote), 5);
  EXPECT_EQ(remote.message(),
            "invalid arguments: local game executable must not be a network path: //srv/g");

  const std::string gone = dir_ + "/games/Gone/game";
  Store(9105, kLocal, gone);
  Error missing = Play(9105);
  ASSERT_TRUE(missing);
  EXPECT_EQ(api_errors::GetCode(missing), 102);
  EXPECT_EQ(missing.message(),
            "game files corrupted, please check your game files: local game 9105: " + gone);
  // The refused play left the stored status as it was.
  EXPECT_EQ(StoredStatus(9105), m::Game_Status_READY_TO_PLAY);
}

TEST_F(PlayLocalTest, StatusAndProviderGuards) {
  // The program exists here, so the status is what refuses the play, not a missing file.
  Store(9106, kLocal, Sleeper(dir_ + "/games/Busy/game"), m::Game_Status_COMPOSING);
  Error busy = Play(9106);
  EXPECT_TRUE(errors::Is(busy, ErrGameIsNotReadyToPlay));
  EXPECT_EQ(api_errors::GetCode(busy), 100);

  // A game already recorded as PLAYING answers success, and no store link is opened a second time.
  Store(9107, kSteam, "", m::Game_Status_PLAYING);
  EXPECT_FALSE(Play(9107));
  EXPECT_TRUE(Opened().empty());

  // This record passes the status check and is then refused for its provider, with the provider's
  // name in the error.
  Store(9108, m::PCGame_LocalInstall_Provider_EPIC, "");
  Error epic = Play(9108);
  ASSERT_TRUE(epic);
  EXPECT_EQ(epic.message(), "unsupported local pc game provider EPIC");

  // A new record without a local install is handed directly to PlayLocal, which must refuse it by
  // itself.
  auto got = store_->GetOrNew(9109);
  ASSERT_TRUE(got.has_value());
  Error managed = PlayLocal(Context(), *manager_, got->first->PC(), "", std::nullopt);
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed.message(), "pc game is not local");
}

TEST_F(PlayLocalTest, ASteamPlayOpensTheRunLinkAndMarksTheRegistryAfterTheWait) {
  const std::string d = dir_ + "/steam/common/Dota";
  fs::create_directories(d);
  Bind(9110, kSteam, "570", "", d);
  // Starts out as an error so that the later check cannot pass unless the play has really stored
  // its result.
  Error played = errors::New("not yet");
  std::thread player([&] { played = Play(9110); });
  // The play blocks on the manual clock, hence the thread. Waiting until it sleeps comes before
  // the first advance: time that is moved before the sleep begins would not count towards it, and
  // the join would hang.
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(30)));
  EXPECT_EQ(Opened(), std::vector<std::string>{"steam://rungameid/570"});
  EXPECT_TRUE(Marked().empty());
  // The wait is 10 seconds: after 9 the sleeper is still there, and the 1 added next ends it. The
  // link was opened before the wait and the mark comes after it.
  clock_.Advance(std::chrono::seconds(9));
  EXPECT_EQ(clock_.Sleepers(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  player.join();
  ASSERT_FALSE(played) << played.message();
  // The mark carries the app id 9110, not the Steam id 570 that the link uses.
  EXPECT_EQ(Marked(), std::vector<std::string>{"steam:9110"});
  // The monitor has not seen it yet: the launch alone does not make it PLAYING.
  EXPECT_EQ(StoredStatus(9110), m::Game_Status_READY_TO_PLAY);

  // The game's process appears in D: the monitor follows it.
  monitor_->Start(Context());
  const int pid = RunSleeper(d + "/dota");
  // The push has pid 0 because the manager did not start this process. The real pid is found in
  // the monitor's details, checked below.
  ASSERT_TRUE(Eventually([&] { return HasPush(9110, m::Game_Status_PLAYING, 0); }));
  EXPECT_EQ(StoredStatus(9110), m::Game_Status_PLAYING);
  std::vector<LocalRuntimeRunningGame> running = ToRunningGames(monitor_->RunningDetails());
  ASSERT_EQ(running.size(), 1u);
  EXPECT_EQ(running[0].GameID, "9110");
  EXPECT_EQ(running[0].Source, "local_install_scan");
  EXPECT_EQ(running[0].PID, pid);
  EXPECT_EQ(running[0].ProcessName, "dota");
  EXPECT_EQ(running[0].Provider, kSteam);

  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // The process has been waited for above, so TearDown must not signal its pid again.
  std::erase(children_, pid);
  ASSERT_TRUE(Eventually([&] { return HasPush(9110, m::Game_Status_READY_TO_PLAY, 0); }));
  EXPECT_EQ(StoredStatus(9110), m::Game_Status_READY_TO_PLAY);
}

// Cancels while the play sleeps. The link has been opened by then and cannot be taken back, so
// what the cancellation prevents is the mark. The id is bound as " 440 " and the link shows it
// without the spaces.
TEST_F(PlayLocalTest, ASteamPlayCancelledDuringTheWaitMarksNothing) {
  const std::string d = dir_ + "/steam/common/Cancel";
  fs::create_directories(d);
  Bind(9111, kSteam, " 440 ", "", d);
  auto [ctx, cancel] = context::WithCancel(Context());
  Error played;
  std::thread player([&, c = ctx] { played = Play(9111, c); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, std::chrono::seconds(30)));
  cancel();
  player.join();
  ASSERT_TRUE(played);
  EXPECT_TRUE(errors::Is(played, context::ErrCanceled));
  EXPECT_EQ(Opened(), std::vector<std::string>{"steam://rungameid/440"});
  EXPECT_TRUE(Marked().empty());
}

TEST_F(PlayLocalTest, AStoreLaunchThatTheMonitorAlreadySeesIsPlayingAtOnce) {
  const std::string d = dir_ + "/wegame/G(1234)";
  fs::create_directories(d);
  Bind(9112, kWeGame, "1234", "", d);
  const int pid = RunSleeper(d + "/game.exe");
  // One refresh by hand finds the process in the bound directory and sets the record to PLAYING
  // before the launch is tried.
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  ASSERT_EQ(StoredStatus(9112), m::Game_Status_PLAYING);
  // The stored record went back to READY_TO_PLAY meanwhile (a finished stop,
  // say) while the monitor still lists it.
  {
    auto pc = store_->GetPC(9112);
    ASSERT_TRUE(pc);
    (*pc)->SetStatus(m::Game_Status_READY_TO_PLAY);
    ASSERT_FALSE(store_->SavePC({*pc}));
  }
  // Counted before the play so that the check below can demand exactly one more push, with no
  // leftovers from the refresh.
  const std::size_t pushes = conn_->StatusPushes().size();
  ASSERT_FALSE(Play(9112));
  EXPECT_EQ(Opened(), std::vector<std::string>{"wegame://action=StartFor&game_id=1234"});
  EXPECT_EQ(Marked(), std::vector<std::string>{"wegame:9112"});
  EXPECT_EQ(clock_.Sleepers(), 0u);  // WeGame has no wait
  EXPECT_EQ(StoredStatus(9112), m::Game_Status_PLAYING);
  auto after = conn_->StatusPushes();
  ASSERT_EQ(after.size(), pushes + 1);
  EXPECT_EQ(after.back().status(), m::Game_Status_PLAYING);
  EXPECT_EQ(after.back().prev_status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(after.back().wrapper_pid(), 0);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::erase(children_, pid);
}

TEST_F(PlayLocalTest, AStoreLaunchThatFailsMarksNothing) {
  const std::string d = dir_ + "/steam/common/Fail";
  fs::create_directories(d);
  Bind(9113, kSteam, "10", "", d);
  // A copy of the fixture's hooks with one replaced, so the recorder and the manual clock still
  // see what happens.
  PlayLocalHooks h = play_hooks_;
  h.play_steam_game = [](std::string_view) { return errors::New("steam is not installed"); };
  SetPlayLocalHooks(h);
  Error err = Play(9113);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "steam is not installed");
  EXPECT_TRUE(Marked().empty());
  // The failure returns before the wait. That is also why this play can run on the test's own
  // thread: a sleep on the manual clock would block it for good.
  EXPECT_EQ(clock_.Sleepers(), 0u);
}

TEST_F(PlayLocalTest, StopOfASteamGameEndsItsProcessOrSaysItCouldNot) {
  const std::string d = dir_ + "/steam/common/Stop";
  fs::create_directories(d);
  Bind(9114, kSteam, "570", "", d);
  const int pid = RunSleeper(d + "/game");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  ASSERT_EQ(StoredStatus(9114), m::Game_Status_PLAYING);
  // A killed child stays in the process table as a zombie until its parent waits for it. The
  // parent is this test, so a second thread collects it while Stop is still checking whether the
  // process has gone.
  std::thread reaper([pid] { ::waitpid(pid, nullptr, 0); });
  Error stopped = manager_->Stop(Context(), 9114);
  reaper.join();
  std::erase(children_, pid);
  ASSERT_FALSE(stopped) << stopped.message();
  EXPECT_EQ(StoredStatus(9114), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(HasPush(9114, m::Game_Status_READY_TO_PLAY, 0));

  // A kill that fails while the process stays: the stop gives up and says so.
  RunSleeper(d + "/game");
  ASSERT_FALSE(monitor_->Refresh(Context(), "test"));
  ASSERT_EQ(StoredStatus(9114), m::Game_Status_PLAYING);
  core::clock::ManualClock stop_clock;
  // The listing stays real and the kill is made to fail, so the process goes on running and each
  // check still finds it.
  LocalRuntimeHooks h = runtime_hooks_;
  h.stop_kill_tree = [](int) { return errors::New("operation not permitted"); };
  h.clock = &stop_clock;
  SetLocalRuntimeHooks(h);
  Error stuck;
  std::thread stopper([&] { stuck = manager_->Stop(Context(), 9114); });
  // Both alarms must be set before time moves. The first advance of 5 seconds reaches the retry,
  // and the second brings the total to 10 and reaches the time-out.
  ASSERT_TRUE(stop_clock.WaitForAlarms(2, std::chrono::seconds(30)));  // the retry, the time-out
  stop_clock.Advance(std::chrono::seconds(5));                         // the retry
  ASSERT_TRUE(stop_clock.WaitForAlarms(1, std::chrono::seconds(30)));
  stop_clock.Advance(std::chrono::seconds(5));  // the time-out: the final check decides
  stopper.join();
  ASSERT_TRUE(stuck);
  // The text is meant for the player: stopping failed, please close the game by hand. The record
  // stays PLAYING because the process is still there.
  EXPECT_EQ(stuck.message(), "停止游戏失败，请手动关闭");
  EXPECT_EQ(StoredStatus(9114), m::Game_Status_PLAYING);
}

}  // namespace
}  // namespace lumora::gamemgr::pcgamemgr
