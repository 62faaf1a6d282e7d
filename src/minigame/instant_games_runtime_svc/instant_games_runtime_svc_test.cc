// The mini-game runtime's installation through the user interface's routes,
// in this process: the release platform on the HTTPS stand-in, the archive (a
// zip of the runtime stand-in made here) on the content server, the database
// on a fresh file. A development build, so the plain-HTTP loopback archive
// URL is accepted.
#include "minigame/instant_games_runtime_svc/instant_games_runtime_svc.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "apis/lumpc/instant_games_runtime/instant_games_runtime.pb.h"
#include "core/buildinfo/buildinfo.h"
#include "core/digest/digest.h"
#include "core/ipc/ipc.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/handover.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "minigame/instant_games_runtime_svc/service.h"
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"
#include "minigame/minigame.grpc.pb.h"
#include "minigame/minigame_grpc/minigame_grpc.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "records/game_repo/store.h"
#include "records/instant_games_runtime_repo/instant_games_runtime_repo.h"
#include "server_api/server_api/client.h"
#include "settings/settings/settings.h"
#include "stores/mapping_refresh/testing/route_server.h"
#include "testing/content_server/content_server.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/gate/gate.h"
#include "testing/minigame_runtime_stand_in/serve.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/subprocess/subprocess.h"
#include "ui_api/ws/hub.h"

namespace lumora::minigame::instant_games_runtime_svc {
namespace {

namespace fs = std::filesystem;
namespace repo = records::instant_games_runtime_repo;
namespace rp = server_api::release_platform;
namespace m = apis::lumpc::m;
using nlohmann::json;
using namespace std::chrono_literals;
using records::model::Status;

constexpr const char* kBundle = "Lumora Vorariz Orave.app";
constexpr char kChildVar[] = "LUMORA_IGR_CHILD";

buildinfo::BuildInfo Devel(const char* prerelease) {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.prerelease = prerelease;
  return b;
}

class RuntimeInstallTest : public db_fixture::ProcessDbTest {
 protected:
  RuntimeInstallTest()
      : ProcessDbTest("lumora-igr-task", repo::kBucket, db_fixture::Bucket::kCreate) {}

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.Path().c_str(), 1);
    ProcessDbTest::SetUp();
    repo::internal::ResetForTesting();
    fs::create_directories(home_.Path() + "/served");
    MakeArchive();
    content_ = content_server::ContentServer::Start(home_.Path() + "/served");
    ASSERT_NE(content_, nullptr);
    content_->BeforeServe([this](const server_stand_in::RecordedRequest&) { gate_.Pass(); });
    release_ = server_stand_in::ServerStandIn::Start();
    ASSERT_NE(release_, nullptr);
    roots_ = std::make_unique<server_api::testing::ScopedTrustedRoots>(release_->CACertPEM());
    settings::Init();
    settings::Default().WaitRestored();
    ASSERT_FALSE(settings::Update({{settings::Key::RELEASE_PLATFORM_HOST, release_->BaseURL()}}));
    md5_ = core::digest::Md5Hex(Read(archive_));
    Serve(5, md5_, content_->BaseURL() + "/runtime.zip");

    RuntimeTaskDeps deps = ReleaseDeps();
    deps.stop_all = [this](const Context&, std::chrono::nanoseconds) {
      ++stops_;
      return stop_error_;
    };
    SetRuntimeTaskDepsForTesting(deps);
    routes_.Start(home_.Path());
    ASSERT_FALSE(InstallInstantGamesRuntimeService());
  }

  void TearDown() override {
    gate_.Open();
    RuntimeCompose().Done().WaitFor(120s);
    routes_.Stop(apis::lumpc::instant_games_runtime::GetRequest::descriptor()
                     ->file()
                     ->service(0)
                     ->full_name());
    SetRuntimeTaskDepsForTesting({});
    ASSERT_FALSE(
        settings::Update({{settings::Key::RELEASE_PLATFORM_HOST,
                           settings::BuildDefault(settings::Key::RELEASE_PLATFORM_HOST)}}));
    content_.reset();
    ProcessDbTest::TearDown();
    repo::internal::ResetForTesting();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  // The release platform of setting 201 (the stand-in); the real stop of the
  // mini games.
  static RuntimeTaskDeps ReleaseDeps() {
    RuntimeTaskDeps deps;
    deps.background = false;
    return deps;
  }

  static std::string Product() {
    return settings::BuildDefault(settings::Key::RELEASE_PLATFORM_INSTANT_GAMES_RUNTIME_APP_ID);
  }
  std::string VersionPath() const { return "/api/sdk/version/v1/" + Product() + "/1"; }

  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The runtime archive: the bundle with the stand-in as its executable.
  void MakeArchive() {
    const std::string src = home_.Path() + "/src";
    const std::string macos = src + "/" + kBundle + "/Contents/MacOS";
    fs::create_directories(macos);
    fs::copy_file(LUMORA_RUNTIME_STAND_IN, macos + "/Lumora Vorariz Orave");
    ::chmod((macos + "/Lumora Vorariz Orave").c_str(), 0755);
    archive_ = home_.Path() + "/served/runtime.zip";
    ASSERT_EQ(
        std::system(("cd '" + src + "' && zip -qry '" + archive_ + "' '" + kBundle + "'").c_str()),
        0);
    size_ = fs::file_size(archive_);
  }

  void Serve(std::uint64_t code, const std::string& md5, const std::string& url) {
    json data = {{"version_name", "1.0." + std::to_string(code)},
                 {"code", code},
                 {"update_url", url},
                 {"hash_md5", md5},
                 {"file_size", size_}};
    release_->Reply("GET", VersionPath(),
                    server_stand_in::Answer(200, server_stand_in::Envelope(data.dump())));
  }

  json Call(const std::string& method, const std::string& target, const std::string& body = "{}") {
    return routes_.Call(method, target, method == "GET" ? "" : body);
  }
  json GetRuntime() {
    json j = Call("GET", "/instant-games-runtime/get");
    EXPECT_EQ(j["code"], 0) << j.dump();
    return j["data"]["runtime"];
  }
  static std::string StatusText(const json& rt) {
    if (!rt.contains("status")) return "not_installed";
    return rt["status"].is_string() ? rt["status"].get<std::string>()
                                    : std::to_string(rt["status"].get<int>());
  }

  bool WaitIdle() { return RuntimeCompose().Done().WaitFor(120s) && !RuntimeCompose().Running(); }
  // Offers version 6 and installs it: the stop of the old runtime leaves the
  // cleanup incomplete, so the update fails: version 5 stays in place, the
  // record COMPOSING with the failure in its composer.
  void ExpectTheUpdateToSixFailsTheCleanup(repo::Runtime& rec) {
    Serve(6, md5_, content_->BaseURL() + "/runtime.zip");
    ASSERT_TRUE(RuntimeFetchNewVersion().value_or(false));
    (void)InstallRuntime(nullptr, false);
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_COMPOSING);
    EXPECT_EQ(rec.Composer()->Status(), Status::Composer_Status_FAILED);
    ASSERT_TRUE(rec.Composer()->Error());
    EXPECT_EQ(
        rec.Composer()->Error()->reason(),
        "cannot update runtime: cleanup incomplete: tracked_remaining=0 stream_connected=true");
    ASSERT_TRUE(rec.Version());
    EXPECT_EQ(rec.Version()->code(), 5u);
    EXPECT_TRUE(fs::exists(rec.ExePath()));
  }

  // Installs version 5 through the route and waits for the end.
  void InstallFive() {
    EXPECT_EQ(Call("POST", "/instant-games-runtime/install", R"({"install_disk":"/x"})")["code"],
              0);
    ASSERT_TRUE(WaitIdle());
    ASSERT_EQ(repo::Get().Status(), m::InstantGamesRuntime_Status_READY);
  }

  db_fixture::TempDir home_{"lumora-igr-home"};
  buildinfo::testing::ScopedBuildInfo devel_{Devel("devel")};
  std::optional<std::string> saved_home_;
  std::unique_ptr<content_server::ContentServer> content_;
  std::unique_ptr<server_stand_in::ServerStandIn> release_;
  std::unique_ptr<server_api::testing::ScopedTrustedRoots> roots_;
  stores::mapping_refresh::testing::RouteServer routes_;
  gate::Gate gate_;
  std::string archive_, md5_;
  std::uint64_t size_ = 0;
  std::atomic<int> stops_{0};
  Error stop_error_;
};

TEST_F(RuntimeInstallTest, InstallAnswersAtOnceAndEndsReadyWithTheRuntimeThatRuns) {
  gate_.Close();
  json j = Call("POST", "/instant-games-runtime/install", R"({"install_disk":"/Volumes/x"})");
  EXPECT_EQ(j["code"], 0) << j.dump();
  ASSERT_TRUE(gate_.WaitArrived(1));  // the download is held at the content server
  json rt = GetRuntime();
  EXPECT_EQ(StatusText(rt), "composing") << rt.dump();
  gate_.Open();
  ASSERT_TRUE(WaitIdle());
  rt = GetRuntime();
  EXPECT_EQ(StatusText(rt), "ready") << rt.dump();
  EXPECT_EQ(rt["version"]["code"], 5) << rt.dump();
  repo::Runtime& rec = repo::Get();
  EXPECT_EQ(rec.Composer()->Status(), Status::Composer_Status_COMPLETED);
  EXPECT_FALSE(rec.NewVersion());
  EXPECT_EQ(rec.RuntimeDir(), core::platformpath::Current().SupportDir + "/minigame");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(rec.DownloadDir())) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"5.dat"});
  EXPECT_EQ(stops_.load(), 1);
  // The executable kept its mode and runs (the stand-in, told not to connect).
  const std::string run = home_.Path() + "/run";
  fs::create_directories(run);
  std::ofstream(run + "/stand_in.script") << "connect=0\n";
  EXPECT_EQ(std::system(("cd '" + run + "' && '" + rec.ExePath() + "' --probe").c_str()), 0);

  // Once more: nothing asked, nothing fetched.
  const std::size_t asked = release_->RequestCount();
  const std::size_t fetched = content_->Count("GET", "/runtime.zip");
  EXPECT_EQ(Call("POST", "/instant-games-runtime/install")["code"], 0);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(release_->RequestCount(), asked);
  EXPECT_EQ(content_->Count("GET", "/runtime.zip"), fetched);
  EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_READY);
  EXPECT_EQ(rec.Composer()->Status(), Status::Composer_Status_COMPLETED);
  EXPECT_EQ(rec.Composer()->Action(), records::model::Action::Composer_Action_UPDATE);
}

TEST_F(RuntimeInstallTest, AnUpToDateAnswerClearsAStaleNewVersionWithoutDownloading) {
  InstallFive();
  repo::Runtime& rec = repo::Get();
  const repo::RuntimeVersion stale = [] {
    repo::RuntimeVersion v;
    v.set_name("1.0.4");
    v.set_code(4);
    return v;
  }();
  rec.SetNewVersion(&stale);
  const std::size_t fetched = content_->Count("GET", "/runtime.zip");
  (void)InstallRuntime(nullptr, false);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_READY);
  EXPECT_FALSE(rec.NewVersion());
  ASSERT_TRUE(rec.Version());
  EXPECT_EQ(rec.Version()->code(), 5u);
  EXPECT_EQ(content_->Count("GET", "/runtime.zip"), fetched);
}

TEST_F(RuntimeInstallTest, FailuresBeforeTheDownloadOrAtTheCheck) {
  struct Case {
    const char* name;
    std::string md5;
    std::string url;
    const char* prerelease;
    std::uint64_t code;
    std::string reason;
    bool archive_left;
  };
  const Case cases[] = {
      {"wrong digest", std::string(32, 'a'), "", "devel", 2007,
       "checksum mismatch, please retry again", false},
      {"no digest", "", "", "devel", 1, "runtime version has no hash_md5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    buildinfo::testing::ScopedBuildInfo build(Devel(c.prerelease));
    const std::size_t fetched = content_->Count("GET", "/runtime.zip");
    Serve(5, c.md5 == "x" ? md5_ : c.md5,
          c.url.empty() ? content_->BaseURL() + "/runtime.zip" : c.url);
    (void)InstallRuntime(nullptr, false);
    ASSERT_TRUE(WaitIdle());
    repo::Runtime& rec = repo::Get();
    EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_COMPOSING);
    EXPECT_EQ(rec.Composer()->Status(), Status::Composer_Status_FAILED);
    ASSERT_TRUE(rec.Composer()->Error());
    EXPECT_EQ(rec.Composer()->Error()->code(), c.code);
    EXPECT_EQ(rec.Composer()->Error()->reason(), c.reason);
    EXPECT_FALSE(fs::exists(rec.DownloadDir() + "/5.dat"));
    if (c.code != 2007) {
      EXPECT_EQ(content_->Count("GET", "/runtime.zip"), fetched);
    }
  }
}

// The archive's address may be plain HTTP in any build: the digest of the
// version answer checks what it brings.
TEST_F(RuntimeInstallTest, APlainHTTPAddressInstallsInAReleaseBuild) {
  buildinfo::testing::ScopedBuildInfo build(Devel("rel"));
  const std::string url = content_->BaseURL() + "/runtime.zip";
  ASSERT_EQ(url.rfind("http://", 0), 0u) << url;
  (void)InstallRuntime(nullptr, false);
  ASSERT_TRUE(WaitIdle());
  repo::Runtime& rec = repo::Get();
  EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_READY);
  EXPECT_EQ(rec.Composer()->Status(), Status::Composer_Status_COMPLETED);
  EXPECT_TRUE(fs::exists(rec.ExePath()));
}

TEST_F(RuntimeInstallTest, AFailedStopLeavesTheOldRuntimeInPlaceAndTheRecordFailed) {
  InstallFive();
  repo::Runtime& rec = repo::Get();
  stop_error_ = errors::New("cleanup incomplete: tracked_remaining=0 stream_connected=true");
  ASSERT_NO_FATAL_FAILURE(ExpectTheUpdateToSixFailsTheCleanup(rec));
}

// The trusted command stream is held by this process, which the stop never
// kills: after the grace period the update gives up and the old runtime stays.
// The stop is a manager's real StopAllAndWait over the process's stream, its
// polls on a clock that moves to each wake-up at once.
TEST_F(RuntimeInstallTest, AStreamThatNeverStopsFailsTheUpdateAndKeepsTheOldRuntime) {
  core::clock::ManualClock clock(/*advance_on_sleep=*/true);
  miniapp_gamemgr::ManagerOps ops = miniapp_gamemgr::DefaultManagerOps();
  ops.clock = &clock;
  miniapp_gamemgr::Manager manager(records::game_repo::DefaultStore(), ui_api::ws::DefaultHub(),
                                   minigame_stream::Default(), miniapp_gamemgr::DefaultLaunchOps(),
                                   ops);
  RuntimeTaskDeps deps = ReleaseDeps();
  deps.stop_all = [&manager](const Context&, std::chrono::nanoseconds timeout) {
    return manager.StopAllAndWait(timeout);
  };
  SetRuntimeTaskDepsForTesting(deps);
  InstallFive();
  repo::Runtime& rec = repo::Get();
  const core::clock::TimePoint start = clock.Now();

  std::unique_ptr<grpc::Server> server = minigame::minigame_grpc::New();
  ASSERT_NE(server, nullptr);
  core::ipc::SetSocketDir(home_.Path() + "/ipc");  // not the name other test programs serve
  auto serve = minigame_serve::SocketServer::Start(server.get(), core::ipc::kLumMiniGame_gRPC);
  ASSERT_TRUE(serve) << serve.error().message();
  auto channel =
      grpc::CreateChannel("unix:" + (*serve)->path(), grpc::InsecureChannelCredentials());
  auto stub = ::minigame::MiniGame::NewStub(channel);
  grpc::ClientContext sctx;
  ::minigame::WatchCommandsRequest req;
  req.set_auth_token(*minigame::minigame_stream::AuthToken());
  auto reader = stub->WatchCommands(&sctx, req);
  reader->WaitForInitialMetadata();
  ASSERT_TRUE(minigame::minigame_stream::Default().IsConnected());

  ASSERT_NO_FATAL_FAILURE(ExpectTheUpdateToSixFailsTheCleanup(rec));
  EXPECT_GE(clock.Now() - start, miniapp_gamemgr::kStopGrace);
  SetRuntimeTaskDepsForTesting(ReleaseDeps());
  sctx.TryCancel();
  (void)reader->Finish();
  serve->reset();
  // The calls' ends come before the server's (lumsdk/lumsdk_grpc/reactors.h).
  server->Shutdown(std::chrono::system_clock::now() + 5s);
  core::tasks::TakeOver(lumsdk::lumsdk_grpc::CallsEnded());
}

TEST_F(RuntimeInstallTest, ASuccessRecordsTheVersionItDownloadedNotOneNotedMeanwhile) {
  gate_.Close();
  (void)InstallRuntime(nullptr, false);
  ASSERT_TRUE(gate_.WaitArrived(1));
  Serve(6, md5_, content_->BaseURL() + "/runtime.zip");
  ASSERT_TRUE(RuntimeFetchNewVersion().value_or(false));
  gate_.Open();
  ASSERT_TRUE(WaitIdle());
  repo::Runtime& rec = repo::Get();
  EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_READY);
  ASSERT_TRUE(rec.Version());
  EXPECT_EQ(rec.Version()->code(), 5u);
  ASSERT_TRUE(rec.NewVersion());
  EXPECT_EQ(rec.NewVersion()->code(), 6u);
}

TEST_F(RuntimeInstallTest, StartUpRepairsTheRecordAgainstTheDisk) {
  InstallFive();
  // Cut off in an update's download: the old runtime is still whole.
  repo::Runtime& rec = repo::Get();
  rec.SetStatus(m::InstantGamesRuntime_Status_COMPOSING);
  rec.Composer()->SetStatus(Status::Composer_Status_DOING);
  ASSERT_FALSE(repo::Save(rec));
  repo::internal::ResetForTesting();
  ResetRuntimeStatus();
  EXPECT_EQ(repo::Get().Status(), m::InstantGamesRuntime_Status_COMPOSING);
  EXPECT_EQ(repo::Get().Composer()->Status(), Status::Composer_Status_PAUSED);
  ASSERT_TRUE(repo::Get().Version());

  // Only a runtime directory that cannot be read drops the version: one
  // whose executable is gone keeps it, READY stays READY, and an
  // installation of an up-to-date record asks nothing and ends READY.
  repo::Get().SetStatus(m::InstantGamesRuntime_Status_READY);
  repo::Get().Composer()->SetStatus(Status::Composer_Status_COMPLETED);
  ASSERT_FALSE(repo::Save(repo::Get()));
  ASSERT_TRUE(fs::remove(repo::Get().ExePath()));
  repo::internal::ResetForTesting();
  ResetRuntimeStatus();
  EXPECT_EQ(repo::Get().Status(), m::InstantGamesRuntime_Status_READY);
  ASSERT_TRUE(repo::Get().Version());
  EXPECT_EQ(repo::Get().Version()->code(), 5u);
  const std::size_t asked = release_->RequestCount();
  (void)InstallRuntime(nullptr, false);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(release_->RequestCount(), asked);
  EXPECT_EQ(repo::Get().Status(), m::InstantGamesRuntime_Status_READY);
  EXPECT_EQ(repo::Get().Composer()->Status(), Status::Composer_Status_COMPLETED);
  ASSERT_TRUE(repo::Get().Version());

  // The runtime directory deleted by hand, then a restart.
  fs::remove_all(repo::Get().RuntimeDir());
  repo::internal::ResetForTesting();
  ResetRuntimeStatus();
  EXPECT_EQ(repo::Get().Status(), m::InstantGamesRuntime_Status_NOT_INSTALLED);
  EXPECT_FALSE(repo::Get().Version());
  repo::internal::ResetForTesting();
  EXPECT_EQ(StatusText(GetRuntime()), "not_installed");

  // A first install cut off in its download: COMPOSING, the composer PAUSED.
  repo::Get().SetStatus(m::InstantGamesRuntime_Status_COMPOSING);
  repo::Get().Composer()->SetStatus(Status::Composer_Status_DOING);
  ASSERT_FALSE(repo::Save(repo::Get()));
  repo::internal::ResetForTesting();
  ResetRuntimeStatus();
  EXPECT_EQ(repo::Get().Status(), m::InstantGamesRuntime_Status_COMPOSING);
  EXPECT_EQ(repo::Get().Composer()->Status(), Status::Composer_Status_PAUSED);
}

// The back end of a child process: the database and home of the parent, the
// release platform of setting 201 on the parent's stand-in; it installs the
// runtime and is killed by the parent during the download.
TEST(RuntimeInstallChild, InstallsUntilKilled) {
  if (!subprocess::IsChildCase(kChildVar, "install")) GTEST_SKIP() << "runs as a child";
  buildinfo::testing::ScopedBuildInfo devel(Devel("devel"));
  ASSERT_FALSE(core::boltdb::InitDatabase(core::boltdb::Handle(), std::getenv("LUMORA_IGR_DB")));
  server_api::testing::ScopedTrustedRoots roots(subprocess::ReadFile(std::getenv("LUMORA_IGR_CA")));
  settings::Init();
  settings::Default().WaitRestored();
  ASSERT_FALSE(settings::Update(
      {{settings::Key::RELEASE_PLATFORM_HOST, std::getenv("LUMORA_IGR_RELEASE")}}));
  RuntimeTaskDeps deps;
  deps.background = false;
  SetRuntimeTaskDepsForTesting(deps);
  (void)InstallRuntime(nullptr, false);
  std::printf("install started\n");
  std::fflush(stdout);
  RuntimeCompose().Done().WaitFor(300s);  // the parent kills this process first
  ADD_FAILURE() << "the install ended before the kill";
}

// A first install whose process is killed in its download: the next start
// finds it COMPOSING with the composer PAUSED, and the install then completes.
TEST_F(RuntimeInstallTest, AFirstInstallKilledInItsDownloadIsPausedAfterTheRestart) {
  gate_.Close();
  const std::string ca = home_.Path() + "/ca.pem";
  subprocess::WriteFile(ca, release_->CACertPEM());
  ASSERT_FALSE(core::boltdb::Close());  // the child holds the database
  subprocess::Child child = subprocess::Child::SelfTest(
      "RuntimeInstallChild.InstallsUntilKilled",
      {std::string(kChildVar) + "=install", "HOME=" + home_.Path(), "LUMORA_IGR_DB=" + DbPath(),
       "LUMORA_IGR_CA=" + ca, "LUMORA_IGR_RELEASE=" + release_->BaseURL()},
      home_.Path());
  ASSERT_TRUE(child.Started());
  ASSERT_TRUE(gate_.WaitArrived(1)) << child.Out() << child.Err();  // held in its download
  child.Signal(SIGKILL);
  EXPECT_FALSE(child.Wait(60s));
  EXPECT_EQ(child.TermSignal(), SIGKILL) << child.Out() << child.Err();
  gate_.Open();

  Open();
  repo::internal::ResetForTesting();
  ResetRuntimeStatus();
  repo::Runtime& rec = repo::Get();
  EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_COMPOSING);
  EXPECT_EQ(rec.Composer()->Status(), Status::Composer_Status_PAUSED);
  EXPECT_FALSE(rec.Version());
  EXPECT_EQ(StatusText(GetRuntime()), "composing");

  // Installing again from there ends READY with version 5.
  EXPECT_EQ(Call("POST", "/instant-games-runtime/install")["code"], 0);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_READY);
  ASSERT_TRUE(rec.Version());
  EXPECT_EQ(rec.Version()->code(), 5u);
  EXPECT_TRUE(fs::exists(rec.ExePath()));
}

TEST_F(RuntimeInstallTest, EnsureInstalledReinstallsARuntimeWithoutDebugSupport) {
  auto [ctx, cancel] = context::WithTimeout(Context(), 120s);
  // Nothing installed, the newest lacks the marker: installed, then refused.
  Error err = EnsureInstalled(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "小游戏运行时不支持 Vantor 自测，请等待兼容版本发布后重试");
  ASSERT_TRUE(WaitIdle());
  repo::Runtime& rec = repo::Get();
  EXPECT_EQ(rec.Composer()->Action(), records::model::Action::Composer_Action_VERIFY);
  EXPECT_EQ(rec.Status(), m::InstantGamesRuntime_Status_READY);
  // With the marker in place: at once, no request.
  const fs::path marker =
      fs::path(rec.RuntimeDir()) / kBundle / "Contents/Resources/vantor-debug-protocol";
  fs::create_directories(marker.parent_path());
  std::ofstream(marker) << "1\n";
  const std::size_t asked = release_->RequestCount();
  EXPECT_FALSE(EnsureInstalled(ctx));
  EXPECT_EQ(release_->RequestCount(), asked);
  // A failing installation.
  fs::remove(marker);
  Serve(5, std::string(32, 'b'), content_->BaseURL() + "/runtime.zip");
  err = EnsureInstalled(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "小游戏运行时下载失败，请重试");
  cancel();
}

TEST(RuntimeSupport, TheMarkerMustSayOne) {
  db_fixture::TempDir t("lumora-igr-marker");
  const std::string res = t.Path() + "/" + kBundle + "/Contents/Resources";
  fs::create_directories(res);
  EXPECT_FALSE(SupportsVantorDebug(t.Path()));
  for (const auto& [text, want] : std::vector<std::pair<std::string, bool>>{
           {"1\n", true}, {" 1 ", true}, {"true", false}, {"", false}, {"10", false}}) {
    std::ofstream(res + "/vantor-debug-protocol", std::ios::trunc) << text;
    EXPECT_EQ(SupportsVantorDebug(t.Path()), want) << text;
  }
  // A folder in the marker's place cannot be read: no.
  fs::remove(res + "/vantor-debug-protocol");
  fs::create_directories(res + "/vantor-debug-protocol/inside");
  EXPECT_FALSE(SupportsVantorDebug(t.Path()));
}

}  // namespace
}  // namespace lumora::minigame::instant_games_runtime_svc
