// The emulator runtime's install task through the user interface's routes,
// in this process: the release platform on the HTTPS stand-in, the archive on
// the content server, the database on a fresh file, the facade on the fake
// backend.
#include "android/android_gamemgr/engine_task.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "android/android_gamemgr/emulator_service.h"
#include "android/android_gamemgr/registry.h"
#include "android/emulator/engine.h"
#include "android/emulator/testing/fake_backend.h"
#include "apis/lumpc/emulator/emulator.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/digest/digest.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/tasks.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/client.h"
#include "stores/mapping_refresh/testing/route_server.h"
#include "testing/content_server/content_server.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/gate/gate.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "track/track/track.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace repo = records::emulator_engine_repo;
namespace rp = server_api::release_platform;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint64_t kCode = 3051;

// Every test gets its own home directory, database, servers and facade. The compose state and the
// engine record belong to the process, so SetUp and TearDown reset or drain them around each test.
class EngineTaskTest : public db_fixture::ProcessDbTest {
 protected:
  EngineTaskTest() : ProcessDbTest("lumora-emu-task", repo::kBucket, db_fixture::Bucket::kCreate) {}

  // The order matters: the archive must exist before its digest and size are served, the content
  // server must run before its URL is put in the version answer, and the facade needs the record
  // that was just reset. The routes start last, once everything they reach is in place.
  void SetUp() override {
    // Copied into a string at once, because the pointer from getenv may not survive the setenv
    // that follows.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", (home_.Path()).c_str(), 1);
    ProcessDbTest::SetUp();
    repo::internal::ResetForTesting();

    fs::create_directories(home_.Path() + "/served");
    // 1 MiB of random bytes, so the zstd archive stays at about 1 MiB as well.
    MakeArchive(1 << 20);
    content_ = content_server::ContentServer::Start(home_.Path() + "/served");
    ASSERT_NE(content_, nullptr);
    release_ = server_stand_in::ServerStandIn::Start();
    ASSERT_NE(release_, nullptr);
    roots_ = std::make_unique<server_api::testing::ScopedTrustedRoots>(release_->CACertPEM());
    // The default answer carries the archive's true digest and so passes the MD5 check; tests of a
    // failing check replace it.
    ServeVersion(core::digest::Md5Hex(Read(archive_)));

    backend_ = std::make_shared<android::emulator::testing::FakeEngine>();
    android::emulator::EngineOptions o;
    o.make_backend = [b = backend_] { return b; };
    // Passing the gate before Init lets a test close it and hold the task at a known point, after
    // unpacking and before the runtime is usable.
    o.init_backend = [this](lumora::emulator::Engine& e) {
      gate_.Pass();
      return e.Init("");
    };
    // The facade gets the same record the task writes, so both sides see one status and version.
    o.record = &repo::Get();
    o.idle_cleanup = false;
    facade_ = android::emulator::EmulatorEngine::Make(std::move(o));

    EngineTaskDeps deps;
    deps.facade = facade_.get();
    deps.background = false;
    // This directory does not exist unless a test creates it. Its absence makes a recorded version
    // count as gone.
    deps.runtime_root = home_.Path() + "/no-runtime";
    // The real release-platform client runs here with fixed identity values; only its host is
    // redirected. The lambda captures the fixture, so it must be taken out again before the
    // fixture dies.
    deps.check_version = [this](const Context& ctx) {
      rp::Deps d;
      d.host = [this] { return release_->BaseURL(); };
      d.client_app_id = [] { return std::string("lumpc-main-cn"); };
      d.xua = [] { return std::string(); };
      d.channel = [] { return std::string(); };
      d.version_code = [] { return std::string("1"); };
      return rp::CheckVersion(ctx, "lumpc-android-emulator", d);
    };
    SetEngineTaskDepsForTesting(deps);

    routes_.Start(home_.Path());
    ASSERT_FALSE(InstallEmulatorService());
  }

  // The gate opens first, since a task held at it could not end and the pause waits for that end.
  // The wait on Done also covers an uninstall, for which the pause returns at once. The task
  // dependencies are cleared before the facade goes because they hold a raw pointer to it.
  void TearDown() override {
    gate_.Open();
    PauseInstallEngine();
    EngineCompose().Done().WaitFor(60s);
    routes_.Stop(
        apis::lumpc::emulator::GetEngineRequest::descriptor()->file()->service(0)->full_name());
    SetEngineTaskDepsForTesting({});
    facade_.reset();
    ProcessDbTest::TearDown();
    repo::internal::ResetForTesting();
    if (saved_home_) {
      ::setenv("HOME", saved_home_->c_str(), 1);
    }
  }

  // Binary mode keeps the bytes exact for the digest. A file that cannot be opened gives an empty
  // string.
  static std::string Read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The runtime archive: a tar.zst of one file of incompressible bytes.
  void MakeArchive(std::size_t bytes) {
    // A second call overwrites the same source file and archive with the new size. It also changes
    // size_, so ServeVersion must be called again afterwards.
    const std::string src = home_.Path() + "/src";
    fs::create_directories(src + "/Lumora Emulator.app/Contents/MacOS");
    // The single quotes are needed for the space in the bundle's directory name.
    ASSERT_EQ(std::system(("head -c " + std::to_string(bytes) + " /dev/urandom > '" + src +
                           "/Lumora Emulator.app/Contents/MacOS/orvex'")
                              .c_str()),
              0);
    archive_ = home_.Path() + "/served/runtime.bin";
    ASSERT_EQ(std::system(("tar --zstd -C '" + src + "' -cf '" + archive_ + "' .").c_str()), 0);
    size_ = fs::file_size(archive_);
  }

  // Reads content_ and size_ when called, so both must be current. The digest is a parameter so
  // that a test can serve a wrong or an empty one.
  void ServeVersion(const std::string& md5) {
    json data = {{"version_name", "3.0.51"},
                 {"code", kCode},
                 {"update_url", content_->BaseURL() + "/runtime.bin"},
                 {"hash_md5", md5},
                 {"file_size", size_}};
    release_->Reply("GET", "/api/sdk/version/v1/lumpc-android-emulator/1",
                    server_stand_in::Answer(200, server_stand_in::Envelope(data.dump())));
  }

  // A GET goes out without a body, whatever the caller passed; other methods send an empty JSON
  // object by default.
  json Call(const std::string& method, const std::string& target, const std::string& body = "{}") {
    return routes_.Call(method, target, method == "GET" ? "" : body);
  }

  // False on a timeout, and also when the end was signalled but the running flag is still set; a
  // new task could not start then.
  bool WaitIdle() { return EngineCompose().Done().WaitFor(120s) && !EngineCompose().Running(); }

  std::string ArchivePath() const {
    return core::platformpath::Current().EmulatorArchiveDir + "/" + std::to_string(kCode) + ".dat";
  }

  // Declared first and so destroyed last: the servers and the facade below are gone before the
  // directory they use is removed.
  db_fixture::TempDir home_{"lumora-emu-home"};
  std::optional<std::string> saved_home_;
  std::unique_ptr<content_server::ContentServer> content_;
  std::unique_ptr<server_stand_in::ServerStandIn> release_;
  std::unique_ptr<server_api::testing::ScopedTrustedRoots> roots_;
  std::shared_ptr<android::emulator::testing::FakeEngine> backend_;
  std::shared_ptr<android::emulator::EmulatorEngine> facade_;
  stores::mapping_refresh::testing::RouteServer routes_;
  gate::Gate gate_{60s};  // the facade's initialisation waits at it while closed
  std::string archive_;
  std::uint64_t size_ = 0;
};

TEST_F(EngineTaskTest, AFreshDatabaseHasNoEngine) {
  json j = Call("GET", "/emulator/get-engine");
  EXPECT_EQ(j["code"], 0) << j.dump();
  const json& engine = j["data"]["engine"];
  // A default enum value may be left out of the JSON or written as a number or a name, so each
  // form is accepted.
  EXPECT_TRUE(!engine.contains("status") || engine["status"] == 0 ||
              engine["status"] == "not_installed" || engine["status"] == "NOT_INSTALLED")
      << engine.dump();
  EXPECT_TRUE(!engine.contains("version") || engine["version"].is_null()) << engine.dump();
  EXPECT_TRUE(!engine.contains("new_version") || engine["new_version"].is_null()) << engine.dump();
  j = Call("POST", "/emulator/open-folder");
  // The failure is reported in the body's code and message, while a success has code 0.
  EXPECT_EQ(j["code"], 200) << j.dump();
  EXPECT_EQ(j["error_message"], "emulator engine is not ready");
  // Pausing with no task running is a success, not an error.
  j = Call("POST", "/emulator/pause-install-engine");
  EXPECT_EQ(j["code"], 0);
}

TEST_F(EngineTaskTest, InstallTwiceRunsOneTaskToReady) {
  // Closed before the first request, so the task is certain to be still running when the second
  // one arrives.
  gate_.Close();
  // The state's progress, sampled while the task runs: it never goes back.
  std::vector<std::uint64_t> samples;
  std::atomic<bool> sampling{true};
  // Only this thread touches the vector until it is joined, so the samples need no lock.
  std::thread sampler([&] {
    while (sampling) {
      samples.push_back(EngineCompose().Processed());
      std::this_thread::sleep_for(1ms);
    }
  });
  EXPECT_EQ(Call("POST", "/emulator/install-engine", R"({"install_disk":"/"})")["code"], 0);
  // The different disk shows that a joining call changes nothing: the record still holds "/" at
  // the end.
  EXPECT_EQ(Call("POST", "/emulator/install-engine", R"({"install_disk":"/x"})")["code"], 0);
  // Held at the facade's initialisation: downloaded, verified and unpacked.
  ASSERT_TRUE(gate_.WaitArrived(1));
  const std::uint64_t held = EngineCompose().Processed();
  // With weights 1 : 1 : 2, download and verification give half of the size and unpacking the
  // first half of the installation share: 1/4 + 1/4 + 1/4 = 3/4. For 1,000,001 bytes that is
  // 750,000; the 1 subtracted leaves room for integer rounding.
  EXPECT_GE(held, size_ * 3 / 4 - 1);
  EXPECT_LT(held, size_);
  // The total is the plain archive size, not the sum of the weighted steps, so a finished task
  // shows processed equal to total.
  EXPECT_EQ(EngineCompose().Total(), size_);
  gate_.Open();
  ASSERT_TRUE(WaitIdle());
  sampling = false;
  sampler.join();
  EXPECT_TRUE(std::is_sorted(samples.begin(), samples.end()));
  EXPECT_EQ(EngineCompose().Processed(), size_);
  EXPECT_FALSE(EngineCompose().Err());
  repo::Engine& rec = repo::Get();
  EXPECT_EQ(rec.Status(), repo::EngineStatus::EmulatorEngine_Status_READY);
  EXPECT_EQ(rec.Composer()->Status(), records::model::Status::Composer_Status_COMPLETED);
  ASSERT_TRUE(rec.Version());
  EXPECT_EQ(rec.Version()->code(), kCode);
  EXPECT_FALSE(rec.NewVersion());
  EXPECT_EQ(rec.InstallDisk(), "/");
  // The archive is kept after a successful install, while the whole staging directory is removed.
  EXPECT_TRUE(fs::exists(ArchivePath()));
  EXPECT_FALSE(fs::exists(core::platformpath::Current().EmulatorStagingDir));
  // One version request and one backend update prove that the two calls shared a single task.
  EXPECT_EQ(release_->RequestsTo("/api/sdk/version/v1/lumpc-android-emulator/1").size(), 1u);
  EXPECT_EQ(backend_->log.Count("Update *"), 1u);
  json j = Call("GET", "/emulator/get-engine");
  EXPECT_EQ(j["data"]["engine"]["version"]["code"], kCode) << j.dump();
}

TEST_F(EngineTaskTest, AWrongDigestFailsWith2007AndDropsTheArchive) {
  // A well-formed digest that does not match, so the task gets past the missing-digest check and
  // fails only after the download.
  ServeVersion(std::string(32, 'a'));
  (void)InstallEngine(nullptr, false, "/");
  ASSERT_TRUE(WaitIdle());
  repo::Engine& rec = repo::Get();
  // A failed task leaves the engine COMPOSING; the failure is told by the composer's status and
  // error alone.
  EXPECT_EQ(rec.Status(), repo::EngineStatus::EmulatorEngine_Status_COMPOSING);
  EXPECT_EQ(rec.Composer()->Status(), records::model::Status::Composer_Status_FAILED);
  ASSERT_TRUE(rec.Composer()->Error());
  EXPECT_EQ(rec.Composer()->Error()->code(), 2007u);
  // Were the bad file kept, a later attempt could resume from bytes that can never match the
  // digest.
  EXPECT_FALSE(fs::exists(ArchivePath()));
}

TEST_F(EngineTaskTest, AnAnswerWithoutADigestFailsBeforeDownloading) {
  ServeVersion("");
  (void)InstallEngine(nullptr, false, "/");
  ASSERT_TRUE(WaitIdle());
  repo::Engine& rec = repo::Get();
  EXPECT_EQ(rec.Composer()->Status(), records::model::Status::Composer_Status_FAILED);
  ASSERT_TRUE(rec.Composer()->Error());
  // Code 1 with the reason text sets this failure apart from the digest mismatch, which has code
  // 2007.
  EXPECT_EQ(rec.Composer()->Error()->code(), 1u);
  EXPECT_EQ(rec.Composer()->Error()->reason(), "engine package has no md5 checksum");
  EXPECT_EQ(content_->Count("GET", "/runtime.bin"), 0u);
}

TEST_F(EngineTaskTest, APausedDownloadResumesByRange) {
  // The server is stopped while its file is replaced. Its new address and the new digest and size
  // are then served together, as the old answer no longer fits.
  content_.reset();
  MakeArchive(5 << 20);
  content_ = content_server::ContentServer::Start(home_.Path() + "/served");
  ASSERT_NE(content_, nullptr);
  ServeVersion(core::digest::Md5Hex(Read(archive_)));
  // Pieces beyond the first wait until the test lets them go.
  gate::Gate pieces{60s};
  pieces.Close();
  // rfind with position 0 tests for a prefix. A range starting at byte 0 is served at once; one
  // such as "bytes=2097152-" waits at the gate.
  content_->BeforeServe([&](const server_stand_in::RecordedRequest& r) {
    const std::string range = r.Header("Range");
    if (range.rfind("bytes=", 0) == 0 && range.rfind("bytes=0-", 0) != 0) pieces.Pass();
  });
  (void)InstallEngine(nullptr, false, "/");
  ASSERT_TRUE(pieces.WaitArrived(1));
  auto stats = repo::Get().Composer()->Stats();
  // A later piece may be requested before the first is fully written, so its arrival is not
  // enough. The loop polls for 2 MiB (2097152 bytes) in up to 60000 steps of 1 ms.
  for (int i = 0; i < 60000 && stats->Download()->Processed() < (2u << 20); ++i) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(stats->Download()->Processed(), 2u << 20);
  // The pause blocks until the task ends, so it runs on its own thread. Done must fire while the
  // pieces are still held, which shows that cancelling does not wait for the server to answer.
  std::thread pause([] { PauseInstallEngine(); });
  ASSERT_TRUE(EngineCompose().Done().WaitFor(60s));
  pieces.Open();
  pause.join();
  repo::Engine& rec = repo::Get();
  // A pause looks like a failure at the engine level, COMPOSING in both cases; the composer's
  // PAUSED without an error tells them apart.
  EXPECT_EQ(rec.Status(), repo::EngineStatus::EmulatorEngine_Status_COMPOSING);
  EXPECT_EQ(rec.Composer()->Status(), records::model::Status::Composer_Status_PAUSED);
  EXPECT_FALSE(rec.Composer()->Error());
  // Removes the hook, which refers to the local gate, so the resumed download is not held.
  content_->BeforeServe(nullptr);
  // Marks where the second run's requests begin, since the first run did fetch from byte 0.
  const std::size_t before = content_->Requests().size();
  (void)InstallEngine(nullptr, false, "/");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(rec.Status(), repo::EngineStatus::EmulatorEngine_Status_READY);
  const auto requests = content_->Requests();
  bool resumed = false, refetched_start = false;
  for (std::size_t i = before; i < requests.size(); ++i) {
    const std::string range = requests[i].Header("Range");
    // The resumed run must ask from 2 << 20 = 2097152, the end of what the first run stored, and
    // never from 0 again.
    if (range.rfind("bytes=2097152-", 0) == 0) resumed = true;
    if (range.rfind("bytes=0-", 0) == 0) refetched_start = true;
  }
  EXPECT_TRUE(resumed);
  EXPECT_FALSE(refetched_start);
}

TEST_F(EngineTaskTest, UninstallRefusedDuringAnInstallThenResetsEverything) {
  track::internal::ClearRecentEventsForTesting();  // only this test's events count
  records::game_repo::GameRecord g;
  // An installed game on emulator index 2, so that the uninstall has a state and an index to
  // reset.
  g.set_app_id(501);
  g.mutable_android_game()->set_status(apis::lumpc::m::Game_Status_READY_TO_PLAY);
  g.mutable_android_game()->set_emulator_index(2);
  g.mutable_android_game()->set_package_name("com.g");
  ASSERT_FALSE(records::game_repo::DefaultStore().Save({records::game_repo::NewGameFromProto(g)}));

  gate_.Close();
  (void)InstallEngine(nullptr, false, "/d");
  ASSERT_TRUE(gate_.WaitArrived(1));
  json j = Call("POST", "/emulator/uninstall-engine");
  EXPECT_EQ(j["error_message"], "engine is composing") << j.dump();
  // The same while a game's compose has started that install.
  Games().Begin(501);
  j = Call("POST", "/emulator/uninstall-engine");
  // With both reasons present the running engine task is reported, not the registered game
  // operation.
  EXPECT_EQ(j["error_message"], "engine is composing") << j.dump();
  Games().End(501);
  // The refused uninstalls must not clear the flag, which belongs to the install still held at the
  // gate.
  EXPECT_TRUE(EngineCompose().Running());
  gate_.Open();
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(repo::Get().Status(), repo::EngineStatus::EmulatorEngine_Status_READY);

  // An Android game operation refuses the uninstall, which leaves the
  // composing flag free.
  Games().Begin(501);
  j = Call("POST", "/emulator/uninstall-engine");
  EXPECT_EQ(j["error_message"], "android game operation is running, engine uninstall refused");
  EXPECT_FALSE(EngineCompose().Running());
  Games().End(501);

  j = Call("POST", "/emulator/uninstall-engine");
  EXPECT_EQ(j["code"], 0) << j.dump();
  repo::Engine& rec = repo::Get();
  EXPECT_EQ(rec.Status(), repo::EngineStatus::EmulatorEngine_Status_NOT_INSTALLED);
  // The disk goes back to "/" from the "/d" given to the install.
  EXPECT_EQ(rec.InstallDisk(), "/");
  EXPECT_FALSE(rec.Version());
  EXPECT_EQ(backend_->log.Count("Uninstall"), 1u);
  EXPECT_FALSE(fs::exists(core::platformpath::Current().EmulatorArchiveDir));
  auto game = records::game_repo::DefaultStore().Get(501);
  if (game) {
    // The uninstall reaches the stored games too: READY_TO_PLAY becomes NOT_INSTALLED and index 2
    // becomes -1.
    EXPECT_EQ((*game)->Android()->Status(), apis::lumpc::m::Game_Status_NOT_INSTALLED);
    EXPECT_EQ((*game)->Android()->EmulatorIndex(), -1);
  }
  int uninstalls = 0;
  for (const track::APMEvent& e : track::RecentAPMEvents()) {
    // The name is compared first because at() throws when an event of another kind lacks the
    // field.
    if (e.name == "emulatorAction" &&
        std::get<std::string>(e.fields.at("emulator_action_name")) == "EngineUninstall" &&
        std::get<bool>(e.fields.at("success"))) {
      EXPECT_EQ(std::get<std::string>(e.fields.at("engine_name")), "ruri");
      ++uninstalls;
    }
  }
  EXPECT_EQ(uninstalls, 1);
}

TEST_F(EngineTaskTest, AnUpToDateRuntimeSkipsTheCheckAndAVerifyReinstallsIt) {
  fs::create_directories(home_.Path() + "/no-runtime");  // the runtime root is there
  repo::Engine& rec = repo::Get();
  repo::EngineVersion v;
  v.set_name("3.0.51");
  v.set_code(kCode);
  rec.SetVersion(&v);
  (void)InstallEngine(nullptr, false, "/");
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(rec.Status(), repo::EngineStatus::EmulatorEngine_Status_READY);
  EXPECT_EQ(rec.Composer()->Status(), records::model::Status::Composer_Status_COMPLETED);
  // A recorded version with its runtime root present and no newer version noted completes without
  // asking the platform or downloading.
  EXPECT_EQ(release_->RequestCount(), 0u);
  EXPECT_EQ(content_->Count("GET", "/runtime.bin"), 0u);

  EXPECT_EQ(Call("POST", "/emulator/verify-engine")["code"], 0);
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(rec.Status(), repo::EngineStatus::EmulatorEngine_Status_READY);
  EXPECT_EQ(rec.Composer()->Action(), records::model::Action::Composer_Action_VERIFY);
  // A verify asks the platform even though the recorded code is the same, then hands the unpacked
  // staging/3051 to the backend again.
  EXPECT_EQ(release_->RequestCount(), 1u);
  EXPECT_EQ(backend_->log.Count("CompatHook off *"), 1u);
  EXPECT_EQ(backend_->log.Count("Update " + core::platformpath::Current().EmulatorStagingDir + "/" +
                                std::to_string(kCode)),
            1u);
}

TEST_F(EngineTaskTest, ARecordedVersionWhoseRuntimeIsGoneInstallsAfresh) {
  repo::Engine& rec = repo::Get();
  repo::EngineVersion v;
  v.set_name("1.0");
  // Version 7 is recorded but the runtime root was never created, so the record alone must not
  // count as an installation.
  v.set_code(7);
  rec.SetVersion(&v);
  (void)InstallEngine(nullptr, false, "/");
  ASSERT_TRUE(WaitIdle());
  ASSERT_TRUE(rec.Version());
  EXPECT_EQ(rec.Version()->code(), kCode);
  // Install (not Update): the compatibility hook is told of no installed version.
  EXPECT_EQ(backend_->log.Count("CompatHook on  " + std::to_string(kCode)), 1u);
}

TEST_F(EngineTaskTest, StartUpReconcilesTheRecordWithTheDisk) {
  repo::Engine& rec = repo::Get();
  const repo::EngineVersion v = [] {
    repo::EngineVersion x;
    x.set_name("1");
    x.set_code(7);
    return x;
  }();
  // The record is set as a process that ended in the middle of a task would leave it: COMPOSING,
  // DOING and a version without a runtime on disk.
  rec.SetVersion(&v);
  rec.SetStatus(repo::EngineStatus::EmulatorEngine_Status_COMPOSING);
  rec.Composer()->SetStatus(records::model::Status::Composer_Status_DOING);
  // Background work is switched off in the fixture, so this call only reconciles and returns with
  // no version loop running.
  ResetEngineStatus();
  EXPECT_EQ(rec.Status(), repo::EngineStatus::EmulatorEngine_Status_NOT_INSTALLED);
  // DOING becomes PAUSED because no task survives a restart.
  EXPECT_EQ(rec.Composer()->Status(), records::model::Status::Composer_Status_PAUSED);
  EXPECT_FALSE(rec.Version());
  EXPECT_EQ(rec.InstallDisk(), "/");
  // The periodic check notes a newer runtime without installing it.
  Result<bool> noted = EngineFetchNewVersion();
  ASSERT_TRUE(noted.has_value()) << noted.error().message();
  // No version is recorded any more, so the served 3051 counts as newer.
  EXPECT_TRUE(*noted);
  ASSERT_TRUE(rec.NewVersion());
  EXPECT_EQ(rec.NewVersion()->code(), kCode);
  EXPECT_EQ(content_->Count("GET", "/runtime.bin"), 0u);
}

}  // namespace
}  // namespace lumora::android::android_gamemgr
