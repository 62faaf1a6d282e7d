// The compose, pause, resume, shortcut and open-folder routes end to end: UI
// requests on the real user-interface socket from inside this process, the
// real game store on a database file, the real install engine against the
// content-server stand-in, the package detail from the platform stand-in
// through the real server API client, and the status pushes on the hub.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "composer/app_manager/app_manager.h"
#include "core/api_errors/codes.h"
#include "core/boltdb/boltdb.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/tasks.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/routes_fixture.h"
#include "gamemgr/minihandoff/test_home.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/shortcuts.h"
#include "gamemgr/pcgamemgr/testing/recording_conn.h"
#include "records/dep_mgr/dep_mgr.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "testing/composer_fixture/composer_fixture.h"
#include "testing/content_server/content_server.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers {
namespace {

namespace fs = std::filesystem;
namespace fx = composer_fixture;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using json = nlohmann::json;
using pcgamemgr::testing::StatusPush;
using server_stand_in::Answer;
using server_stand_in::Envelope;
using namespace std::chrono_literals;

using testing::Eventually;

// Holds the content server's chunk answers until opened.
class ChunkGate {
 public:
  // The predicate makes a spurious wake-up harmless and lets a request through at once while the
  // gate is open, so a test that never closes it is not slowed down.
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  // The flag changes under the lock, so a waiter between its check and its sleep cannot miss the
  // change. Several requests may be held at once, hence notify_all.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Starts open: only tests that must catch a stage in flight close it, and they do so before
  // sending the request.
  bool open_ = true;

 public:
  // Nobody needs waking here. Closing only holds requests that check the gate afterwards; one
  // already past Wait() goes on.
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
};

class ComposeRoutesTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    // OpenManager must come first, since deps_ is built on db_ and the lines below configure
    // manager_. The wrapper is needed because a fatal assertion returns only from the function it
    // stands in, and SetUp would otherwise carry on.
    ASSERT_NO_FATAL_FAILURE(OpenManager("gamemgr_compose_routes"));
    deps_ = std::make_unique<records::dep_mgr::Manager>(*db_);
    pcgamemgr::ComposeOps ops = pcgamemgr::DefaultComposeOps();
    // Only the dependency installer is replaced; the other compose operations keep their defaults.
    // The lambda reads deps_ when it is called, so deps_ has to outlive the manager's work.
    ops.install_deps = [this](const apis::model::PcPackageV2* p) { return deps_->Install(p); };
    manager_->SetComposeOps(std::move(ops));
    SetNeighbours(testing::ManagerNeighbours(*manager_, *store_));
    pcgamemgr::ShortcutOps sops;
    // Records the path instead of opening it, so the open-folder tests can compare exactly what
    // was asked for and in which order.
    sops.open_path = [this](const std::string& p) {
      std::lock_guard lock(mu_);
      opened_.push_back(p);
      return Error();
    };
    // This setting lives outside the fixture and its lambda holds `this`, so TearDown has to call
    // the setter again before the fixture goes away.
    pcgamemgr::SetShortcutOpsForTesting(sops);

    fs::create_directories(dir_ + "/serve");
    ASSERT_NO_FATAL_FAILURE(ServeRoutes());
  }
  void TearDown() override {
    // A test that stops at a failed ASSERT may leave a gate closed. Both are opened before
    // anything is shut down, or a held content-server answer could keep the shutdown waiting.
    gate_.Open();
    prepare_gate_.Open();
    CloseRoutes();
    pcgamemgr::SetShortcutOpsForTesting();
    // Comes before cs_ and deps_, because an install still winding down may use the content server
    // and the dependency manager.
    manager_.reset();  // waits for its watchers and removal tasks
    cs_.reset();
    deps_.reset();
    RoutesTest::TearDown();
  }

  json Call(const std::string& target, const std::string& body) {
    // The two-argument Call hides the base class's one, so the base has to be named here.
    return RoutesTest::Call("POST", target, body);
  }
  json Compose(std::uint64_t app, const std::string& action, std::uint64_t package = 0,
               const std::string& game_type = "game_type_pc") {
    json body = {{"app_id", app}, {"action", action}, {"game_type", game_type}};
    // Package 0 means that the body carries no package_id at all, as the verify, update and
    // uninstall requests of these tests need.
    if (package) body["package_id"] = package;
    return Call("/gamemgr/compose", body.dump());
  }

  // A game tree served as manifest "m-<app>" and the package detail naming it.
  fx::Built Serve(std::uint64_t app, std::uint64_t package, bool with_key) {
    const std::string tree = dir_ + "/tree-" + std::to_string(app);
    fx::TreeSpec spec;
    // The app id as seed gives each game its own content, repeatable from run to run.
    spec.seed = app;
    // InstallWithAKeyRunsToReadyToPlayWithTheFilesOnDisk counts these files, so a change here
    // needs one there.
    spec.files = 8;
    spec.max_size = 200 * 1024;
    // EXPECT rather than ASSERT, here and below, since gtest's ASSERT macros work only in
    // functions returning void.
    EXPECT_TRUE(fx::WriteRandomTree(tree, spec).has_value());
    fx::Options o;
    o.app_id = app;
    auto built = fx::BuildManifest(tree, dir_ + "/serve", "m-" + std::to_string(app), o);
    EXPECT_TRUE(built.has_value()) << built.error().message();
    // One content server is shared by all games of a test: the first call starts it on the serve
    // directory, and later calls add their manifest to that directory.
    if (!cs_) {
      cs_ = content_server::ContentServer::Start(dir_ + "/serve");
      cs_->BeforeServe([this](const server_stand_in::RecordedRequest& r) {
        // With position 0, rfind tests for a prefix only. A path such as "/chunk/ab" waits at
        // gate_, and anything else, the manifest included, waits at prepare_gate_.
        if (r.path.rfind("/chunk/", 0) == 0) {
          gate_.Wait();
        } else {
          prepare_gate_.Wait();
        }
      });
    }
    json ip = {{"app_id", app},
               {"target_manifest_id", "m-" + std::to_string(app)},
               {"download_host", cs_->BaseURL()},
               {"app_title", "Game " + std::to_string(app)}};
    // The key decides what an install becomes: with it the run goes on to READY_TO_PLAY, without
    // it the game is only pre-downloaded and a verify is refused.
    if (with_key) ip["encryption_key"] = fx::kTestKey;
    // The tests rely on the derived values: app 7003 gives version "1.0.3", as 7003 % 100 is 3,
    // and the install folder "Game7003".
    json pkg = {{"id", package},
                {"version", "1.0." + std::to_string(app % 100)},
                {"install_path", "Game" + std::to_string(app)},
                {"launch_config", json::array({{{"name", "main"}, {"file_path", "bin/game"}}})},
                {"install_param", ip}};
    details_[package] = json{{"pc_package", pkg}}.dump();
    // Each Serve() sets the handler again, but it looks into details_ at request time, so packages
    // of earlier calls are still answered.
    platform_.server().SetFallback([this](const server_stand_in::RecordedRequest& r) {
      if (r.path == "/pc-package/v2/detail") {
        auto q = r.Query();
        auto it = q.find("id");
        std::lock_guard lock(mu_);
        if (it != q.end() && !it->second.empty()) {
          auto d = details_.find(std::stoull(it->second[0]));
          if (d != details_.end()) return Answer{200, Envelope(d->second)};
        }
        // An id that is missing or unknown gets a successful answer with a null package, not an
        // HTTP error.
        return Answer{200, Envelope(R"({"pc_package":null})")};
      }
      if (r.path == "/icon.png") return Answer{200, "icon-bytes", "image/png"};
      return Answer{404, "{}"};
    });
    // A failed build has already marked the test as failed; the empty value only avoids reading a
    // result that is not there.
    return built.has_value() ? *built : fx::Built{};
  }

  bool SawComposerStatus(std::uint64_t app, m::Composer_Status s) {
    // Searches the whole push history, not the current state. A status that has since passed is
    // still found, but so is one left by an earlier run of the same app; the uninstall test
    // therefore counts pushes instead.
    for (const StatusPush& p : PushesOf(app)) {
      if (p.composer_status() == s) return true;
    }
    return false;
  }
  // An installed game's record, saved.
  game_repo::PCGamePtr Installed(std::uint64_t app, m::Game_Status status) {
    // Creates the record only: no directory or file is made on disk. Tests that need the folder
    // create it themselves.
    auto got = store_->GetOrNew(app);
    EXPECT_TRUE(got.has_value());
    game_repo::PCGamePtr pc = got->first->PC();
    pc->SetStatus(status);
    // Differs from every package that the tests serve: app 7002 gets 7902, for example, while its
    // served package is 8002. A test that needs the detail sets the id itself.
    pc->SetPackageId(900 + app);
    pc->Composer()->SetAction(m::Composer_Action_INSTALL);
    pc->Composer()->SetStatus(m::Composer_Status_COMPLETED);
    EXPECT_FALSE(store_->SavePC({pc}));
    return pc;
  }

  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  std::unique_ptr<records::dep_mgr::Manager> deps_;
  // Null until the first Serve(); tests that never serve a game run without a content server.
  std::unique_ptr<content_server::ContentServer> cs_;
  ChunkGate gate_;
  // Holds everything else the engine asks of the content server (its
  // preparation), so that the watcher's sampling cannot miss that stage.
  ChunkGate prepare_gate_;
  std::mutex mu_;
  std::map<std::uint64_t, std::string> details_;  // guarded by mu_
  std::vector<std::string> opened_;               // guarded by mu_
};

TEST_F(ComposeRoutesTest, InstallWithoutAKeyPreDownloadsAndVerifyWithoutAKeyIsRefused) {
  Serve(7001, 8001, false);
  EXPECT_EQ(Compose(7001, "install", 8001), json::parse(R"({"code":0,"data":{}})"));
  // Read straight after the reply, without polling: the PREPARING push must be out before the
  // request is answered. Later pushes may have arrived as well, hence the lower bound on the size.
  std::vector<StatusPush> pushes = PushesOf(7001);
  ASSERT_GE(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(pushes[0].prev_status(), m::Game_Status_NOT_INSTALLED);
  // The request said "install"; the missing key turned it into PRE_DOWNLOAD.
  EXPECT_EQ(pushes[0].composer_action(), m::Composer_Action_PRE_DOWNLOAD);
  EXPECT_EQ(pushes[0].composer_status(), m::Composer_Status_PREPARING);
  EXPECT_EQ(pushes[0].game_type(), m::ws::PC);
  // The pre-download ends COMPOSING / PRE_DOWNLOAD / COMPLETED.
  ASSERT_TRUE(Eventually([&] { return SawComposerStatus(7001, m::Composer_Status_COMPLETED); }));
  game_repo::PCGamePtr pc = *store_->GetPC(7001);
  // A finished pre-download is not an installed game, so the game stays COMPOSING although its
  // composer is COMPLETED.
  EXPECT_EQ(pc->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(pc->Composer()->Action(), m::Composer_Action_PRE_DOWNLOAD);
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_COMPLETED);

  Serve(7002, 8002, false);
  // The verify request below names no package, so the record must point to 8002, whose detail has
  // no key.
  Installed(7002, m::Game_Status_READY_TO_PLAY)->SetPackageId(8002);
  json reply = Compose(7002, "verify");
  EXPECT_EQ(reply["code"], 1);
  EXPECT_EQ(reply["error_message"], "encryption key is required for VERIFY");
}

TEST_F(ComposeRoutesTest, InstallWithAKeyRunsToReadyToPlayWithTheFilesOnDisk) {
  fx::Built built = Serve(7003, 8003, true);
  // The preparation, then the chunks, wait until the watcher has seen them.
  prepare_gate_.Close();
  gate_.Close();
  EXPECT_EQ(Compose(7003, "install", 8003)["code"], 0);
  ASSERT_TRUE(Eventually([&] { return SawComposerStatus(7003, m::Composer_Status_PREPARING); }));
  // Only the preparation is released. The chunks stay held, so the run cannot get beyond DOING
  // until that push has been seen.
  prepare_gate_.Open();
  ASSERT_TRUE(Eventually([&] { return SawComposerStatus(7003, m::Composer_Status_DOING); }));
  gate_.Open();
  ASSERT_TRUE(Eventually([&] { return SawComposerStatus(7003, m::Composer_Status_COMPLETED); }));

  std::vector<StatusPush> pushes = PushesOf(7003);
  // The exact count holds because the gates make each stage visible: one push each for PREPARING,
  // DOING and COMPLETED, with no repeats.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].composer_status(), m::Composer_Status_PREPARING);
  EXPECT_EQ(pushes[0].composer_action(), m::Composer_Action_INSTALL);
  EXPECT_EQ(pushes[1].composer_status(), m::Composer_Status_DOING);
  EXPECT_EQ(pushes[2].composer_status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(pushes[2].status(), m::Game_Status_READY_TO_PLAY);

  // The record as "/gamemgr/get" will read it.
  game_repo::PCGamePtr pc = *store_->GetPC(7003);
  m::PCGame rec = pc->Proto();
  EXPECT_EQ(rec.status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(rec.composer().status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(rec.composer().action(), m::Composer_Action_INSTALL);
  EXPECT_EQ(rec.version(), "1.0.3");
  EXPECT_EQ(rec.install_folder_name(), "Game7003");
  // Every file with its SHA-256.
  const std::string tree = dir_ + "/tree-7003";
  const std::string installed = pc->InstallDir();
  EXPECT_EQ(installed, dir_ + "/data/games/Game7003");
  int files = 0;
  // Walks the source tree, so a file missing from the installation fails here by name. A surplus
  // file would not show up in this loop; the digests of both trees below cover the whole.
  for (const auto& e : fs::recursive_directory_iterator(tree)) {
    if (!e.is_regular_file()) continue;
    const std::string rel = fs::relative(e.path(), tree).string();
    auto want = fx::FileSha256Hex(e.path().string());
    auto got = fx::FileSha256Hex(installed + "/" + rel);
    ASSERT_TRUE(want && got) << rel;
    EXPECT_EQ(*got, *want) << rel;
    files++;
  }
  EXPECT_EQ(files, 8);
  // The two fallbacks differ, so two digests that both fail do not compare as equal.
  EXPECT_EQ(fx::TreeDigest(tree).value_or("a"), fx::TreeDigest(installed).value_or("b"));
}

TEST_F(ComposeRoutesTest, LocalGamesAreBoundRefusedByTheEngineAndUnbound) {
  const std::string d = dir_ + "/steam-games/D";
  // The directory exists before the first request, which leaves app id 0 as the reason for that
  // refusal.
  std::filesystem::create_directories(d);
  json r = Call(
      "/gamemgr/add-local-pc-game",
      json{{"app_id", 0}, {"provider", "steam"}, {"provider_game_id", "570"}, {"install_dir", d}}
          .dump());
  EXPECT_EQ(r["code"], 5);
  r = Call("/gamemgr/add-local-pc-game", json{{"app_id", 7101},
                                              {"provider", "steam"},
                                              {"provider_game_id", "570"},
                                              {"install_dir", "C:\\Games"}}
                                             .dump());
  EXPECT_EQ(r["code"], 5);
  EXPECT_EQ(r["error_message"],
            "invalid arguments: local game install dir uses Windows path on darwin: C:\\Games");
  r = Call("/gamemgr/add-local-pc-game", json{{"app_id", 7101},
                                              {"provider", "steam"},
                                              {"provider_game_id", "570"},
                                              {"install_dir", "/"}}
                                             .dump());
  EXPECT_EQ(r["error_message"], "invalid arguments: local game install dir is not safe: /");
  // The same provider and game id as in the refused requests, now with a usable directory, so the
  // refusals above were due to the path alone.
  r = Call(
      "/gamemgr/add-local-pc-game",
      json{{"app_id", 7101}, {"provider", "steam"}, {"provider_game_id", "570"}, {"install_dir", d}}
          .dump());
  ASSERT_EQ(r["code"], 0) << r.dump();
  EXPECT_EQ(r["data"]["game"]["app_id"], 7101) << r.dump();
  EXPECT_EQ(r["data"]["game"]["pc_game"]["status"], "ready_to_play") << r.dump();
  r = Compose(7101, "update");
  EXPECT_EQ(r["error_message"], "local pc game does not support composer action UPDATE");
  r = Call("/gamemgr/remove-local-pc-game", json{{"app_id", 7101}}.dump());
  EXPECT_EQ(r, json::parse(R"({"code":0,"data":{}})")) << r.dump();
  auto pc = store_->GetPC(7101);
  // Unbinding may drop the record or keep it without its local part; both count as unbound.
  EXPECT_TRUE(!pc || !(*pc)->IsLocal());
}

TEST_F(ComposeRoutesTest, RefusalTable) {
  Serve(7004, 8004, true);
  // Package 8004 is being served, but the store has no record of the game, and an update needs
  // one.
  json r = Compose(7004, "update", 8004);
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "game not found, can't UPDATE");
  for (const char* type : {"game_type_epic", "game_type_steam"}) {
    r = Compose(7004, "install", 8004, type);
    EXPECT_EQ(r["code"], 5) << type;
    EXPECT_EQ(r["error_message"], "invalid arguments") << type;
    r = Call("/gamemgr/pause", json{{"app_id", 7004}, {"game_type", type}}.dump());
    EXPECT_EQ(r["code"], 5) << type;
    r = Call("/gamemgr/resume", json{{"app_id", 7004}, {"game_type", type}}.dump());
    EXPECT_EQ(r["code"], 5) << type;
  }
  // A number is no action.
  r = Call("/gamemgr/compose", R"({"app_id":7004,"action":10,"package_id":8004})");
  EXPECT_EQ(r["code"], 1);
  EXPECT_NE(r.value("error_message", "").find("binding"), std::string::npos) << r.dump();
  // Pausing an idle game, also as a mini game.
  Installed(7005, m::Game_Status_READY_TO_PLAY);
  r = Call("/gamemgr/pause", json{{"app_id", 7005}, {"game_type", "game_type_pc"}}.dump());
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "game is not composing");
  r = Call("/gamemgr/pause", json{{"app_id", 7005}, {"game_type", "game_type_miniapp"}}.dump());
  EXPECT_EQ(r["error_message"], "game is not composing");
  r = Call("/gamemgr/resume", json{{"app_id", 7005}}.dump());
  EXPECT_EQ(r["error_message"], "composer is not paused");
  // None of the refusals may push a status. This has to stand before the last request, which
  // starts a real install of 7004.
  EXPECT_TRUE(PushesOf(7004).empty());
  EXPECT_TRUE(PushesOf(7005).empty());
  // An unknown name reads as none, which runs the install.
  r = Compose(7004, "installs", 8004);
  EXPECT_EQ(r, json::parse(R"({"code":0,"data":{}})"));
  EXPECT_TRUE(Eventually([&] { return SawComposerStatus(7004, m::Composer_Status_COMPLETED); }));
}

TEST_F(ComposeRoutesTest, PauseAndResumeOfARunningInstall) {
  Serve(7006, 8006, true);
  gate_.Close();  // the run stays in its download until paused
  EXPECT_EQ(Compose(7006, "install", 8006)["code"], 0);
  ASSERT_TRUE(Eventually([&] { return SawComposerStatus(7006, m::Composer_Status_DOING); }));
  json r = Call("/gamemgr/pause", json{{"app_id", 7006}, {"game_type", "game_type_pc"}}.dump());
  EXPECT_EQ(r, json::parse(R"({"code":0,"data":{}})"));
  // Checked without polling: the record must already say PAUSED when the pause request returns.
  game_repo::PCGamePtr pc = *store_->GetPC(7006);
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_TRUE(SawComposerStatus(7006, m::Composer_Status_PAUSED));
  // The status turns PAUSED before the engine's run has necessarily ended. Waiting here keeps the
  // old run from overlapping with the requests that follow.
  ASSERT_TRUE(Eventually([&] { return !manager_->IsComposing(7006); }));
  r = Call("/gamemgr/pause", json{{"app_id", 7006}}.dump());
  // A paused game is still composing, so it gets another message than the idle game in
  // RefusalTable, "game is not composing".
  EXPECT_EQ(r["error_message"], "composer is not doing or preparing");

  gate_.Open();
  EXPECT_EQ(Call("/gamemgr/resume", json{{"app_id", 7006}}.dump())["code"], 0);
  ASSERT_TRUE(Eventually([&] { return SawComposerStatus(7006, m::Composer_Status_COMPLETED); }));
  // pc was fetched before the resume, so this also shows that the store hands out the live record
  // and not a snapshot.
  EXPECT_EQ(pc->Status(), m::Game_Status_READY_TO_PLAY);
}

TEST_F(ComposeRoutesTest, UninstallPushesTwoStatusesAndRemovesTheDirectories) {
  Serve(7007, 8007, true);
  EXPECT_EQ(Compose(7007, "install", 8007)["code"], 0);
  ASSERT_TRUE(Eventually([&] { return SawComposerStatus(7007, m::Composer_Status_COMPLETED); }));
  // Lets the work left over from the install finish, so that the push count taken below is final.
  manager_->WaitBackgroundIdle();
  game_repo::PCGamePtr pc = *store_->GetPC(7007);
  const std::string install = pc->InstallDir();
  const std::string support = pc->SupportDir();
  ASSERT_TRUE(fs::exists(install));
  ASSERT_TRUE(fs::exists(support));
  const std::size_t before = PushesOf(7007).size();
  // The mini downloader's open hand-off of the game no longer applies.
  minihandoff::TestHome home;
  home.MakeDirs();
  const std::string handoff_id(32, 'b');
  // An Error converts to true on failure, so EXPECT_FALSE and ASSERT_FALSE mean success here.
  ASSERT_FALSE(minihandoff::WriteMiniHandoffAtomically(
      home.HandoffPath(handoff_id), minihandoff::SampleHandoff(handoff_id, 7007)));

  EXPECT_EQ(Compose(7007, "uninstall")["code"], 0);
  // Waits for the count, since the install has already left a COMPLETED push. With 3 pushes
  // before, for instance, the uninstall must bring it to exactly 5.
  ASSERT_TRUE(Eventually([&] { return PushesOf(7007).size() == before + 2; }));
  // The last push does not prove that the directories are gone; their removal may still be running
  // in the background.
  manager_->WaitBackgroundIdle();
  std::vector<StatusPush> pushes = PushesOf(7007);
  const StatusPush& a = pushes[before];
  EXPECT_EQ(a.status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(a.composer_action(), m::Composer_Action_UNINSTALL);
  EXPECT_EQ(a.composer_status(), m::Composer_Status_DOING);
  const StatusPush& b = pushes[before + 1];
  EXPECT_EQ(b.status(), m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(b.prev_status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(b.composer_action(), m::Composer_Action_NONE);
  EXPECT_EQ(b.composer_status(), m::Composer_Status_UNKNOWN);
  EXPECT_FALSE(fs::exists(install));
  EXPECT_FALSE(fs::exists(support));
  EXPECT_FALSE(store_->Get(7007).has_value());
  // The hand-off file is kept, not deleted: the uninstall rewrites it with a rejected phase and a
  // reason.
  Result<minihandoff::Handoff> revoked = minihandoff::ReadMiniHandoff(home.HandoffPath(handoff_id));
  ASSERT_TRUE(revoked.has_value());
  EXPECT_EQ(revoked->phase, "rejected_conflict");
  EXPECT_EQ(revoked->reason, "revoked");

  // A game that is being played cannot be uninstalled, and the refusal names its status.
  Installed(7008, m::Game_Status_PLAYING);
  json r = Compose(7008, "uninstall");
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "game is not uninstallable, status: PLAYING");
}

TEST_F(ComposeRoutesTest, ShortcutsAreNotSupportedAndTheIconIsStored) {
  Serve(7009, 8009, true);
  game_repo::PCGamePtr pc = Installed(7009, m::Game_Status_READY_TO_PLAY);
  const std::string icon_url = platform_.server().BaseURL() + "/icon.png";
  json body = {{"app_id", 7009},
               {"game_type", "game_type_pc"},
               {"name", "Game"},
               {"icon_url", icon_url},
               {"update_only", true}};
  json r = Call("/gamemgr/add-desktop-shortcut", body.dump());
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "not supported on this platform");
  EXPECT_FALSE(fs::exists(pc->SupportDir() + "/icon.ico"));
  for (const auto& req : platform_.server().Requests()) EXPECT_NE(req.path, "/icon.png");

  // Without update_only the reply is the same error, yet the icon has been downloaded and stored
  // by then.
  body["update_only"] = false;
  r = Call("/gamemgr/add-desktop-shortcut", body.dump());
  EXPECT_EQ(r["code"], 1);
  EXPECT_EQ(r["error_message"], "not supported on this platform");
  std::ifstream in(pc->SupportDir() + "/icon.ico", std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(bytes, "icon-bytes");
  struct stat st {};
  ASSERT_EQ(::stat((pc->SupportDir() + "/icon.ico").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: the owner may write, everyone
  // may read.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Review mode without create-only; create-only for a mini game.
  r = Call("/gamemgr/add-desktop-shortcut",
           json{{"app_id", 7009}, {"review_mode", true}, {"name", "x"}}.dump());
  EXPECT_EQ(r["code"], 5);
  r = Call(
      "/gamemgr/add-desktop-shortcut",
      json{{"app_id", 7009}, {"create_only", true}, {"game_type", "game_type_miniapp"}}.dump());
  EXPECT_EQ(r["code"], 5);
}

TEST_F(ComposeRoutesTest, OpenFolderOpensWhatExists) {
  game_repo::PCGamePtr pc = Installed(7010, m::Game_Status_READY_TO_PLAY);
  const std::string install = pc->InstallDir();
  json r = Call("/gamemgr/open-folder", json{{"app_id", 7010}}.dump());
  // The cause keeps its code: the folder is not found.
  EXPECT_EQ(r["code"], api_errors::kCodeFileNotFound);
  const std::string msg = r.value("error_message", "");
  // Position 0 makes this a prefix check; the path and the system's own text follow the prefix.
  EXPECT_EQ(msg.rfind("open folder target missing: ", 0), 0u) << msg;
  EXPECT_NE(msg.find("No such file or directory"), std::string::npos) << msg;

  fs::create_directories(install);
  EXPECT_EQ(Call("/gamemgr/open-folder", json{{"app_id", 7010}}.dump())["code"], 0);
  // Whatever stands there is opened, a file or an application bundle too.
  fs::remove_all(install);
  std::ofstream(install) << "x";
  EXPECT_EQ(Call("/gamemgr/open-folder", json{{"app_id", 7010}}.dump())["code"], 0);
  fs::remove(install);
  fs::create_directories(dir_ + "/Tool.app");
  // The install path is now a link to a directory, and the path handed on is the link itself, not
  // its target.
  fs::create_symlink(dir_ + "/Tool.app", install);
  EXPECT_EQ(Call("/gamemgr/open-folder", json{{"app_id", 7010}}.dump())["code"], 0);
  // A query that fails for another reason (a link to itself) opens it too.
  fs::remove(install);
  // Resolving a link to itself fails with a loop error, not with "not found", and only "not found"
  // counts as a missing target.
  fs::create_symlink(install, install);
  EXPECT_EQ(Call("/gamemgr/open-folder", json{{"app_id", 7010}}.dump())["code"], 0);
  fs::remove(install);
  r = Call("/gamemgr/open-folder", json{{"app_id", 7010}, {"game_type", "game_type_steam"}}.dump());
  EXPECT_EQ(r["code"], 5);
  std::lock_guard lock(mu_);
  // Four entries for four accepted requests. The first request, with the folder missing, and the
  // last, with the Steam type, must not have reached open_path.
  EXPECT_EQ(opened_, (std::vector<std::string>{install, install, install, install}));
}

TEST_F(ComposeRoutesTest, OpenFolderOfAnAndroidGameOpensItsEmulatorInstance) {
  // A negative index stands for a game without an emulator index. The ASSERTs return from this
  // lambda only, not from the test.
  auto android_game = [&](std::uint64_t app, m::Game_Status status, std::int64_t index) {
    auto got = store_->GetOrNew(app);
    ASSERT_TRUE(got.has_value());
    game_repo::AndroidGamePtr a = got->first->Android();
    a->SetStatus(status);
    if (index >= 0) {
      a->SetEmulatorIndex(index);
    } else {
      a->ResetEmulatorIndex();
    }
    ASSERT_FALSE(store_->Save({got->first}));
  };
  auto open = [&](std::uint64_t app) {
    return Call("/gamemgr/open-folder",
                json{{"app_id", app}, {"game_type", "game_type_android"}}.dump());
  };
  Installed(7020, m::Game_Status_READY_TO_PLAY);  // a PC part only
  EXPECT_EQ(open(7020)["error_message"], "android game is not installed");
  Installed(7021, m::Game_Status_READY_TO_PLAY);  // kept by its PC part
  // The index is set, so this refusal can come only from the status; the next game has the right
  // status and lacks the index.
  android_game(7021, m::Game_Status_NOT_INSTALLED, 3);
  EXPECT_EQ(open(7021)["error_message"], "android game is not installed");
  android_game(7022, m::Game_Status_READY_TO_PLAY, -1);
  EXPECT_EQ(open(7022)["error_message"], "empty emulator index");
  android_game(7023, m::Game_Status_READY_TO_PLAY, 3);
  // Emulator index 3 maps to the directory "avd_3", which has to exist for the request to succeed.
  const std::string avd = core::platformpath::Current().EmulatorAVDDir + "/avd_3";
  fs::create_directories(avd);
  EXPECT_EQ(open(7023)["code"], 0);
  std::lock_guard lock(mu_);
  // Only the last game got as far as opening a folder; the three refused ones left no entry.
  EXPECT_EQ(opened_, (std::vector<std::string>{avd}));
}

}  // namespace
}  // namespace lumora::gamemgr::handlers
