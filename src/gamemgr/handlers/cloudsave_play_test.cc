// The cloud-save steps of a launch end to end: POST /gamemgr/play on the real
// user-interface socket, the real game store on a database file, a real game
// (a shell script) that writes a save, and the real cloud-save service over
// the stand-ins of the platform and of the object storage.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "core/boltdb/boltdb.h"
#include "core/digest/digest.h"
#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "gamemgr/gamemgr/main_grpc_port.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/routes_fixture.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/testing/recording_conn.h"
#include "pcsave/pcsave/remote.h"
#include "pcsave/pcsave/service.h"
#include "pcsave/pcsave/transfer.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "testing/cos_stand_in/cos_stand_in.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Together with user 42 from the served replies this forms the "42/1" part of the paths checked
// below.
constexpr std::uint64_t kApp = 1;
const cos_stand_in::Credentials kCreds{"AKID-play-secret-id", "play-secret-key",
                                       "play-session-token"};

// Polls every 5 ms, with one more check after the limit so that a condition met during the last
// sleep is not missed.
template <class F>
bool Eventually(F&& cond, std::chrono::seconds limit = std::chrono::seconds(120)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return cond();
}

// The game: waits for "go" in its out directory, then writes a save below
// its working directory (the installation) and ends.
constexpr const char* kGameScript = R"(#!/bin/sh
out="$1"
echo started > "$out/started"
while [ ! -f "$out/go" ]; do sleep 0.05; done
mkdir -p Saves
printf 'progress of the first level' > Saves/slot.sav
)";

class CloudSavePlayTest : public testing::RoutesTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform_.ok());
    ASSERT_TRUE(cos_);
    cos_->Accept(kCreds);
    pcsave::testing::SetObjectStorageRootsForTesting(cos_->CACertPEM());
    ASSERT_NO_FATAL_FAILURE(OpenManager("gamemgr_cloudsave_play"));
    saves_ = std::make_shared<pcsave::Service>(
        pcsave::ServiceOptions{dir_ + "/data/userdata", pcsave::NewRemote, {}, nullptr});
    // The manager and the fixture share one service, which lets the test read the sync status
    // directly instead of through a route.
    manager_->SetCloudSaves(std::make_shared<pcgamemgr::ServiceCloudSaves>(saves_));
    SetPlayEnviron({"PATH=/usr/bin:/bin", "HOME=/tmp", "LANG=C.UTF-8"});
    ConnectNeighbours();
    ASSERT_NO_FATAL_FAILURE(ServeRoutes());
  }
  void TearDown() override {
    // The script loops until "go" exists, so a test that failed early would leave it running. The
    // folder check covers a test that never called `Installed`. The game is released and stopped
    // while the manager still exists, and the stop's result is ignored because the game has
    // usually ended by then.
    if (fs::exists(out_)) std::ofstream(out_ + "/go") << "go";
    if (manager_) (void)manager_->Stop(Context::Background(), kApp);
    CloseRoutes();
    manager_.reset();
    pcsave::testing::SetObjectStorageRootsForTesting("");
    RoutesTest::TearDown();
  }

  // Puts a game on disk and records it as ready to play, in place of a real installation. It needs
  // the store opened in `SetUp`, and it must run before the play request, which finds the game by
  // this record.
  void Installed() {
    install_ = dir_ + "/games/g1";
    fs::create_directories(install_ + "/bin");
    out_ = dir_ + "/out";
    fs::create_directories(out_);
    std::ofstream(install_ + "/bin/game") << kGameScript;
    ::chmod((install_ + "/bin/game").c_str(), 0755);
    auto got = store_->GetOrNew(kApp);
    ASSERT_TRUE(got.has_value());
    game_repo::PCGamePtr pc = got->first->PC();
    pc->SetStatus(m::Game_Status_READY_TO_PLAY);
    pc->SetManagedInstallDir(install_);
    game_repo::LaunchRecord l;
    // The entry is relative to the installation folder set above. The single argument becomes $1
    // of the script, the folder through which test and game signal each other.
    l.set_entry("bin/game");
    l.set_name("main");
    l.add_args(out_);
    pc->SetLaunchOptions({l});
    ASSERT_FALSE(store_->SavePC({pc}));
  }

  // Prepares the platform's three replies: the cloud's current state, the upload configuration and
  // the answer to a commit.
  void ServeCloud() {
    // The cloud is at revision 5 with no files, and the game has not yet made its Saves folder, so
    // both sides start out empty. The rule covers files matching *.sav directly in Saves, up to 10
    // of them, 1 << 20 bytes (1 MiB) each and 1 << 24 bytes (16 MiB) together; the script's
    // 27-byte slot.sav fits well within that.
    json md = {{"app_id", kApp},
               {"user_id", 42},
               {"cfg",
                {{"root", 0},
                 {"sub_dir", "Saves"},
                 {"pattern", "*.sav"},
                 {"recursive", false},
                 {"file_cnt_limit", 10},
                 {"file_size_limit", 1 << 20},
                 {"total_size_limit", 1 << 24}}},
               {"revision", 5},
               {"updated_at", 1700000000},
               {"metadata", json::array()}};
    platform_.server().Reply("GET", "/pc-save/v1/get-metadata",
                             {200, server_stand_in::Envelope(md.dump())});
    json cfg = {
        {"app_id", kApp},          {"user_id", 42},           {"endpoint", cos_->Endpoint()},
        {"region", "ap-shanghai"}, {"bucket", "lum-1250000"}, {"ak", kCreds.ak},
        {"sk", kCreds.sk},         {"token", kCreds.token},   {"upload_dir", "saves/42/1"}};
    platform_.server().Reply("GET", "/pc-save/v1/get-upload-cfg",
                             {200, server_stand_in::Envelope(cfg.dump())});
    // The commit moves the cloud from revision 5 to 6, a number the test expects to find in the
    // local baseline at the end.
    json commit = {{"app_id", kApp}, {"user_id", 42}, {"revision", 6}, {"updated_at", 1700000100}};
    platform_.server().Reply("POST", "/pc-save/v1/update-metadata",
                             {200, server_stand_in::Envelope(commit.dump())});
  }

  server_api::test::StandInPlatform platform_;
  server_api::test::TwoAccounts accounts_;
  // Started while the fixture is constructed, so `SetUp` just has to check that there is one.
  std::unique_ptr<cos_stand_in::CosStandIn> cos_ = cos_stand_in::CosStandIn::Start();
  std::string out_, install_;
  std::shared_ptr<pcsave::Service> saves_;
};

// Follows one play from request to exit. The status is read at two points, after the play's answer
// and after the game's end, and the platform's request log and the storage contents confirm what
// the status says.
TEST_F(CloudSavePlayTest, PlayWaitsForTheBeforeLaunchSyncAndTheExitUploadsTheSave) {
  Installed();
  ServeCloud();
  json r = Post("/gamemgr/play",
                {{"app_id", kApp}, {"game_type", "game_type_pc"}, {"enable_save_sync", true}});
  ASSERT_EQ(r["code"], 0) << r.dump();

  // The play answered after its before-launch sync: nothing changed on
  // either side, and the baseline of the cloud's revision was saved.
  pcsave::Status before = saves_->StatusOf(42, kApp);
  // Read without polling: a result must already be there once the request was answered, which is
  // what shows that the launch waited for the sync.
  ASSERT_TRUE(before.Result);
  EXPECT_EQ(before.Phase, pcsave::kPhaseBeforeLaunch);
  EXPECT_EQ(before.Result->Decision, pcsave::kDecisionNoChange);
  EXPECT_EQ(before.Result->Outcome, pcsave::kOutcomeSucceeded);
  EXPECT_TRUE(before.Result->AllowLaunch);
  EXPECT_TRUE(fs::exists(dir_ + "/data/userdata/42/1/local_baseline.json"));
  // With nothing changed there is nothing to commit, so a request here would mean that the sync
  // created a needless revision.
  EXPECT_TRUE(platform_.server().RequestsTo("/pc-save/v1/update-metadata").empty());

  // The game plays, writes its save and ends.
  ASSERT_TRUE(Eventually([&] { return fs::exists(out_ + "/started"); }));
  // Released only after "started" was seen, so the save is certainly written by the launched game
  // and after the before-launch sync.
  std::ofstream(out_ + "/go") << "go";
  // The status is read right after this without another wait. The test thus also requires that the
  // manager keeps the game listed as playing until the after-exit sync is done.
  ASSERT_TRUE(Eventually([&] { return manager_->GetPlaying(kApp) == nullptr; }));

  // The after-exit sync uploaded the save and committed it.
  pcsave::Status after = saves_->StatusOf(42, kApp);
  ASSERT_TRUE(after.Result);
  EXPECT_EQ(after.Phase, pcsave::kPhaseAfterExit);
  EXPECT_EQ(after.Result->Decision, pcsave::kDecisionUseLocal);
  EXPECT_EQ(after.Result->Outcome, pcsave::kOutcomeSucceeded);
  const std::string content = "progress of the first level";
  // The object's name is the SHA-256 of its content in hex, below upload_dir.
  EXPECT_EQ(cos_->Object("saves/42/1/" + core::digest::Sha256Hex(content)), content);
  auto commits = platform_.server().RequestsTo("/pc-save/v1/update-metadata");
  ASSERT_EQ(commits.size(), 1u);
  // The commit carries the revision it builds on, 5, and not the new one; 6 comes from the
  // platform's reply.
  EXPECT_EQ(commits[0].Form()["revision"], std::vector<std::string>{"5"});
  // The metadata field of the form is itself JSON text and needs a parse of its own.
  auto files = json::parse(commits[0].Form()["metadata"].at(0));
  ASSERT_EQ(files.size(), 1u);
  // The path is relative to the rule's sub_dir, so Saves/slot.sav is listed as slot.sav.
  EXPECT_EQ(files[0]["path"], "slot.sav");
  std::ifstream in(dir_ + "/data/userdata/42/1/local_baseline.json");
  json baseline = json::parse(in);
  EXPECT_EQ(baseline["revision"], 6);
}

}  // namespace
}  // namespace lumora::gamemgr::handlers
