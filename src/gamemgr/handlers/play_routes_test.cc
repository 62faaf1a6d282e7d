// The play, stop, foreground, invite and instance routes end to end: UI
// requests on the real user-interface socket from inside this process, the
// real game store on a database file, a real game (a shell script) started in
// a process group of its own, and the status pushes on the hub.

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

#include "core/api_errors/codes.h"
#include "core/boltdb/boltdb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "core/textx/textx.h"
#include "gamemgr/gamemgr/main_grpc_port.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/game_routes_fixture.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/testing/recording_conn.h"
#include "lumsdk/relation/relation.h"
#include "platform/process_group/process_group.h"
#include "platform/windowsystem/window_system.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/identity.h"
#include "server_api/server_api/test_support.h"
#include "settings/account_repo/account_repo.h"
#include "testing/log_capture/log_capture.h"
#include "testing/scoped_env/scoped_env.h"
#include "testing/subprocess/subprocess.h"
#include "testing/uds_http/uds_http.h"
#include "testing/x_display/x_display.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
namespace pg = platform::process_group;
using json = nlohmann::json;
using pcgamemgr::testing::StatusPush;
using namespace std::chrono_literals;

using testing::Eventually;
using testing::GroupGone;
using testing::kGameScript;
using testing::ProcessGone;
using testing::ReadFile;
using testing::WriteExec;

// A group that starts and follows a real group but whose stop fails.
class UnkillableGroup final : public pg::ProcessGroup {
 public:
  explicit UnkillableGroup(std::unique_ptr<pg::ProcessGroup> real) : real_(std::move(real)) {}
  std::uintptr_t Handle() override { return real_->Handle(); }
  int Pid() override { return real_->Pid(); }
  Result<bool> HasProcess(int pid) override { return real_->HasProcess(pid); }
  void SetEventCallback(pg::EventCallback cb) override { real_->SetEventCallback(std::move(cb)); }
  Error Start() override { return real_->Start(); }
  // Fails without touching the real group, so the processes go on running just as they would after
  // a refused kill.
  Error Stop() override { return errors::New("operation not permitted"); }
  Error Wait() override { return real_->Wait(); }
  // The way to end the processes that Stop leaves alone. A test has to call it, or the game would
  // outlive the test.
  Error ReallyStop() { return real_->Stop(); }

 private:
  std::unique_ptr<pg::ProcessGroup> real_;
};

class PlayRoutesTest : public testing::GameRoutesTest {
 protected:
  PlayRoutesTest() : GameRoutesTest("gamemgr_play_routes") {}

  // Installs and starts game 1, then asks to bring it to the foreground: that answer.
  void PlayThenForeground(json* r) {
    Installed(1);
    *r = Post("/gamemgr/play", {{"app_id", 1}, {"game_type", "game_type_pc"}});
    ASSERT_EQ((*r)["code"], 0) << r->dump();
    // The play request can return before the script has run, so the foreground request waits until
    // the script has left its traces.
    ASSERT_TRUE(Eventually([&] { return Started(); }));
    *r = Post("/gamemgr/bring-to-foreground", {{"app_id", 1}});
  }
};

// Follows one launch from request to cleanup: the lease, the environment and process group the
// script recorded, the pushes, the log line, a repeated play and the stop.
TEST_F(PlayRoutesTest, PlayStartsTheGameInItsOwnGroupAndStopEndsIt) {
  log_capture::ScopedCapture log("gamemgr");
  Installed(1);
  settings::account_repo::Store& accounts = settings::account_repo::Default();
  // The account store is shared by the process, so both counters are read first and compared by
  // difference.
  const std::int64_t lease_calls = accounts.GameStartLeaseCallsForTesting();
  const std::int64_t leases = accounts.LeasesForTesting();
  json r = Post("/gamemgr/play", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"]["launch_option_applied"], true) << r.dump();
  ASSERT_TRUE(Eventually([&] { return Started(); }));
  // The route takes the game-start lease once for the whole launch and gives it back.
  EXPECT_EQ(accounts.GameStartLeaseCallsForTesting(), lease_calls + 1);
  EXPECT_EQ(accounts.LeasesForTesting(), leases);

  const std::string install = dir_ + "/games/g1";
  auto env = GameEnv();
  EXPECT_EQ(env["LUMORA_GAME_DIR"], install);
  EXPECT_EQ(env["LUMORA_ANONYMOUS_LAUNCH"], "0");
  EXPECT_EQ(env["LUMORA_PC_CHANNEL"], "test-channel");
  EXPECT_FALSE(env["LUMORA_INSTALL_DIR"].empty());
  const std::uint64_t user = server_api::AccountUserID(Context::Background());
  ASSERT_NE(user, 0u);
  // The expected id is computed again from the game and the account. Neither may be 0, since the
  // result would then be empty.
  const std::string click = pcgamemgr::DownloadClickID(1, user);
  ASSERT_EQ(click.size(), 32u);
  EXPECT_EQ(env["LUMORA_DL_CLICK_ID"], click);
  EXPECT_EQ(env["LUMORA_MAIN_GRPC_PORT"], "50123");
  EXPECT_EQ(env.count("LUMORA_CLIENT_ID"), 0u);  // no SDK client id known
  EXPECT_EQ(env["PATH"], "/usr/bin:/bin");
  // The client's environment reaches the game, less the log service's
  // credentials; a game variable wins over an inherited one.
  EXPECT_EQ(env.count("LUMORA_SLS_ACCESS_KEY_SECRET"), 0u);
  EXPECT_EQ(env["LUMORA_LOG_LEVEL"], "debug");
  EXPECT_EQ(env["HTTPS_PROXY"], "http://proxy.example:8080");
  EXPECT_EQ(env["http_proxy"], "http://proxy.example:8080");
  EXPECT_EQ(env["AWS_SECRET_ACCESS_KEY"], "nope");
  EXPECT_EQ(env["HOME"], "/tmp");

  // The script writes its own pid, group and child pid into files, so these values come from the
  // game and not from the manager under test.
  const int pid = IntFile("pid");
  EXPECT_EQ(IntFile("pgid"), pid);  // the leader of a group of its own
  // The game must not share the test's own group, because a stop that signals the game's group
  // would hit the test as well.
  EXPECT_NE(::getpgid(0), pid);
  EXPECT_EQ(core::textx::TrimRightAny(ReadFile(out_ + "/cwd"), "\n "), install);
  EXPECT_EQ(StatusOf(1), m::Game_Status_PLAYING);
  // Pushes arrive asynchronously. Any PLAYING push with the script's pid will do, so other pushes
  // before it do no harm.
  ASSERT_TRUE(Eventually([&] {
    for (const StatusPush& p : PushesOf(1)) {
      if (p.status() == m::Game_Status_PLAYING && p.wrapper_pid() == pid) return true;
    }
    return false;
  }));

  // The start is logged with the click id redacted.
  bool logged = false;
  for (const logging::Log& rec : log->Records()) {
    if (rec.message != "start process") continue;
    auto it = rec.fields.find("envs");
    ASSERT_NE(it, rec.fields.end());
    // A log field can hold several types. get_if gives a null pointer if "envs" is not a string,
    // and the assertion catches that.
    const std::string* envs = std::get_if<std::string>(&it->second);
    ASSERT_NE(envs, nullptr);
    EXPECT_NE(envs->find("LUMORA_DL_CLICK_ID=<redacted>"), std::string::npos) << *envs;
    EXPECT_EQ(envs->find(click), std::string::npos);
    logged = true;
  }
  EXPECT_TRUE(logged);

  // A second play starts nothing.
  r = Post("/gamemgr/play", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  // The field may be false or absent after a play that applied nothing, so a default of false
  // stands in for absence.
  EXPECT_NE(r["data"].value("launch_option_applied", false), true);
  // Still one waiter and the same pid: the repeated play neither started a process nor began to
  // follow the first one twice.
  EXPECT_EQ(manager_->ExitWaiters(), 1);
  EXPECT_EQ(IntFile("pid"), pid);

  // Read before the stop, while the script's process tree is still complete.
  const int child = IntFile("child");
  r = Post("/gamemgr/stop", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_TRUE(GroupGone(pid));
  // The child is checked by itself, since the stop must reach the whole group and not just its
  // leader.
  EXPECT_TRUE(Eventually([&] { return ProcessGone(child); }));
  EXPECT_EQ(StatusOf(1), m::Game_Status_READY_TO_PLAY);
  // The exit waiter removes the entry once its after-exit work has ended.
  EXPECT_TRUE(Eventually([&] { return manager_->GetPlaying(1) == nullptr; }));
  // The last push has to be the return from PLAYING, so a late push with another status would fail
  // here.
  ASSERT_TRUE(Eventually([&] {
    auto pushes = PushesOf(1);
    return !pushes.empty() && pushes.back().status() == m::Game_Status_READY_TO_PLAY &&
           pushes.back().prev_status() == m::Game_Status_PLAYING;
  }));
  // Each followed game has a waiter. Reaching 0 shows that the after-exit work is finished and
  // will not run on into the teardown.
  EXPECT_TRUE(Eventually([&] { return manager_->ExitWaiters() == 0; }));
}

// No stop request is sent. The exit waiter alone has to notice the end, restore the status and
// remove the entry.
TEST_F(PlayRoutesTest, AGameThatEndsByItselfReturnsToReadyToPlay) {
  Installed(2, "bin/quick", false);
  WriteExec(dir_ + "/games/g2/bin/quick", "#!/bin/sh\nexit 0\n");
  json r = Post("/gamemgr/play", {{"app_id", 2}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  // Waiting for the count to reach 0 comes first, because the status and the entry are settled
  // only when the waiter has finished.
  EXPECT_TRUE(Eventually([&] { return manager_->ExitWaiters() == 0; }));
  EXPECT_EQ(StatusOf(2), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(manager_->GetPlaying(2), nullptr);
}

TEST_F(PlayRoutesTest, TheMetaFileIsReadAgainBeforeTheGameIsReady) {
  // A recorded meta version whose file is gone is cleared by the forced
  // meta sync that runs before the game returns to READY_TO_PLAY.
  Installed(3, "bin/quick", false);
  WriteExec(dir_ + "/games/g3/bin/quick", "#!/bin/sh\nexit 0\n");
  {
    // The game is saved with a version for which no meta file exists, so the value can disappear
    // only if the file is looked for again.
    game_repo::PCGamePtr pc = *store_->GetPC(3);
    pc->SetMetaVersion("2.5.0");
    ASSERT_FALSE(store_->SavePC({pc}));
  }
  json r = Post("/gamemgr/play", {{"app_id", 3}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_TRUE(Eventually([&] { return manager_->ExitWaiters() == 0; }));
  EXPECT_EQ(StatusOf(3), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ((*store_->GetPC(3))->MetaVersion(), "");
}

// Requests that must start nothing, with the exact code and text the client gets. Most of them use
// game 3, whose entry names a program that was never written.
TEST_F(PlayRoutesTest, RefusalTable) {
  Installed(3, "bin/missing", false);
  json r = Post("/gamemgr/play", {{"app_id", 3}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(r["code"], api_errors::kCodeGameFilesCorrupted);
  // The message ends with the full path of the missing program, so the user can see which file to
  // repair.
  EXPECT_EQ(r["error_message"], "game files corrupted, please check your game files: game 3: " +
                                    dir_ + "/games/g3/bin/missing");
  EXPECT_EQ(StatusOf(3), m::Game_Status_READY_TO_PLAY);
  // The program is checked before the status changes, so the client never sees a short PLAYING
  // that is taken back.
  EXPECT_TRUE(PushesOf(3).empty());

  // The two requests sit on either side of the limit: 4097 bytes are refused and 4096 reach the
  // mini-game neighbour.
  r = Post("/gamemgr/play", {{"app_id", 3},
                             {"game_type", "game_type_miniapp"},
                             {"track_context_json", std::string(4097, 'x')}});
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "track_context_json too large: 4097 > 4096");
  r = Post("/gamemgr/play", {{"app_id", 3},
                             {"game_type", "game_type_miniapp"},
                             {"track_context_json", std::string(4096, 'x')}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  // The whole object is compared, which shows that fields with default values are written out and
  // not dropped.
  EXPECT_EQ(
      r["data"],
      json::parse(R"({"emulator_oaid":"","emulator_vdid":"","launch_option_applied":false})"));

  // Two types on three routes give six requests, all answered with the same code and message.
  for (const char* type : {"game_type_epic", "game_type_steam"}) {
    for (const char* route : {"/gamemgr/play", "/gamemgr/stop", "/gamemgr/show"}) {
      r = Post(route, {{"app_id", 3}, {"game_type", type}});
      EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments) << route << type;
      EXPECT_EQ(r["error_message"], "invalid arguments");
    }
  }
  // Show has no work to do for a PC game and still succeeds.
  r = Post("/gamemgr/show", {{"app_id", 3}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(r["code"], 0);
  // Nothing runs: a stop succeeds doing nothing.
  r = Post("/gamemgr/stop", {{"app_id", 3}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(r["code"], 0);
}

// Both attempts aim at a program that exists and can be executed, so a refusal can only be due to
// its place outside the installation.
TEST_F(PlayRoutesTest, TheEntryMustResolveInsideTheInstallation) {
  Installed(4, "bin/game", false);
  fs::create_directories(dir_ + "/games/g4/bin");
  WriteExec(dir_ + "/elsewhere/game", kGameScript);
  // The path reads as bin/game inside the installation, and only following the link shows that it
  // leads elsewhere. A comparison of path text would let it through.
  fs::create_symlink(dir_ + "/elsewhere/game", dir_ + "/games/g4/bin/game");
  json r = Post("/gamemgr/play", {{"app_id", 4}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments) << r.dump();
  EXPECT_FALSE(Started());
  EXPECT_EQ(StatusOf(4), m::Game_Status_READY_TO_PLAY);

  r = Post("/gamemgr/play",
           {{"app_id", 4},
            {"game_type", "game_type_pc"},
            {"launch_option", {{"entry", "../../elsewhere/game"}, {"name", "x"}}}});
  EXPECT_NE(r["code"], 0) << r.dump();
  EXPECT_FALSE(Started());
}

// When the group cannot be stopped the game is still running, so status and entry must stay, or
// the client would offer to play it again. The case is run twice: with cloud-save signals and
// without them.
TEST_F(PlayRoutesTest, AFailedStopIsReportedAndTheGameStaysPlaying) {
  pcgamemgr::PlayOps ops = manager_->PlayHooks();
  // The original factory is copied out first, because the next statement replaces it in `ops` and
  // the replacement still needs it to make the real group.
  auto real = ops.new_process_group;
  std::mutex mu;
  UnkillableGroup* raw = nullptr;
  ops.new_process_group = [&, real](platform::execx::Cmd cmd,
                                    bool local) -> Result<std::unique_ptr<pg::ProcessGroup>> {
    ASSIGN_OR_RETURN(auto g, real(std::move(cmd), local));
    auto u = std::make_unique<UnkillableGroup>(std::move(g));
    // The factory runs on a server thread while the test reads `raw` on its own, so both sides
    // take the lock.
    std::lock_guard lock(mu);
    raw = u.get();
    return std::unique_ptr<pg::ProcessGroup>(std::move(u));
  };
  manager_->SetPlayOps(ops);
  Installed(5);
  json r = Post("/gamemgr/play", {{"app_id", 5}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(Eventually([&] { return Started(); }));
  // The multi-account build's lease gives the game its cloud-save signals.
  ASSERT_NE(manager_->GetPlaying(5), nullptr);
  EXPECT_NE(manager_->GetPlaying(5)->save_done, nullptr);
  r = Post("/gamemgr/stop", {{"app_id", 5}, {"game_type", "game_type_pc"}});
  EXPECT_NE(r["code"], 0);
  EXPECT_EQ(r["error_message"], "operation not permitted");  // the group's own error
  // The game keeps its status because its process is still there.
  EXPECT_EQ(StatusOf(5), m::Game_Status_PLAYING);
  EXPECT_NE(manager_->GetPlaying(5), nullptr);
  {
    auto entry = manager_->GetPlaying(5);
    ASSERT_NE(entry, nullptr);
    std::shared_ptr<pg::ProcessGroup> group = entry->pg;  // kept while it is stopped
    std::lock_guard lock(mu);
    // Proves that the entry holds the wrapper made above. The static_cast on the next line is
    // valid only for that type.
    ASSERT_EQ(raw, group.get());
    EXPECT_FALSE(static_cast<UnkillableGroup*>(group.get())->ReallyStop());
  }
  // The failed stop must not have dropped the exit waiter: once the process really ends, the
  // waiter still finishes and resets the status.
  EXPECT_TRUE(Eventually([&] { return manager_->ExitWaiters() == 0; }));
  EXPECT_EQ(StatusOf(5), m::Game_Status_READY_TO_PLAY);

  // Also a game without cloud-save signals (no lease outside the
  // multi-account build) answers the failure and keeps playing.
  buildinfo::BuildInfo global = buildinfo::Get();
  global.region = "global";
  // Swaps the build information for the rest of this test and restores it when the scope ends.
  buildinfo::testing::ScopedBuildInfo build(global);
  ops.settings_user_id = [] { return std::string("7"); };
  manager_->SetPlayOps(ops);
  pcgamemgr::ComposeOps compose_ops = manager_->Ops();
  // Answers success with a null session, so the launch goes on but has nothing to save to. That is
  // why save_done is null below.
  compose_ops.capture_launch_session = [](const Context&) {
    return Result<settings::AccountSessionRef>(nullptr);
  };
  manager_->SetComposeOps(compose_ops);
  // The first run left this file behind. Without removing it, Started() could answer for the old
  // run before the new script has begun.
  fs::remove(out_ + "/env");
  r = Post("/gamemgr/play", {{"app_id", 5}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(Eventually([&] { return Started(); }));
  ASSERT_NE(manager_->GetPlaying(5), nullptr);
  EXPECT_EQ(manager_->GetPlaying(5)->save_done, nullptr);
  r = Post("/gamemgr/stop", {{"app_id", 5}, {"game_type", "game_type_pc"}});
  EXPECT_EQ(r["error_message"], "operation not permitted") << r.dump();
  EXPECT_EQ(StatusOf(5), m::Game_Status_PLAYING);
  {
    auto entry = manager_->GetPlaying(5);
    ASSERT_NE(entry, nullptr);
    std::shared_ptr<pg::ProcessGroup> group = entry->pg;
    // The second run has a group of its own, again wrapped by the factory that is still installed,
    // and it too has to be ended by hand.
    EXPECT_FALSE(static_cast<UnkillableGroup*>(group.get())->ReallyStop());
  }
  EXPECT_TRUE(Eventually([&] { return manager_->ExitWaiters() == 0; }));
  EXPECT_EQ(StatusOf(5), m::Game_Status_READY_TO_PLAY);
}

// Managed instances are not supported here, so the routes are checked for what they answer without
// any: empty lists, a steady epoch and revision, and the order in which bad requests are refused.
TEST_F(PlayRoutesTest, InstanceRoutesAnswerThatNoInstanceRuns) {
  // An entry without a process is not handed out as a playing game.
  ASSERT_TRUE(manager_->AddPlaying(77, std::make_shared<pcgamemgr::PlayingGameEntry>()));
  EXPECT_TRUE(manager_->PlayingGames().empty());
  EXPECT_TRUE(manager_->HasLegacyPCGame(77));
  EXPECT_TRUE(manager_->RemovePlaying(77));

  json r = Call("GET", "/gamemgr/get-instances?app_id=0", "");
  ASSERT_EQ(r["code"], 0) << r.dump();
  // The epoch: a random version-4 UUID in its 36-character text form.
  const std::string epoch = r["data"]["manager_epoch"].get<std::string>();
  ASSERT_EQ(epoch.size(), 36u) << epoch;
  EXPECT_EQ(epoch[8], '-');
  EXPECT_EQ(epoch[13], '-');
  EXPECT_EQ(epoch[14], '4');
  // In a random UUID the character at index 19 carries the variant, which allows just the four
  // digits 8, 9, a and b. Index 14 holds the version.
  EXPECT_NE(std::string("89ab").find(epoch[19]), std::string::npos) << epoch;
  // The revision is a string because the JSON form of protobuf writes 64-bit integers as strings.
  EXPECT_EQ(r["data"]["revision"], "0");
  EXPECT_EQ(r["data"]["instances"], json::array());
  ASSERT_TRUE(r["data"].contains("supported"));
  EXPECT_EQ(r["data"]["supported"], false);
  // Another game and the exited instances change nothing, since no instance has existed. Epoch and
  // revision have to be equal as well.
  EXPECT_EQ(Call("GET", "/gamemgr/get-instances?app_id=5&include_exited=true", "")["data"],
            r["data"]);

  // Anonymous together with a user_id is contradictory, so this request fails in the route's own
  // check and never reaches the manager.
  r = Post("/gamemgr/play-instance", {{"app_id", 1},
                                      {"operation_id", "op"},
                                      {"anonymous", true},
                                      {"user_id", "7"},
                                      {"launch_check_user_id", "7"}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
  EXPECT_EQ(r["error_message"], "invalid arguments");
  // This request is well formed and gets as far as the manager, which refuses the platform. The
  // different code shows which of the two answered.
  r = Post("/gamemgr/play-instance", {{"app_id", 1}, {"operation_id", "op"}, {"user_id", "7"}});
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "native game instances require Windows CN");

  // An unknown id and an empty one fail differently: the first is looked up and not found, the
  // second is refused as an argument.
  r = Post("/gamemgr/stop-instance", {{"instance_id", "abc"}});
  EXPECT_EQ(r["error_message"], "game instance not found");
  r = Post("/gamemgr/stop-instance", {{"instance_id", ""}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);

  // 129 bytes are one too many and 128 are the longest id accepted.
  r = Post("/gamemgr/cancel-instance-operation",
           {{"app_id", 1}, {"operation_id", std::string(129, 'o')}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
  r = Post("/gamemgr/cancel-instance-operation",
           {{"app_id", 1}, {"operation_id", std::string(128, 'o')}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"]["runtime"]["instances"], json::array());
  // The epoch equals the one read at the start, so the requests in between did not create a new
  // manager.
  EXPECT_EQ(r["data"]["runtime"]["manager_epoch"], epoch);
  EXPECT_EQ(r["data"]["runtime"]["revision"], "0");
  // The operation started no instance.
  ASSERT_TRUE(r["data"].contains("instance"));
  EXPECT_TRUE(r["data"]["instance"].is_null()) << r.dump();
  r = Post("/gamemgr/cancel-instance-operation", {{"app_id", 1}, {"operation_id", ""}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
  r = Post("/gamemgr/cancel-instance-operation", {{"app_id", 0}, {"operation_id", "op"}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
}

// The foreground route has three outcomes here: a game that is not running, a missing game id, and
// a helper that is slow but succeeds.
TEST_F(PlayRoutesTest, ForegroundOfAnIdleGameAndAHelperWithoutATimeLimit) {
  json r = Post("/gamemgr/bring-to-foreground", {{"app_id", 9}});
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "game 9 is not running");
  r = Post("/gamemgr/bring-to-foreground", {{"app_id", 0}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);

  // A helper that takes longer than any limit would allow (11 s) is waited
  // for, and its success is the answer.
  WriteExec(dir_ + "/helper", "#!/bin/sh\nsleep 11\nexit 0\n");
  pcgamemgr::PlayOps ops = manager_->PlayHooks();
  ops.activate_program = dir_ + "/helper";
  manager_->SetPlayOps(ops);
  // Takes at least the eleven seconds of the helper. The macro stops the test if the game did not
  // start, since `r` would then hold the wrong answer.
  ASSERT_NO_FATAL_FAILURE(PlayThenForeground(&r));
  EXPECT_EQ(r["code"], 0) << r.dump();
}

// The window client's answer "ok <tag> <xid> ..." in `text`; 0 until it is there.
std::uint32_t OpenedWindow(const std::string& text, const std::string& tag) {
  const std::string key = "ok " + tag + " ";
  const std::size_t at = text.find(key);
  if (at == std::string::npos) return 0;
  // The number ends at the first character that is not a digit, so whatever follows the window id
  // is ignored: "ok g 42 more" gives 42.
  return static_cast<std::uint32_t>(std::strtoul(text.c_str() + at + key.size(), nullptr, 10));
}

// Runs on a display of its own with a real window manager. Another program's window is made active
// first, so the later change to the game's window can only come from the route.
TEST_F(PlayRoutesTest, ForegroundActivatesTheWindowOfTheGamesChild) {
  namespace ws = platform::windowsystem;
  fs::create_directories(dir_ + "/wm-home");
  auto display = x_display::OwnDisplay::Start(dir_, 200, dir_ + "/wm-home");
  ASSERT_NE(display, nullptr);
  // Set for the whole process, because both the connections made here and the helper started by
  // the route find the display through it.
  scoped_env::ScopedEnv env("DISPLAY", display->name());
  ASSERT_TRUE(Eventually([&] {
    auto c = ws::Connect();
    return c && c->Clients().has_value();  // the manager publishes its list
  }));
  // A window of another program is the active one at first.
  subprocess::Child other =
      subprocess::Child::Start({"/bin/bash", "-c",
                                std::string("exec ") + LUMORA_X11_CLIENT +
                                    " < <(echo 'o open title=other w=60 h=60 x=600 y=400'; "
                                    "exec tail -f /dev/null --pid=$$)"},
                               {}, dir_, "other");
  ASSERT_TRUE(other.WaitForOutput("ok o ", 60s)) << other.Err();
  const std::uint32_t other_window = OpenedWindow(other.Out(), "o");
  ASSERT_NE(other_window, 0u);

  // The game: a wrapper without a window whose child opens one.
  Installed(2, "bin/windowed", false);
  // The wrapper records its pid and then becomes a sleep with the same pid, so it stays alive
  // without a window. The client runs in the background as its child, and the second sleep keeps
  // that client's input open.
  WriteExec(dir_ + "/games/g2/bin/windowed",
            "#!/bin/sh\nout=\"$1\"\necho $$ > \"$out/pid\"\n"
            "(echo 'g open title=game w=120 h=90 x=40 y=40'; exec sleep 1000) | DISPLAY=" +
                display->name() + " " + LUMORA_X11_CLIENT + " > \"$out/window\" &\n" +
                "exec sleep 1000\n");
  json r = Post("/gamemgr/play", {{"app_id", 2}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  std::uint32_t game_window = 0;
  // The client's answer can arrive after the play has returned, so the file is read again until it
  // holds a window id.
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    if (fs::exists(out_ + "/window", ec)) {
      game_window = OpenedWindow(ReadFile(out_ + "/window"), "g");
    }
    return game_window != 0;
  }));
  {
    auto c = ws::Connect();
    ASSERT_NE(c, nullptr);
    // Without this step the game's window, opened last, might already be active and the check
    // after the request would prove nothing.
    ASSERT_EQ(ws::ActivateProcess(*c, other.pid(), false, ws::ChangeDeadline()),
              ws::ProcessActivation::kActivated);
    ASSERT_EQ(c->ActiveWindow(), std::optional<std::uint32_t>(other_window));
  }

  r = Post("/gamemgr/bring-to-foreground", {{"app_id", 2}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  auto c = ws::Connect();
  ASSERT_NE(c, nullptr);
  // The wrapper has no window, so the route must have gone on to the child to get here.
  EXPECT_EQ(c->ActiveWindow(), std::optional<std::uint32_t>(game_window));

  // A game whose processes have no window: the last pid's failure, with the
  // helper's own words.
  ASSERT_NO_FATAL_FAILURE(PlayThenForeground(&r));
  EXPECT_EQ(r["code"], 1);
  const std::string msg = r["error_message"];
  const std::string prefix = "activate pid ";
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  // Takes the text between the prefix and the next space, so "activate pid 123 failed: ..." gives
  // "123". Which pid is tried last is not known beforehand, but the message has to name the same
  // one twice.
  const std::string pid = msg.substr(prefix.size(), msg.find(' ', prefix.size()) - prefix.size());
  EXPECT_EQ(msg, prefix + pid + " failed: lumora-osascript: process " + pid + " has no window");
  // A failed attempt leaves the active window alone.
  EXPECT_EQ(c->ActiveWindow(), std::optional<std::uint32_t>(game_window));
}

// An invite is tried in four situations: the game is not running, the game type is wrong, play
// starts the game with the link, and a session takes the invite while the game runs.
TEST_F(PlayRoutesTest, InvitesToGamesWithAndWithoutSDKSessions) {
  const std::string link = "kvqc1://invite_team?open_id=OPENSECRET&union_id=UNIONSECRET&team_id=T9";
  log_capture::ScopedCapture log("");
  json r = Post("/gamemgr/forward-invite-response-to-game",
                {{"app_id", 1}, {"game_type", "game_type_pc"}, {"invite_scheme", link}});
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "game 1 has no sdk session online");
  // With an instance id the request takes the route's other branch, which has its own error text
  // for an instance that cannot be reached.
  r = Post("/gamemgr/forward-invite-response-to-game", {{"app_id", 1},
                                                        {"game_type", "game_type_pc"},
                                                        {"invite_scheme", link},
                                                        {"instance_id", "i1"}});
  EXPECT_EQ(r["error_message"], "接收邀请的游戏实例不可用");
  r = Post("/gamemgr/forward-invite-response-to-game",
           {{"app_id", 1}, {"game_type", "game_type_android"}, {"invite_scheme", link}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
  // The refusal of another game type logs the request itself (its link's
  // query holds identifiers, not credentials); no other line shows the ids.
  std::size_t refusals = 0;
  for (const logging::Log& rec : log->Records()) {
    if (rec.message == "invalid game type") {
      ++refusals;
      ASSERT_EQ(rec.fields.size(), 1u);
      const std::string* req = std::get_if<std::string>(&rec.fields.begin()->second);
      // Checked before use because get_if gives a null pointer when the field is not a string.
      ASSERT_NE(req, nullptr);
      EXPECT_EQ(rec.fields.begin()->first, "req");
      EXPECT_NE(req->find("app_id: 1"), std::string::npos) << *req;
      EXPECT_NE(req->find(link), std::string::npos) << *req;
      continue;
    }
    // Log lines other than the refusal are searched for both ids, so a new line that prints the
    // link would fail here.
    for (const auto& [k, v] : rec.fields) {
      if (const std::string* s = std::get_if<std::string>(&v)) {
        EXPECT_EQ(s->find("OPENSECRET"), std::string::npos) << rec.message;
        EXPECT_EQ(s->find("UNIONSECRET"), std::string::npos) << rec.message;
      }
    }
  }
  EXPECT_EQ(refusals, 1u);

  // Through play: an unsupported action is refused with code 5, an invite
  // that no session receives starts the game with the link.
  Installed(1);
  // The link parses, so the refusal comes from its action. The game is already installed but must
  // not be started.
  r = Post(
      "/gamemgr/play",
      {{"app_id", 1}, {"game_type", "game_type_pc"}, {"invite_scheme", "kvqc1://join?open_id=1"}});
  EXPECT_EQ(r["code"], api_errors::kCodeInvalidArguments);
  EXPECT_EQ(r["error_message"], "invalid arguments: game 1: invite action \"join\" not supported");
  r = Post("/gamemgr/play",
           {{"app_id", 1}, {"game_type", "game_type_pc"}, {"invite_scheme", link}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(Eventually([&] { return Started(); }));
  std::vector<std::string> args;
  // The script writes its arguments one per line, and the link is expected as the last of them.
  std::istringstream in(ReadFile(out_ + "/args"));
  for (std::string line; std::getline(in, line);) args.push_back(line);
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(args.back(), "--lum_invite_scheme=" + link);
  EXPECT_EQ(GameEnv()["LUMORA_CLIENT_ID"], "c1");  // the invite's client id

  // The queries of other modules see the running SDK game.
  const int pid = IntFile("pid");
  // The client id covers the whole process tree of the game: the wrapper and its child match,
  // while this test's own process does not.
  EXPECT_TRUE(manager_->HasProcessID("c1", pid));
  EXPECT_TRUE(manager_->HasProcessID("c1", IntFile("child")));
  // An empty client id matches nothing, even with the pid of a running game.
  EXPECT_FALSE(manager_->HasProcessID("", pid));
  EXPECT_FALSE(manager_->HasProcessID("c2", pid));
  EXPECT_FALSE(manager_->HasProcessID("c1", ::getpid()));
  EXPECT_TRUE(manager_->HasLegacyLumSDKGames());
  EXPECT_TRUE(manager_->HasAccountSwitchBlockingGames());
  EXPECT_TRUE(manager_->HasRunningGamesForUser(server_api::AccountUserID(Context::Background())));
  EXPECT_FALSE(manager_->HasRunningGamesForUser(999999));
  EXPECT_TRUE(manager_->HasLegacyPCGame(1));
  ASSERT_EQ(manager_->PlayingGames().size(), 1u);
  EXPECT_EQ(manager_->PlayingGames()[0].WrapperPid, pid);

  // With a session that receives it, the invite goes to the running game.
  std::atomic<int> events{0};
  // Stands in for the SDK sessions and counts the invites. It checks that client and team come
  // from the link and the running game.
  lumsdk::relation::SetInviteSender([&](int event, const std::string& client, std::uint64_t,
                                        const std::string&, const std::string&,
                                        const std::string& team) {
    EXPECT_EQ(event, lumsdk::relation::kEventTeamInviteReceived);
    EXPECT_EQ(client, "c1");
    EXPECT_EQ(team, "T9");
    events++;
    return 1;
  });
  pcgamemgr::PlayOps ops = manager_->PlayHooks();
  // The script has no window to bring forward, so activation is made to succeed and the answer
  // depends on the invite alone.
  ops.activate_pid = [](int) { return Error(); };
  manager_->SetPlayOps(ops);
  r = Post("/gamemgr/forward-invite-response-to-game",
           {{"app_id", 1}, {"game_type", "game_type_pc"}, {"invite_scheme", link}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  r = Post("/gamemgr/play",
           {{"app_id", 1}, {"game_type", "game_type_pc"}, {"invite_scheme", link}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  // One invite came from the forward route and one from the play of a game already running, which
  // passes the link on.
  EXPECT_EQ(events.load(), 2);
  // There is still a single exit waiter, so the second play did not start another process.
  EXPECT_EQ(manager_->ExitWaiters(), 1);
}

// Activation is replaced by a recorder that fails for the wrapper and succeeds for any other pid,
// which makes the order of the attempts visible.
TEST_F(PlayRoutesTest, ForegroundTriesTheWrapperFirstThenItsChildren) {
  std::mutex mu;
  std::vector<int> tried;
  int wrapper = 0;
  pcgamemgr::PlayOps ops = manager_->PlayHooks();
  ops.activate_pid = [&](int pid) -> Error {
    // The route calls this on a server thread, so `tried` and `wrapper` are shared with the test's
    // thread and need the lock.
    std::lock_guard lock(mu);
    tried.push_back(pid);
    if (pid == wrapper) return errors::Newf("activate pid {} failed: no window", pid);
    return Error();
  };
  manager_->SetPlayOps(ops);
  Installed(1);
  json r = Post("/gamemgr/play", {{"app_id", 1}, {"game_type", "game_type_pc"}});
  ASSERT_EQ(r["code"], 0) << r.dump();
  ASSERT_TRUE(Eventually([&] { return Started(); }));
  {
    std::lock_guard lock(mu);
    // The pid is known only after the script has started, so it is filled in before the foreground
    // request.
    wrapper = IntFile("pid");
  }
  r = Post("/gamemgr/bring-to-foreground", {{"app_id", 1}});
  EXPECT_EQ(r["code"], 0) << r.dump();
  std::lock_guard lock(mu);
  // Exactly two attempts: the wrapper fails, the first child succeeds, and the search ends there.
  ASSERT_EQ(tried.size(), 2u);
  EXPECT_EQ(tried[0], wrapper);
}

TEST(ForegroundHelper, CapturesOutputAndStatus) {
  pcgamemgr::HelperRun run =
      pcgamemgr::RunHelper("/bin/sh", {"-c", "echo oops; echo err >&2; exit 3"});
  EXPECT_EQ(run.exit_status, 3);
  // Both output streams end up in one text, in the order they were written. That is how a helper's
  // error words reach the foreground error message.
  EXPECT_EQ(run.output, "oops\nerr\n");
  ASSERT_TRUE(run.err);
  // A non-zero exit status counts as an error even though the helper itself ran.
  EXPECT_EQ(run.err.message(), "exit status 3");
  run = pcgamemgr::RunHelper("/bin/sh", {"-c", "exit 0"});
  EXPECT_FALSE(run.err);
  // A program that cannot be started is also reported through `err`, with no exception thrown.
  run = pcgamemgr::RunHelper("/nonexistent/helper", {});
  EXPECT_TRUE(run.err);
}

TEST(GameEnvironment, InheritanceMergeAndRedaction) {
  // Nearly everything is inherited: the entry without "=" is dropped because it is no variable,
  // and the two access key entries because the game must not see credentials.
  EXPECT_EQ(pcgamemgr::InheritedClientEnv({"PATH=/bin", "LUMORA_X=1", "no_proxy=x", "JUNK",
                                           "LUMORA_SLS_PROD_ACCESS_KEY_ID=id",
                                           "LUMORA_SLS_RND_ACCESS_KEY_SECRET=s"}),
            (std::vector<std::string>{"PATH=/bin", "LUMORA_X=1", "no_proxy=x"}));
  // This list is stricter than the one above: LUMORA_X and no_proxy are valid variables and are
  // still left out.
  auto allowed = pcgamemgr::AllowedClientEnv(
      {"PATH=/bin", "LC_ALL=C", "XDG_RUNTIME_DIR=/run", "LUMORA_X=1", "no_proxy=x", "JUNK"});
  EXPECT_EQ(allowed, (std::vector<std::string>{"PATH=/bin", "LC_ALL=C", "XDG_RUNTIME_DIR=/run"}));
  // The second list wins: B keeps its place and takes the value 3, while the new C is added at the
  // end.
  EXPECT_EQ(pcgamemgr::MergeEnv({"A=1", "B=2"}, {"B=3", "C=4"}),
            (std::vector<std::string>{"A=1", "B=3", "C=4"}));
  // The name matches in either letter case and keeps its spelling. An empty value stays empty, so
  // the log still shows that no id was set.
  EXPECT_EQ(
      pcgamemgr::RedactDownloadClickID({"lumora_dl_click_id=abc", "LUMORA_DL_CLICK_ID=", "X=1"}),
      (std::vector<std::string>{"lumora_dl_click_id=<redacted>", "LUMORA_DL_CLICK_ID=", "X=1"}));
  // A missing game or user gives no id at all, so a hash over a zero is never passed to a game.
  EXPECT_EQ(pcgamemgr::DownloadClickID(0, 5), "");
  EXPECT_EQ(pcgamemgr::DownloadClickID(5, 0), "");
  // A fixed result for known input: any change to how the id is derived shows up here.
  EXPECT_EQ(pcgamemgr::DownloadClickID(1, 2), "68a3b327f5b2a49c6e607df3b49bc325");
}

}  // namespace
}  // namespace lumora::gamemgr::handlers
