// The PC game manager across host runs: what a host that was killed leaves in
// the game records comes back to rest at the next start, and an orderly stop
// ends a playing game and saves it READY_TO_PLAY. The host is the real
// library in a child process; the game is a real shell script in a process
// group of its own; the records live in the run's database file. A store
// game is played only with its SDK client known to the platform: those runs
// sign an account in (its record and key file in the run's data folder) and
// use the host with the modules linked in, whose platform is the HTTPS
// stand-in answering "/pcsdk/core/v1/sdk-init". The Gamemgr
// routes reach the parts start-up connects them to: the local game
// candidates come from the run's HOME (a Steam library and an Applications
// bundle) and a running Steam game bound to an app is reported.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/process_test_util.h"
#include "core/boltdb/boltdb.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/credential_crypto/credential_crypto.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "settings/account_repo/account_repo.h"
#include "testing/account_fixture/account_fixture.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/server_stand_in/verify.h"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using namespace testutil;

constexpr auto kStartLimit = 60s;
constexpr auto kExitLimit = 30s;

constexpr const char* kInitPath = "/pcsdk/core/v1/sdk-init";

// Records the SDK client id it was given and its pid, then sleeps with a
// child that ignores SIGTERM.
constexpr const char* kGameScript = R"(#!/bin/sh
echo "$LUMORA_CLIENT_ID" > "$1/client"
(trap '' TERM; exec sleep 1000) &
echo $! > "$1/child.tmp"; mv "$1/child.tmp" "$1/child"
echo $$ > "$1/pid.tmp"; mv "$1/pid.tmp" "$1/pid"
exec sleep 1000
)";

Child RunCalls(const Home& h, std::vector<std::string> calls, const std::string& tag) {
  std::vector<std::string> argv = {LUMORA_TEST_HOST, LUMORA_DYLIB, "calls"};
  argv.insert(argv.end(), calls.begin(), calls.end());
  return Child::Start(argv, h.Env(), h.home, tag);
}

// The "reply=" lines the host printed, in order.
std::vector<json> Replies(const Child& c) {
  std::vector<json> out;
  std::istringstream in(c.Out());
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("reply=", 0) == 0) out.push_back(json::parse(line.substr(6), nullptr, false));
  }
  return out;
}

// The same calls on the host with the modules linked in, its platform the
// stand-in at `server` (trusting the CA in `ca_file`).
Child RunPlatformCalls(const Home& h, const server_stand_in::ServerStandIn& server,
                       const std::string& ca_file, std::vector<std::string> calls,
                       const std::string& tag) {
  std::vector<std::string> argv = {LUMORA_LINKED_TEST_HOST, "self", "calls"};
  argv.insert(argv.end(), calls.begin(), calls.end());
  return Child::Start(
      argv,
      h.Env({"LUMORA_TEST_HOST_SERVER=" + server.BaseURL(), "LUMORA_TEST_HOST_CA=" + ca_file}),
      h.home, tag);
}

bool GroupGone(int pgid) { return ::kill(-pgid, 0) != 0 && errno == ESRCH; }

class GamemgrAcrossRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(fs::path(h_.db).parent_path());
    out_ = h_.home + "/out";
    fs::create_directories(out_);
    install_ = h_.home + "/games/g2";
    fs::create_directories(install_ + "/bin");
    { std::ofstream(install_ + "/bin/game") << kGameScript; }
    ::chmod((install_ + "/bin/game").c_str(), 0755);
  }
  void TearDown() override {
    for (int pid : pids_) ::kill(-pid, SIGKILL);
  }

  // Signs alice (42) in on the run's database file, her credential sealed
  // with the key file the host reads, and has the stand-in accept the SDK
  // client of app 2 (no host may run).
  void SignInAndServeSdkInit() {
    namespace repo = settings::account_repo;
    const std::string data = fs::path(h_.db).parent_path().string();
    {
      platform::credential_crypto::testing::ScopedKeyFile key(data + "/credential.key",
                                                              std::nullopt);
      core::boltdb::Db db;
      ASSERT_FALSE(core::boltdb::InitDatabase(db, h_.db));
      repo::Deps deps;
      deps.db = &db;
      repo::Store store(std::move(deps));
      repo::testing::FakePlatform identity;
      identity.Accept(repo::testing::Token("alice"), 42);
      ASSERT_FALSE(store.Init(Context(), identity.Func()));
      ASSERT_TRUE(
          store.ImportCredential(Context(), repo::testing::Token("alice"), identity.Func()));
      ASSERT_EQ(store.ActiveUserID(), 42u);
    }
    server_ = server_stand_in::ServerStandIn::Start();
    ASSERT_NE(server_, nullptr);
    ca_file_ = h_.home + "/stand-in-ca.pem";
    std::ofstream(ca_file_) << server_->CACertPEM();
    const auto expires = std::chrono::duration_cast<std::chrono::seconds>(
                             (std::chrono::system_clock::now() + 1h).time_since_epoch())
                             .count();
    const json answer = {{"client_id", "client-of-2"},
                         {"app_id", 2},
                         {"openid", "open-2"},
                         {"expired_at_timestamp", expires}};
    server_->Reply("POST", kInitPath, {200, server_stand_in::Envelope(answer.dump())});
  }
  Child Play(const std::string& tag) {
    return RunPlatformCalls(h_, *server_, ca_file_,
                            {R"(POST /gamemgr/play {"app_id":2,"game_type":"game_type_pc"})"}, tag);
  }
  // The platform was asked once for app 2's SDK client, signed by alice, and
  // the game was given the answered client id.
  void ExpectTheSdkClientOfTheApp() {
    const std::vector<server_stand_in::RecordedRequest> inits = server_->RequestsTo(kInitPath);
    ASSERT_EQ(inits.size(), 1u);
    server_stand_in::ValueMap form = inits[0].Form();
    EXPECT_EQ(form["app_id"], std::vector<std::string>{"2"});
    EXPECT_EQ(form["mode"], std::vector<std::string>{"rel"});
    EXPECT_EQ(server_stand_in::VerifyMacAuthorization(inits[0], "kid-alice", "mac-key-secret-alice",
                                                      "hmac-sha-256"),
              "");
    ASSERT_TRUE(subprocess::WaitUntil([&] { return fs::exists(out_ + "/client"); }, kStartLimit));
    EXPECT_EQ(subprocess::ReadFile(out_ + "/client"), "client-of-2\n");
  }

  // Changes the records in the run's database file (no host may run).
  void Edit(const std::function<void(game_repo::Store&)>& fn) {
    core::boltdb::Db db;
    ASSERT_FALSE(core::boltdb::InitDatabase(db, h_.db));
    game_repo::MoveRecords moves;
    game_repo::Store store(db, moves);
    fn(store);
  }
  void Seed(game_repo::Store& store, std::uint64_t id, m::Game_Status status,
            m::Composer_Action action, m::Composer_Status cs, const std::string& dir) {
    auto g = store.GetOrNew(id);
    ASSERT_TRUE(g);
    game_repo::PCGamePtr pc = g->first->PC();
    pc->SetStatus(status);
    pc->SetName("game " + std::to_string(id));
    pc->SetPackageId(id * 10);
    pc->SetManagedInstallDir(dir);
    pc->Composer()->SetAction(action);
    pc->Composer()->SetStatus(cs);
    ASSERT_FALSE(store.Save({g->first}));
  }
  void SeedGame(game_repo::Store& store) {
    Seed(store, 2, m::Game_Status_READY_TO_PLAY, m::Composer_Action_NONE,
         m::Composer_Status_UNKNOWN, install_);
    game_repo::PCGamePtr pc = *store.GetPC(2);
    game_repo::LaunchRecord l;
    l.set_entry("bin/game");
    l.set_name("main");
    l.add_args(out_);
    pc->SetLaunchOptions({l});
    ASSERT_FALSE(store.SavePC({pc}));
  }
  int WaitGame() {
    EXPECT_TRUE(subprocess::WaitUntil([&] { return fs::exists(out_ + "/pid"); }, kStartLimit));
    const int pid = std::stoi(subprocess::ReadFile(out_ + "/pid"));
    pids_.push_back(pid);
    return pid;
  }

  Home h_;
  std::unique_ptr<server_stand_in::ServerStandIn> server_;
  std::string ca_file_;
  std::string out_, install_;
  std::vector<int> pids_;
};

TEST_F(GamemgrAcrossRuns, AfterSigkillTheComposerIsPausedTheGameReadyAndTheUninstallRunsAgain) {
  Edit([&](game_repo::Store& s) { SeedGame(s); });
  ASSERT_NO_FATAL_FAILURE(SignInAndServeSdkInit());
  {
    Child a = Play("host-a");
    ASSERT_TRUE(a.WaitForOutput("calls done", kStartLimit)) << Console(a);
    const std::vector<json> r = Replies(a);
    ASSERT_EQ(r.size(), 1u) << Console(a);
    ASSERT_EQ(r[0]["code"], 0) << Console(a);
    WaitGame();
    ExpectTheSdkClientOfTheApp();
    // The host is killed while the game plays and a compose and an uninstall
    // are under way (as they stand in the records then).
    a.Signal(SIGKILL);
    a.Wait(kExitLimit);
    EXPECT_EQ(a.TermSignal(), SIGKILL);
  }
  const std::string doomed = h_.home + "/games/g3";
  fs::create_directories(doomed);
  std::ofstream(doomed + "/data.bin") << "x";
  Edit([&](game_repo::Store& s) {
    EXPECT_EQ((*s.GetPC(2))->Status(), m::Game_Status_PLAYING);
    Seed(s, 1, m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_DOING,
         h_.home + "/games/g1");
    Seed(s, 3, m::Game_Status_COMPOSING, m::Composer_Action_UNINSTALL, m::Composer_Status_DOING,
         doomed);
  });

  Child b = RunCalls(h_,
                     {"GET /gamemgr/get?app_id=1", "GET /gamemgr/get?app_id=2",
                      "UNTIL \"code\":11 /gamemgr/get?app_id=3"},
                     "host-b");
  ASSERT_TRUE(b.WaitForOutput("calls done", kStartLimit)) << Console(b);
  const std::vector<json> r = Replies(b);
  ASSERT_EQ(r.size(), 3u) << Console(b);
  ASSERT_EQ(r[0]["code"], 0) << r[0].dump();
  EXPECT_EQ(r[0]["data"]["game"]["pc_game"]["status"], "composing") << r[0].dump();
  EXPECT_EQ(r[0]["data"]["game"]["pc_game"]["composer"]["status"], "paused") << r[0].dump();
  ASSERT_EQ(r[1]["code"], 0) << r[1].dump();
  EXPECT_EQ(r[1]["data"]["game"]["pc_game"]["status"], "ready_to_play") << r[1].dump();
  EXPECT_EQ(r[2]["code"], 11) << r[2].dump();
  EXPECT_FALSE(fs::exists(doomed));
  b.Signal(SIGTERM);
  EXPECT_EQ(b.Wait(kExitLimit), 0) << Console(b);
}

TEST_F(GamemgrAcrossRuns, SigtermStopsThePlayingGameAndSavesItReadyToPlay) {
  Edit([&](game_repo::Store& s) { SeedGame(s); });
  ASSERT_NO_FATAL_FAILURE(SignInAndServeSdkInit());
  Child c = Play("host");
  ASSERT_TRUE(c.WaitForOutput("calls done", kStartLimit)) << Console(c);
  ASSERT_EQ(Replies(c).at(0)["code"], 0) << Console(c);
  const int pid = WaitGame();
  ExpectTheSdkClientOfTheApp();
  const int child = std::stoi(subprocess::ReadFile(out_ + "/child"));

  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
  EXPECT_TRUE(GroupGone(pid));
  EXPECT_NE(::kill(child, 0), 0);  // the member that ignores SIGTERM too
  const std::string console = Console(c);
  const std::string done = ConsoleLine(console, "shutdown completed");
  EXPECT_NE(done.find("[INFO]"), std::string::npos) << console;
  const auto fields = ConsoleFields(console, "shutdown completed");
  ASSERT_TRUE(fields) << console;
  ASSERT_TRUE(fields->contains("gamemgr_cost")) << console;
  EXPECT_NE(fields->at("gamemgr_cost"), "timeout") << console;  // within the stop's 5 s
  Edit([&](game_repo::Store& s) {
    EXPECT_EQ((*s.GetPC(2))->Status(), m::Game_Status_READY_TO_PLAY);
  });
}

TEST_F(GamemgrAcrossRuns, TheLocalGameRoutesAndTheRunningStoreGamesReachTheirParts) {
  // The Steam client and one installed game whose program runs; a game bundle.
  const std::string steam = h_.home + "/Library/Application Support/Steam";
  const std::string beta = steam + "/steamapps/common/Beta";
  fs::create_directories(h_.home + "/Applications/Steam.app/Contents/MacOS");
  fs::create_directories(beta);
  std::ofstream(steam + "/steamapps/appmanifest_20.acf")
      << "\"AppState\"\n{\n\t\"appid\"\t\t\"20\"\n\t\"name\"\t\t\"Beta\"\n"
         "\t\"StateFlags\"\t\t\"4\"\n\t\"installdir\"\t\t\"Beta\"\n"
         "\t\"SizeOnDisk\"\t\t\"100\"\n}\n";
  fs::copy_file("/bin/sleep", beta + "/beta_game");
  fs::permissions(beta + "/beta_game", fs::perms::owner_all);
  platform::bundle::testing::BundleLayout layout;
  layout.executable = "Game";
  layout.extra_strings = {{"CFBundleExecutable", "Game"},
                          {"LSApplicationCategoryType", "public.app-category.games"}};
  ASSERT_FALSE(platform::bundle::testing::MakeBundle(h_.home + "/Applications/Zeta.app", layout));
  Edit([&](game_repo::Store& s) {
    auto g = s.GetOrNew(702);
    ASSERT_TRUE(g);
    g->first->SetSteamAppID(20);
    ASSERT_FALSE(s.Save({g->first}));
  });
  Child game = Child::Start({beta + "/beta_game", "1000"}, {}, h_.home, "beta");
  ASSERT_TRUE(game.Started());

  Child c = RunCalls(h_,
                     {"GET /gamemgr/local-game-candidates",
                      R"(POST /gamemgr/local-game-association-recommendations {"candidates":[]})",
                      "UNTIL game_type_steam /gamemgr/running-details"},
                     "host");
  ASSERT_TRUE(c.WaitForOutput("calls done", 3 * kStartLimit)) << Console(c);
  const std::vector<json> r = Replies(c);
  ASSERT_EQ(r.size(), 3u) << Console(c);

  ASSERT_EQ(r[0]["code"], 0) << r[0].dump();
  const json& candidates = r[0]["data"]["candidates"];
  ASSERT_EQ(candidates.size(), 2u) << r[0].dump();
  EXPECT_EQ(candidates[0]["provider"], "steam") << r[0].dump();
  EXPECT_EQ(candidates[0]["provider_game_id"], "20") << r[0].dump();
  EXPECT_EQ(candidates[0]["name"], "Beta") << r[0].dump();
  EXPECT_EQ(candidates[0]["mapped_app_id"], 702) << r[0].dump();
  EXPECT_EQ(candidates[0]["install_dir"], beta) << r[0].dump();
  EXPECT_EQ(candidates[1]["provider"], "local") << r[0].dump();
  EXPECT_EQ(candidates[1]["name"], "Zeta") << r[0].dump();
  EXPECT_EQ(candidates[1]["sources"], json::array({"applications"})) << r[0].dump();

  // No candidate: nothing to ask the platform, an empty answer.
  ASSERT_EQ(r[1]["code"], 0) << r[1].dump();
  EXPECT_EQ(r[1]["data"]["results"], json::array()) << r[1].dump();

  ASSERT_EQ(r[2]["code"], 0) << r[2].dump();
  const json* entry = nullptr;
  for (const json& e : r[2]["data"]["game_running_details"]) {
    if (e["game_type"] == "game_type_steam") entry = &e;
  }
  ASSERT_NE(entry, nullptr) << r[2].dump();
  EXPECT_EQ((*entry)["game_id"], "702") << r[2].dump();
  EXPECT_EQ((*entry)["source"], "scan") << r[2].dump();
  EXPECT_EQ((*entry)["process_info"]["pid"], game.pid()) << r[2].dump();
  EXPECT_EQ((*entry)["process_info"]["process_name"], "beta_game") << r[2].dump();
  const json& unavailable = r[2]["data"]["unavailable_platforms"];
  if (unavailable.is_array()) {
    for (const json& t : unavailable) EXPECT_NE(t, "game_type_steam") << r[2].dump();
  }
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
}

// The Android game routes reach the Android game manager start-up connects:
// its own refusals come back, not "not available".
TEST_F(GamemgrAcrossRuns, TheAndroidRoutesReachTheAndroidGameManager) {
  Child c = RunCalls(
      h_,
      {R"(POST /gamemgr/compose {"app_id":81,"game_type":"game_type_android","action":"uninstall"})",
       R"(POST /gamemgr/compose {"app_id":81,"game_type":"game_type_android","action":"install"})",
       R"(POST /gamemgr/resume {"app_id":81,"game_type":"game_type_android"})",
       "GET /gamemgr/download-size?game_type=game_type_android&action=update&app_id=81&apk_id=5",
       R"(POST /gamemgr/pause {"app_id":81,"game_type":"game_type_android"})",
       R"(POST /gamemgr/play {"app_id":81,"game_type":"game_type_android"})",
       R"(POST /gamemgr/stop {"app_id":81,"game_type":"game_type_android"})",
       R"(POST /gamemgr/show {"app_id":81,"game_type":"game_type_android"})"},
      "host");
  ASSERT_TRUE(c.WaitForOutput("calls done", 3 * kStartLimit)) << Console(c);
  const std::vector<json> r = Replies(c);
  ASSERT_EQ(r.size(), 8u) << Console(c);
  // The uninstall of a game that is not in the library: the store's answer.
  EXPECT_EQ(r[0].value("error_message", ""), "not found") << r[0].dump();
  // The install's refusal left the game in the cache: a play meets the
  // missing runtime, a stop and a show of a game that does not play succeed.
  EXPECT_EQ(r[5].value("code", 0), 200) << r[5].dump();
  EXPECT_EQ(r[5].value("error_message", ""), "emulator engine is not ready") << r[5].dump();
  EXPECT_EQ(r[6].value("code", -1), 0) << r[6].dump();
  EXPECT_EQ(r[7].value("code", -1), 0) << r[7].dump();
  EXPECT_EQ(r[1]["error_message"], "apk id is required for INSTALL") << r[1].dump();
  EXPECT_EQ(r[2]["error_message"], "android game is not installed") << r[2].dump();
  EXPECT_EQ(r[3]["error_message"], "android game is not installed") << r[3].dump();
  EXPECT_EQ(r[4]["code"], 0) << r[4].dump();
  c.Signal(SIGTERM);
  EXPECT_EQ(c.Wait(kExitLimit), 0) << Console(c);
}

}  // namespace
}  // namespace lumora::app
