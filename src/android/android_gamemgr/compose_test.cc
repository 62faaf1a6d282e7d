// The Android game compose in this process: the APK detail answered by the
// HTTPS stand-in at POST "/apk/v1/detail", the APK, patch and icon files on
// the content server, the game records in a fresh database file, the facade
// on the fake backend, the runtime record READY and up to date.
#include "android/android_gamemgr/compose.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "android/android_gamemgr/registry.h"
#include "android/emulator/engine.h"
#include "android/emulator/testing/fake_backend.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/digest/digest.h"
#include "core/platformpath/platformpath.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "testing/content_server/content_server.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/subprocess/subprocess.h"
#include "ui_api/ws/hub.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace repo = records::emulator_engine_repo;
namespace m = apis::lumpc::m;
namespace ws_pb = ::apis::lumpc::m::ws;
using nlohmann::json;
using namespace std::chrono_literals;

// A new app id per test: the push history outlives a test.
std::uint64_t NextApp() {
  static std::atomic<std::uint64_t> next{9001};
  return next++;
}
constexpr std::uint64_t kApk = 501;

// Holds the content server's answers under a prefix while closed.
struct Hold {
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  int arrived = 0;
  void Pass() {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
  }
  void Close() {
    std::lock_guard lock(mu);
    held = true;
  }
  void Open() {
    std::lock_guard lock(mu);
    held = false;
    cv.notify_all();
  }
  bool WaitArrived(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 120s, [&] { return arrived >= n; });
  }
};

class ComposeTest : public db_fixture::ProcessDbTest {
 protected:
  ComposeTest() : ProcessDbTest("lumora-compose", records::game_repo::kBucket, db_fixture::Bucket::kCreate) {}

  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.Path().c_str(), 1);
    ProcessDbTest::SetUp();
    repo::internal::ResetForTesting();
    ASSERT_TRUE(platform_.ok());

    served_ = home_.Path() + "/served";
    fs::create_directories(served_);
    MakeApk("v1.apk", 1);
    subprocess::WriteFile(served_ + "/icon.png", "\x89PNG icon bytes");
    content_ = content_server::ContentServer::Start(served_);
    ASSERT_NE(content_, nullptr);
    content_->BeforeServe([this](const server_stand_in::RecordedRequest& r) {
      if (r.path.find(".apk") != std::string::npos) hold_.Pass();
    });

    repo::Engine& rec = repo::Get();
    repo::EngineVersion v;
    v.set_name("3.0.51");
    v.set_code(3051);
    rec.SetVersion(&v);
    rec.SetNewVersion(nullptr);
    rec.SetStatus(m::EmulatorEngine_Status_READY);

    backend_ = std::make_shared<android::emulator::testing::FakeEngine>();
    android::emulator::EngineOptions o;
    o.make_backend = [b = backend_] { return b; };
    o.record = &rec;
    o.idle_cleanup = false;
    facade_ = android::emulator::EmulatorEngine::Make(std::move(o));
    store_ = std::make_unique<records::game_repo::Store>(core::boltdb::Handle());
    ComposeDeps deps;
    deps.facade = facade_.get();
    deps.store = store_.get();
    deps.enable_jojo_patch = [this] { return patch_switch_ == "1"; };
    SetComposeDepsForTesting(deps);
    ServeDetail(kApk, "v1.apk", Md5Of("v1.apk"));
  }

  void TearDown() override {
    hold_.Open();
    (void)Pause(Context::Background(), app_);
    SetComposeDepsForTesting({});
    facade_.reset();
    ProcessDbTest::TearDown();
    repo::internal::ResetForTesting();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  // A zip of more than 1 MiB (the hash needs one) with a META-INF entry.
  void MakeApk(const std::string& name, int seed) {
    const std::string cmd =
        "python3 -c 'import random,sys,zipfile\n"
        "r=random.Random(" + std::to_string(seed) + ")\n"
        "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
        "z.writestr(\"META-INF/MANIFEST.MF\", b\"Manifest-Version: 1.0\\n\")\n"
        "z.writestr(\"classes.dex\", r.randbytes(1200000))\n"
        "z.close()' '" + served_ + "/" + name + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string Md5Of(const std::string& name) {
    return core::digest::Md5Hex(subprocess::ReadFile(served_ + "/" + name));
  }

  json DetailJson(std::uint64_t apk_id, const std::string& file, const std::string& md5) {
    return {{"apk_id", apk_id},
            {"apk",
             {{"id", apk_id}, {"size", fs::file_size(served_ + "/" + file)}, {"md5", md5},
              {"version_code", 7}, {"version_name", "1.7"},
              {"download", content_->BaseURL() + "/" + file}}},
            {"emulator_install_param",
             {{"title", "Star Game"}, {"identifier", "com.star.game"},
              {"icon", content_->BaseURL() + "/icon.png"}}}};
  }
  void ServeDetail(std::uint64_t apk_id, const std::string& file, const std::string& md5) {
    ServeDetailJson(DetailJson(apk_id, file, md5));
  }
  void ServeDetailJson(const json& j) {
    platform_.server().Reply("POST", "/apk/v1/detail",
                             server_stand_in::Answer{200, server_stand_in::Envelope(j.dump())});
  }

  records::game_repo::AndroidGamePtr Game() {
    auto got = store_->GetOrNew(app_);
    EXPECT_TRUE(got.has_value());
    return got->first->Android();
  }
  std::string GameDir() const {
    return core::platformpath::Current().EmulatorDir + "/games/" + std::to_string(app_);
  }
  // Waits for the compose to end (registered, then not).
  bool WaitEnded() {
    return subprocess::WaitUntil([this] { return !Games().IsRunning(app_); }, 120s);
  }
  std::vector<std::pair<int, int>> Pushes() {
    std::vector<std::pair<int, int>> out;
    for (const auto& msg : ui_api::ws::RecentMessages()) {
      if (msg->command != ws_pb::GAME_STATUS_UPDATE) continue;
      auto* p = dynamic_cast<const ws_pb::Message_Game_Status_Update*>(msg->data.get());
      if (p && p->app_id() == app_) out.emplace_back(p->prev_status(), p->status());
    }
    return out;
  }
  std::size_t ApkGets() const { return content_->Count("GET", "/v"); }

  Error ComposeInstall(std::uint64_t apk = kApk) {
    return Compose(Context::Background(), app_, apk, "/", kActionInstall, false, false);
  }

  db_fixture::TempDir home_{"lumora-compose-home"};
  std::optional<std::string> saved_home_;
  server_api::test::StandInPlatform platform_;
  std::string served_;
  std::unique_ptr<content_server::ContentServer> content_;
  std::shared_ptr<android::emulator::testing::FakeEngine> backend_;
  std::shared_ptr<android::emulator::EmulatorEngine> facade_;
  std::unique_ptr<records::game_repo::Store> store_;
  const std::uint64_t app_ = NextApp();
  std::string patch_switch_ = "1";
  Hold hold_;
};

TEST_F(ComposeTest, InstallFetchesChecksInstallsAndRecords) {
  hold_.Close();
  ASSERT_FALSE(ComposeInstall());
  ASSERT_TRUE(hold_.WaitArrived(1));
  // A second compose while the first runs: success, nothing started.
  EXPECT_FALSE(ComposeInstall());
  EXPECT_EQ(Game()->Status(), m::Game_Status_COMPOSING);
  hold_.Open();
  ASSERT_TRUE(WaitEnded());

  auto ag = Game();
  EXPECT_EQ(ag->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(ag->Composer()->Status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(ag->Composer()->Action(), m::Composer_Action_INSTALL);
  EXPECT_EQ(ag->PackageName(), "com.star.game");
  EXPECT_EQ(ag->GameName(), "Star Game");
  const std::string apk = GameDir() + "/apk/" + std::to_string(kApk) + ".apk";
  EXPECT_TRUE(fs::exists(apk));
  EXPECT_EQ(subprocess::ReadFile(GameDir() + "/icon.ico"), "\x89PNG icon bytes");
  auto installed = ag->InstalledApk();
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->id(), kApk);
  EXPECT_EQ(installed->md5(), Md5Of("v1.apk"));
  EXPECT_EQ(installed->version_name(), "1.7");
  EXPECT_EQ(installed->version_code(), 7u);
  EXPECT_EQ(installed->apk_hash().size(), 32u);
  EXPECT_EQ(installed->apk_hash().find_first_not_of("0123456789abcdef"), std::string::npos);
  ASSERT_TRUE(ag->HasEmulatorIndex());
  auto inst = backend_->At(static_cast<int>(ag->EmulatorIndex()));
  ASSERT_NE(inst, nullptr);
  EXPECT_EQ(inst->log.Count("InstallApp " + fs::absolute(apk).string()), 1u);
  EXPECT_EQ(ApkGets(), 1u);

  const auto pushes = Pushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0], std::make_pair(int(m::Game_Status_NOT_INSTALLED), int(m::Game_Status_COMPOSING)));
  EXPECT_EQ(pushes[1], std::make_pair(int(m::Game_Status_COMPOSING), int(m::Game_Status_READY_TO_PLAY)));

  // The record reached the database file.
  records::game_repo::Store fresh(core::boltdb::Handle());
  auto stored = fresh.Get(app_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ((*stored)->Android()->InstalledApk()->apk_hash(), installed->apk_hash());
}

// Each refusal leaves the record alone, downloads nothing and ends the
// registration: the next compose starts.
TEST_F(ComposeTest, RefusalsChangeNothingAndTheNextComposeStarts) {
  const std::string md5 = Md5Of("v1.apk");
  json no_apk = DetailJson(kApk, "v1.apk", md5);
  no_apk.erase("apk");
  json no_param = DetailJson(kApk, "v1.apk", md5);
  no_param.erase("emulator_install_param");
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::uint64_t apk;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"apk id 0", [] {}, 0, "apk id is required for INSTALL"},
      {"no apk", [&] { ServeDetailJson(no_apk); }, kApk, "API response error: apk 501 is nil"},
      {"no param", [&] { ServeDetailJson(no_param); }, kApk,
       "API response error: apk 501 emulator install param is nil"},
      {"empty md5", [&] { ServeDetail(kApk, "v1.apk", "  "); }, kApk,
       "API response error: apk 501 md5 is empty"},
      {"server error",
       [&] {
         platform_.server().Reply("POST", "/apk/v1/detail",
                                  server_stand_in::Answer{500, "broken"});
       },
       kApk, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    Error err = ComposeInstall(c.apk);
    ASSERT_TRUE(err);
    if (!c.want.empty()) {
      EXPECT_EQ(err.message(), c.want);
    }
    EXPECT_FALSE(Games().IsRunning(app_));
    auto ag = Game();
    EXPECT_EQ(ag->Status(), m::Game_Status_NOT_INSTALLED);
    EXPECT_EQ(ag->ApkId(), 0u);
    EXPECT_EQ(ag->Md5(), "");
    EXPECT_EQ(ApkGets(), 0u);
    EXPECT_TRUE(Pushes().empty());
  }
  ServeDetail(kApk, "v1.apk", md5);
  ASSERT_FALSE(ComposeInstall());
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Game()->Status(), m::Game_Status_READY_TO_PLAY);
}

TEST_F(ComposeTest, AWrongDigestFailsWith2007AndResumeRunsAgain) {
  ServeDetail(kApk, "v1.apk", std::string(32, '0'));
  ASSERT_FALSE(ComposeInstall());
  ASSERT_TRUE(WaitEnded());
  auto ag = Game();
  EXPECT_EQ(ag->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(ag->Composer()->Status(), m::Composer_Status_FAILED);
  ASSERT_NE(ag->Composer()->Error(), nullptr);
  EXPECT_EQ(ag->Composer()->Error()->code(), 2007u);
  EXPECT_EQ(ag->Composer()->Error()->reason(), "checksum mismatch, please retry again");
  EXPECT_FALSE(fs::exists(GameDir() + "/apk/" + std::to_string(kApk) + ".apk"));
  EXPECT_FALSE(ag->InstalledApk().has_value());

  ServeDetail(kApk, "v1.apk", Md5Of("v1.apk"));
  ASSERT_FALSE(Resume(Context::Background(), app_));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Game()->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(Game()->Composer()->Status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(Resume(Context::Background(), app_).message(), "android game is not composing");
}

TEST_F(ComposeTest, APauseDuringTheDownloadEndsPaused) {
  hold_.Close();
  ASSERT_FALSE(ComposeInstall());
  ASSERT_TRUE(hold_.WaitArrived(1));
  std::atomic<bool> paused{false};
  std::thread pauser([&] {
    (void)Pause(Context::Background(), app_);
    paused = true;
  });
  // The pause ends the download the server is still holding.
  const bool ended = subprocess::WaitUntil([&] { return paused.load(); }, 120s);
  hold_.Open();
  pauser.join();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(Games().IsRunning(app_));
  auto ag = Game();
  EXPECT_EQ(ag->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(ag->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_EQ(ag->Composer()->Error(), nullptr);
  EXPECT_EQ(Resume(Context::Background(), app_), nullptr);
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Game()->Status(), m::Game_Status_READY_TO_PLAY);
}

// A lost instance (code 102) forgets the stored index: the resume makes a
// new instance instead of failing again.
TEST_F(ComposeTest, ALostInstanceIsReplacedOnResume) {
  auto ag = Game();
  ag->SetEmulatorIndex(77);  // no such instance in the backend
  ASSERT_FALSE(ComposeInstall());
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(ag->Composer()->Status(), m::Composer_Status_FAILED);
  ASSERT_NE(ag->Composer()->Error(), nullptr);
  EXPECT_EQ(ag->Composer()->Error()->code(), 102u);
  EXPECT_FALSE(ag->HasEmulatorIndex());
  ASSERT_FALSE(Resume(Context::Background(), app_));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(ag->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(ag->HasEmulatorIndex());
  EXPECT_NE(ag->EmulatorIndex(), 77);
}

}  // namespace
}  // namespace lumora::android::android_gamemgr
