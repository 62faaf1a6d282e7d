// The Android game compose in this process: the APK detail answered by the
// HTTPS stand-in at POST "/apk/v1/detail", the APK, patch and icon files on
// the content server, the game records in a fresh database file, the facade
// on the fake backend, the runtime record READY and up to date. The route
// tests reach it as the user interface does: the game routes on the UI
// socket of this process and a "/ws" client of the push channel.
#include "android/android_gamemgr/compose.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/internal/deps.h"
#include "android/android_gamemgr/neighbours.h"
#include "android/android_gamemgr/registry.h"
#include "android/emulator/engine.h"
#include "android/emulator/player_work.h"
#include "android/emulator/testing/fake_backend.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/digest/digest.h"
#include "core/platformpath/platformpath.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/testing/routes_fixture.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "testing/content_server/content_server.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/gate/gate.h"
#include "testing/server_stand_in/server_stand_in.h"
#include "testing/subprocess/subprocess.h"
#include "ui_api/lumpc_http/lumpc_http.h"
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
using Hold = gate::Gate;

class ComposeTest : public db_fixture::ProcessDbTest {
 protected:
  ComposeTest()
      : ProcessDbTest("lumora-compose", records::game_repo::kBucket, db_fixture::Bucket::kCreate) {}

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
    deps_.facade = facade_.get();
    deps_.store = store_.get();
    deps_.enable_jojo_patch = [this] { return patch_switch_ == "1"; };
    ServeDetail(kApk, "v1.apk", Md5Of("v1.apk"));
  }

  void TearDown() override {
    hold_.Open();
    (void)Pause(Context::Background(), app_);
    facade_.reset();
    ProcessDbTest::TearDown();
    repo::internal::ResetForTesting();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }

  // A zip of more than 1 MiB (the hash needs one) with a META-INF entry.
  void MakeApk(const std::string& name, int seed, const std::string& extra = "") {
    const std::string cmd =
        "python3 -c 'import random,sys,zipfile\n"
        "r=random.Random(" +
        std::to_string(seed) +
        ")\n"
        "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
        "z.writestr(\"META-INF/MANIFEST.MF\", b\"Manifest-Version: 1.0\\n\")\n"
        "z.writestr(\"classes.dex\", r.randbytes(1200000))\n"
        "z.writestr(\"assets/extra\", b\"" +
        extra +
        "\")\n"
        "z.close()' '" +
        served_ + "/" + name + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  std::string Md5Of(const std::string& name) {
    return core::digest::Md5Hex(subprocess::ReadFile(served_ + "/" + name));
  }

  json DetailJson(std::uint64_t apk_id, const std::string& file, const std::string& md5) {
    return {{"apk_id", apk_id},
            {"apk",
             {{"id", apk_id},
              {"size", fs::file_size(served_ + "/" + file)},
              {"md5", md5},
              {"version_code", 7},
              {"version_name", "1.7"},
              {"download", content_->BaseURL() + "/" + file}}},
            {"emulator_install_param",
             {{"title", "Star Game"},
              {"identifier", "com.star.game"},
              {"icon", content_->BaseURL() + "/icon.png"}}}};
  }
  void ServeDetail(std::uint64_t apk_id, const std::string& file, const std::string& md5) {
    ServeDetailJson(DetailJson(apk_id, file, md5));
  }
  // An update to `apk_id` (v1's file) offering a JojoDiff patch of `size` bytes.
  void ServeUpdateWithPatch(std::uint64_t apk_id, std::uint64_t patch_id, std::uint64_t size) {
    json d = DetailJson(apk_id, "v1.apk", Md5Of("v1.apk"));
    d["apk_patch"] = {{"diff_type", "jojo_patch"},
                      {"size", size},
                      {"patch_id", patch_id},
                      {"download", content_->BaseURL() + "/p900.patch"}};
    ServeDetailJson(d);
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
  // Waits for an uninstall's task to end: its last step is the push that the
  // game is no longer installed, after its entry ended.
  bool WaitRemoved() {
    return subprocess::WaitUntil(
        [this] {
          const auto pushes = Pushes();
          return !Games().IsRunning(app_) && !pushes.empty() &&
                 pushes.back().second == m::Game_Status_NOT_INSTALLED;
        },
        120s);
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
    return Compose(Context::Background(), deps_, app_, apk, "/", kActionInstall, false, false);
  }

  db_fixture::TempDir home_{"lumora-compose-home"};
  std::optional<std::string> saved_home_;
  server_api::test::StandInPlatform platform_;
  std::string served_;
  std::unique_ptr<content_server::ContentServer> content_;
  std::shared_ptr<android::emulator::testing::FakeEngine> backend_;
  std::shared_ptr<android::emulator::EmulatorEngine> facade_;
  std::unique_ptr<records::game_repo::Store> store_;
  ComposeDeps deps_;  // what each call of the test passes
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
  EXPECT_EQ(pushes[0],
            std::make_pair(int(m::Game_Status_NOT_INSTALLED), int(m::Game_Status_COMPOSING)));
  EXPECT_EQ(pushes[1],
            std::make_pair(int(m::Game_Status_COMPOSING), int(m::Game_Status_READY_TO_PLAY)));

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
         platform_.server().Reply("POST", "/apk/v1/detail", server_stand_in::Answer{500, "broken"});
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
  ASSERT_FALSE(Resume(Context::Background(), deps_, app_));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Game()->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(Game()->Composer()->Status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(Resume(Context::Background(), deps_, app_).message(), "android game is not composing");
  // A game without a record: the record store's own error.
  const Error none = Resume(Context::Background(), deps_, app_ + 1000);
  EXPECT_TRUE(errors::Is(none, core::boltdb::ErrNotFound)) << none.message();
  EXPECT_FALSE(errors::Is(none, ErrGameNotInstalled));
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
  EXPECT_EQ(Resume(Context::Background(), deps_, app_), nullptr);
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
  ASSERT_FALSE(Resume(Context::Background(), deps_, app_));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(ag->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(ag->HasEmulatorIndex());
  EXPECT_NE(ag->EmulatorIndex(), 77);
}

// ---- updates by patch

// A patch in the JojoDiff operations: the longest common prefix of the two
// files copied from the old one (EQL), the rest inserted (INS, with every
// escape byte doubled).
std::string JojoPatch(const std::string& old_file, const std::string& new_file) {
  std::size_t same = 0;
  while (same < old_file.size() && same < new_file.size() && old_file[same] == new_file[same]) {
    ++same;
  }
  auto len = [](std::size_t n) {
    if (n <= 252) return std::string(1, static_cast<char>(n - 1));
    std::string out = "\xFE";
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xFF);
    return out;
  };
  std::string patch;
  if (same > 0) patch += std::string("\xA7\xA3") + len(same);
  patch += "\xA7\xA5";
  for (std::size_t i = same; i < new_file.size(); ++i) {
    patch += new_file[i];
    if (new_file[i] == '\xA7') patch += '\xA7';
  }
  return patch;
}

constexpr std::uint64_t kApk2 = 502;
constexpr std::uint64_t kPatchId = 900;

struct PatchCase {
  std::string name;
  std::string diff_type = "jojo_patch";
  bool corrupt = false;
  bool zero_size = false;
  std::string switch_value = "1";
  bool patch_fetched = true;
  bool full_fetched = false;
};

class PatchFixture : public ComposeTest {
 protected:
  // v1 installed, v2 offered with a patch from v1.
  void InstallV1AndOfferV2(const PatchCase& c) {
    ASSERT_FALSE(ComposeInstall());
    ASSERT_TRUE(WaitEnded());
    ASSERT_EQ(Game()->Status(), m::Game_Status_READY_TO_PLAY);
    MakeApk("v2.apk", 1, "second version");
    const std::string v1 = subprocess::ReadFile(served_ + "/v1.apk");
    const std::string v2 = subprocess::ReadFile(served_ + "/v2.apk");
    std::string patch = JojoPatch(v1, v2);
    if (c.corrupt) patch = std::string("\xA7\xA3\xFE\x7F\x00\x00\x00", 7);  // EQL past the end
    subprocess::WriteFile(served_ + "/p900.patch", patch);
    json d = DetailJson(kApk2, "v2.apk", Md5Of("v2.apk"));
    d["apk_patch"] = {{"diff_type", c.diff_type},
                      {"size", c.zero_size ? 0 : patch.size()},
                      {"patch_id", kPatchId},
                      {"download", content_->BaseURL() + "/p900.patch"}};
    ServeDetailJson(d);
    patch_switch_ = c.switch_value;
    content_->ClearRequests();
  }
  // The names of what the game's APK directory holds.
  std::vector<std::string> ApkDirNames() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(GameDir() + "/apk", ec)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }
};

class PatchTest : public PatchFixture, public ::testing::WithParamInterface<PatchCase> {};

// The records of `message` that the package logger wrote about `app`. Read
// from the process's ring of recent records, which keeps every record
// whatever the level of the logger that made it.
std::size_t LoggedFor(std::uint64_t app, const std::string& message) {
  std::size_t n = 0;
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.name != "android_gamemgr" || r.message != message) continue;
    auto it = r.fields.find("app_id");
    if (it == r.fields.end()) continue;
    const auto* u = std::get_if<std::uint64_t>(&it->second);
    const auto* i = std::get_if<std::int64_t>(&it->second);
    if ((u && *u == app) || (i && static_cast<std::uint64_t>(*i) == app)) ++n;
  }
  return n;
}

TEST_P(PatchTest, UpdateByPatchOrFullApk) {
  const PatchCase& c = GetParam();
  InstallV1AndOfferV2(c);
  const std::string v1_hash = Game()->InstalledApk()->apk_hash();
  // The full APK's download is held: after a failed patch its progress
  // starts again at 0 (the patch's bytes were counted as the download).
  const int fetched = hold_.Arrived();
  if (c.full_fetched) hold_.Close();
  ASSERT_FALSE(Compose(Context::Background(), deps_, app_, kApk2, "", kActionUpdate, false, false));
  if (c.full_fetched) {
    ASSERT_TRUE(hold_.WaitArrived(fetched + 1));
    auto download = Game()->Composer()->Stats()->Download();
    EXPECT_EQ(download->Processed(), 0u);
    EXPECT_EQ(download->Total(), fs::file_size(served_ + "/v2.apk"));
    if (c.corrupt) {
      EXPECT_EQ(content_->Count("GET", "/p900.patch"), 1u);
    }
    hold_.Open();
  }
  ASSERT_TRUE(WaitEnded());
  auto ag = Game();
  ASSERT_EQ(ag->Status(), m::Game_Status_READY_TO_PLAY);
  ASSERT_EQ(ag->Composer()->Status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(content_->Count("GET", "/p900.patch") > 0, c.patch_fetched);
  EXPECT_EQ(content_->Count("GET", "/v2.apk") > 0, c.full_fetched);
  EXPECT_EQ(LoggedFor(app_, "jojo_patch failed, fallback to full apk"), c.corrupt ? 1u : 0u);
  // Only the new APK is left.
  EXPECT_EQ(ApkDirNames(), std::vector<std::string>{"502.apk"});
  EXPECT_EQ(core::digest::Md5Hex(subprocess::ReadFile(GameDir() + "/apk/502.apk")),
            Md5Of("v2.apk"));
  auto installed = ag->InstalledApk();
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->id(), kApk2);
  EXPECT_EQ(installed->apk_hash().size(), 32u);
  EXPECT_NE(installed->apk_hash(), v1_hash);
  // The statistics end on the full APK.
  auto stats = ag->Composer()->Stats();
  EXPECT_EQ(stats->Verify()->Processed(), fs::file_size(served_ + "/v2.apk"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PatchTest,
    ::testing::Values(PatchCase{"patch"},
                      PatchCase{"corrupt", "jojo_patch", true, false, "1", true, true},
                      PatchCase{"switch0", "jojo_patch", false, false, "0", false, true},
                      PatchCase{"switchtrue", "jojo_patch", false, false, "true", false, true},
                      PatchCase{"othertype", "bsdiff", false, false, "1", false, true},
                      PatchCase{"zerosize", "jojo_patch", false, true, "1", false, true}),
    [](const ::testing::TestParamInfo<PatchCase>& i) { return i.param.name; });

// A pause while the patched APK is checked is a failed check like any other:
// the patch gives way to the full APK, whose download ends at once with the
// pause, so the run ends PAUSED; the resume fetches the full APK.
class PatchCheckTest : public PatchFixture {};

TEST_F(PatchCheckTest, APauseDuringTheCheckFallsBackAndEndsPaused) {
  ASSERT_NO_FATAL_FAILURE(InstallV1AndOfferV2(PatchCase{"pause"}));
  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;  // guarded by mu
  };
  auto held = std::make_shared<Held>();
  // The check of the patched file waits until the run's context ends.
  SetVerifyFileHookForTesting([held](const Context& ctx, const std::string& path) {
    if (!path.ends_with(".apk.tmp")) return;
    {
      std::lock_guard lock(held->mu);
      ++held->arrived;
    }
    held->cv.notify_all();
    ctx.Wait();
  });
  core::scopex::ScopeExit unhook{[] { SetVerifyFileHookForTesting(nullptr); }};
  ASSERT_FALSE(Compose(Context::Background(), deps_, app_, kApk2, "", kActionUpdate, false, false));
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, 120s, [&] { return held->arrived == 1; }));
  }
  EXPECT_EQ(Pause(Context::Background(), app_), nullptr);  // returns once the run has ended
  SetVerifyFileHookForTesting(nullptr);
  EXPECT_FALSE(Games().IsRunning(app_));
  auto ag = Game();
  EXPECT_EQ(ag->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(ag->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_EQ(ag->Composer()->Error(), nullptr);
  EXPECT_EQ(LoggedFor(app_, "jojo_patch failed, fallback to full apk"), 1u);
  EXPECT_EQ(content_->Count("GET", "/p900.patch"), 1u);
  EXPECT_EQ(content_->Count("GET", "/v2.apk"), 0u);
  EXPECT_EQ(content_->Count("HEAD", "/v2.apk"), 0u);
  // The full download's clean-up went first: base, patch and patched file.
  EXPECT_EQ(ApkDirNames(), std::vector<std::string>{});

  ASSERT_FALSE(Resume(Context::Background(), deps_, app_));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(held->arrived, 1);
  EXPECT_EQ(ag->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(ag->Composer()->Status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(content_->Count("GET", "/p900.patch"), 1u);
  EXPECT_GT(content_->Count("GET", "/v2.apk"), 0u);
  EXPECT_EQ(ApkDirNames(), std::vector<std::string>{"502.apk"});
  EXPECT_EQ(core::digest::Md5Hex(subprocess::ReadFile(GameDir() + "/apk/502.apk")),
            Md5Of("v2.apk"));
  ASSERT_TRUE(ag->InstalledApk().has_value());
  EXPECT_EQ(ag->InstalledApk()->id(), kApk2);
}

TEST_F(ComposeTest, DownloadSizeOfAnUpdate) {
  auto size = [&](std::uint64_t app, int action) {
    return GetDownloadSize(Context::Background(), deps_, app, kApk2, action);
  };
  EXPECT_EQ(size(app_, kActionInstall).error().message(), "unsupported action");
  EXPECT_EQ(size(app_, kActionUpdate).error().message(), "android game is not installed");
  EXPECT_EQ(GetDownloadSize(Context::Background(), deps_, app_, 0, kActionUpdate).error().message(),
            "invalid arguments");
  ASSERT_FALSE(ComposeInstall());
  ASSERT_TRUE(WaitEnded());
  ServeUpdateWithPatch(kApk2, kPatchId, 1234);
  const std::uint64_t apk_size = fs::file_size(served_ + "/v1.apk");
  auto got = size(app_, kActionUpdate);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, std::make_tuple(std::uint64_t{1234}, apk_size, true));
  patch_switch_ = "0";
  got = size(app_, kActionUpdate);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, std::make_tuple(apk_size, apk_size, false));
  // The request carried the installed APK's hash.
  bool hashed = false;
  for (const auto& r : platform_.server().Requests()) {
    if (r.path == "/apk/v1/detail" &&
        r.body.find(Game()->InstalledApk()->apk_hash()) != std::string::npos) {
      hashed = true;
    }
  }
  EXPECT_TRUE(hashed);
  // A record marked not installed is not installed, whatever APK id it keeps.
  Game()->SetStatus(m::Game_Status_NOT_INSTALLED);
  ASSERT_NE(Game()->ApkId(), 0u);
  EXPECT_EQ(size(app_, kActionUpdate).error().message(), "android game is not installed");
}

// ---- shortcuts

TEST_F(ComposeTest, ShortcutsCheckTheTitleAndWriteTheIconFirst) {
  // Without metadata and without an APK (a record with none).
  ASSERT_NE(Game(), nullptr);
  EXPECT_EQ(AddDesktopShortcut(Context::Background(), deps_, app_, "", "", false).message(),
            "android game is not installed");
  ASSERT_FALSE(ComposeInstall());
  ASSERT_TRUE(WaitEnded());
  fs::remove(GameDir() + "/icon.ico");

  // The server's title is only spaces.
  json d = DetailJson(kApk, "v1.apk", Md5Of("v1.apk"));
  d["emulator_install_param"]["title"] = "   ";
  ServeDetailJson(d);
  EXPECT_EQ(AddDesktopShortcut(Context::Background(), deps_, app_, "", "", false).message(),
            "android game title is empty");
  EXPECT_FALSE(fs::exists(GameDir() + "/icon.ico"));

  // With an icon URL: the icon file is written, then the platform refuses.
  subprocess::WriteFile(served_ + "/icon2.png", "second icon");
  EXPECT_EQ(AddDesktopShortcut(Context::Background(), deps_, app_, "Star Game",
                               content_->BaseURL() + "/icon2.png", false)
                .message(),
            "not supported on this platform");
  EXPECT_EQ(subprocess::ReadFile(GameDir() + "/icon.ico"), "second icon");
  EXPECT_EQ(
      AddStartMenuShortcutWithMeta(Context::Background(), deps_, app_, "", "", false).message(),
      "android game title is empty");

  // An update-only request downloads nothing.
  content_->ClearRequests();
  EXPECT_EQ(AddDesktopShortcutWithMeta(Context::Background(), deps_, app_, "Star Game",
                                       content_->BaseURL() + "/icon.png", true)
                .message(),
            "not supported on this platform");
  EXPECT_EQ(content_->Count("GET", "/icon"), 0u);
  EXPECT_EQ(subprocess::ReadFile(GameDir() + "/icon.ico"), "second icon");
}

// ---- the emulator's boot

// Runs `fn` on a thread of its own and tells whether it returned within
// `limit`; when it has not, `release` lets it end before the thread is joined.
bool ReturnsWithin(std::chrono::milliseconds limit, const std::function<void()>& fn,
                   const std::function<void()>& release) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::thread t([&] {
    fn();
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool in_time;
  {
    std::unique_lock lock(mu);
    in_time = cv.wait_for(lock, limit, [&] { return done; });
  }
  if (!in_time) release();
  t.join();
  return in_time;
}

// The emulator boots for minutes: a pause, a stop and an uninstall of the
// composing game return within 1 s all the same (the bound is the point), the
// boot goes on without the run, a resumed run shares it, and its end changes
// nothing of the paused or removed game.
TEST_F(ComposeTest, PauseStopAndUninstallDoNotWaitForTheEmulatorsBoot) {
  constexpr auto kLimit = std::chrono::milliseconds(1000);
  auto inst = backend_->AddInstance(5);
  Game()->SetEmulatorIndex(5);
  inst->start_latch.Hold();
  auto boot_ends = [&] { inst->start_latch.Release(); };
  auto pause = [&] { EXPECT_FALSE(Pause(Context::Background(), app_)); };

  // A pause while the boot is held.
  ASSERT_FALSE(ComposeInstall());
  ASSERT_TRUE(inst->start_latch.WaitArrived(1));
  EXPECT_TRUE(ReturnsWithin(kLimit, pause, boot_ends));
  EXPECT_FALSE(Games().IsRunning(app_));
  EXPECT_EQ(Game()->Composer()->Status(), m::Composer_Status_PAUSED);
  const auto pushes = Pushes();
  // The boot ends after the run: the paused game stays as it was.
  inst->start_latch.Release();
  ASSERT_TRUE(subprocess::WaitUntil([] { return internal::StartsUnderWayForTesting() == 0; }, 60s));
  EXPECT_EQ(Game()->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(Game()->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_EQ(Game()->Composer()->Error(), nullptr);
  EXPECT_EQ(Pushes(), pushes);
  EXPECT_FALSE(Games().IsRunning(app_));
  EXPECT_EQ(inst->log.Count("InstallApp *"), 0u);

  // Booting again (the instance was shut down): a stop, a pause, a resumed
  // run that shares the boot, its pause and the uninstall all return at once.
  facade_->StopGame(Context::Background(), 5);
  inst->start_latch.Hold();
  ASSERT_FALSE(Resume(Context::Background(), deps_, app_));
  ASSERT_TRUE(inst->start_latch.WaitArrived(2));
  EXPECT_TRUE(ReturnsWithin(
      kLimit, [&] { EXPECT_FALSE(Stop(Context::Background(), deps_, app_)); }, boot_ends));
  EXPECT_TRUE(Games().IsRunning(app_));  // a stop leaves a compose alone
  EXPECT_TRUE(ReturnsWithin(kLimit, pause, boot_ends));
  ASSERT_FALSE(Resume(Context::Background(), deps_, app_));
  EXPECT_TRUE(ReturnsWithin(kLimit, pause, boot_ends));
  EXPECT_EQ(inst->log.Count("Start"), 2u);
  EXPECT_TRUE(ReturnsWithin(
      kLimit, [&] { EXPECT_FALSE(Uninstall(Context::Background(), deps_, app_)); }, boot_ends));
  // The removal shuts the instance down once its boot has ended.
  inst->start_latch.Release();
  ASSERT_TRUE(WaitRemoved());
  ASSERT_TRUE(subprocess::WaitUntil([] { return internal::StartsUnderWayForTesting() == 0; }, 60s));
  auto gone = store_->Get(app_);
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(errors::Is(gone.error(), core::boltdb::ErrNotFound)) << gone.error().message();
  EXPECT_EQ(backend_->log.Count("DeleteInstance 5"), 1u);
  EXPECT_EQ(backend_->At(5), nullptr);
  EXPECT_EQ(inst->log.Count("InstallApp *"), 0u);
  EXPECT_EQ(inst->log.Count("Start"), 2u);
}

// Background starts of many instances whose boots are all held make no thread
// per start: they share the players' start executor, and those past its
// queue fail at once instead of waiting.
TEST_F(ComposeTest, AFloodOfHeldBootsStartsNoThreadPerStart) {
  constexpr int kStarts = 100;
  std::vector<std::shared_ptr<android::emulator::testing::FakeInstance>> insts;
  for (int i = 0; i < kStarts; ++i) {
    insts.push_back(backend_->AddInstance(100 + i));
    insts.back()->start_latch.Hold();
  }
  const std::size_t before = tasks::StartedTotal();
  for (int i = 0; i < kStarts; ++i) {
    internal::StartPlayerForTesting(*facade_, 1000 + i, 100 + i, "com.game");
  }
  const std::size_t pool = android::emulator::PlayStartExecutor().GetOptions().max_workers;
  EXPECT_LE(tasks::StartedTotal() - before, pool);
  EXPECT_LT(internal::StartsUnderWayForTesting(), static_cast<std::size_t>(kStarts));
  for (auto& inst : insts) inst->start_latch.Release();
  ASSERT_TRUE(subprocess::WaitUntil([] { return internal::StartsUnderWayForTesting() == 0; }, 60s));
  EXPECT_LE(tasks::StartedTotal() - before, pool);
  for (int i = 0; i < kStarts; ++i) facade_->StopGame(Context::Background(), 100 + i);
}

// ---- the shortcuts' platform calls

// What reaches the platform's shortcut layer, one line a call.
class RecordedShortcuts {
 public:
  ComposeDeps::ShortcutCalls Calls() {
    ComposeDeps::ShortcutCalls c;
    for (const bool start_menu : {false, true}) {
      const std::string kind = start_menu ? "start_menu" : "desktop";
      auto get = [this, kind](std::uint64_t app, const platform::shortcut::GameType& type)
          -> Result<platform::shortcut::GameShortcut> {
        Add(fmt::format("get {} {} {}", kind, app, type));
        platform::shortcut::GameShortcut found;
        found.app_id = app;
        found.icon_file = "/old.ico";
        return found;
      };
      auto create = [this, kind](const platform::shortcut::GameShortcut& sc) -> Error {
        Add(fmt::format("create {} {} {} {}", kind, sc.app_id, sc.game_type, sc.name));
        return nullptr;
      };
      auto remove = [this, kind](std::uint64_t app, const platform::shortcut::GameType& type) {
        Add(fmt::format("remove {} {} {}", kind, app, type));
        return Error();
      };
      (start_menu ? c.get_start_menu : c.get_desktop) = get;
      (start_menu ? c.create_start_menu : c.create_desktop) = create;
      (start_menu ? c.remove_start_menu : c.remove_desktop) = remove;
    }
    return c;
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(calls_, {});
  }

 private:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The desktop and the start-menu shortcut reach the platform through calls
// of their own: made, refreshed, and removed again by a failed install.
TEST_F(ComposeTest, DesktopAndStartMenuShortcutsReachThePlatformApart) {
  RecordedShortcuts rec;
  deps_.shortcuts = rec.Calls();
  const std::string a = std::to_string(app_);
  auto lines = [&](std::initializer_list<const char*> calls) {
    std::vector<std::string> out;
    for (const char* c : calls) out.push_back(fmt::format(fmt::runtime(c), a));
    return out;
  };
  struct Case {
    std::string name;
    std::function<Error()> call;
    std::vector<std::string> want;
  };
  const Context bg = Context::Background();
  const std::vector<Case> cases = {
      {"desktop",
       [&] { return AddDesktopShortcutWithMeta(bg, deps_, app_, "Star Game", "", false); },
       lines({"remove desktop {} android", "create desktop {} android Star Game"})},
      {"start menu",
       [&] { return AddStartMenuShortcutWithMeta(bg, deps_, app_, "Star Game", "", false); },
       lines({"remove start_menu {} android", "create start_menu {} android Star Game"})},
      {"desktop update",
       [&] { return AddDesktopShortcutWithMeta(bg, deps_, app_, "Star Game", "", true); },
       lines({"get desktop {} android", "create desktop {} android Star Game"})},
      {"start menu update",
       [&] { return AddStartMenuShortcutWithMeta(bg, deps_, app_, "Star Game", "", true); },
       lines({"get start_menu {} android", "create start_menu {} android Star Game"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(c.call());
    EXPECT_EQ(rec.Take(), c.want);
  }

  // An install's wish of one kind makes that kind only; its failure (a wrong
  // digest) removes what it made.
  ServeDetail(kApk, "v1.apk", std::string(32, '0'));
  for (const bool start_menu : {false, true}) {
    SCOPED_TRACE(start_menu ? "start menu wish" : "desktop wish");
    ASSERT_FALSE(Compose(bg, deps_, app_, kApk, "/", kActionInstall, !start_menu, start_menu));
    ASSERT_TRUE(WaitEnded());
    ASSERT_EQ(Game()->Composer()->Status(), m::Composer_Status_FAILED);
    EXPECT_EQ(rec.Take(),
              start_menu
                  ? lines({"remove start_menu {} android", "create start_menu {} android Star Game",
                           "remove start_menu {} android"})
                  : lines({"remove desktop {} android", "create desktop {} android Star Game",
                           "remove desktop {} android"}));
  }
}

// ---- through the game routes

// The compose reached as the user interface reaches it: POST
// "/gamemgr/compose", "/gamemgr/pause" and "/gamemgr/resume", GET
// "/gamemgr/get" and "/gamemgr/download-size" on the UI socket, the routes'
// Android slots filled as start-up fills them, and the status pushes read by a
// "/ws" client.
class ComposeRoutesTest : public ComposeTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ComposeTest::SetUp());
    gamemgr::handlers::Neighbours n;
    n.store = store_.get();
    FillRouteNeighbours(n, deps_);
    gamemgr::handlers::SetNeighbours(std::move(n));
    ASSERT_FALSE(ui_.Open(home_.Path(), /*push_channel=*/true));
    ASSERT_FALSE(gamemgr::handlers::Install());
    client_ = std::make_unique<gamemgr::handlers::testing::PushClient>(ui_.PushPath());
    ASSERT_TRUE(subprocess::WaitUntil([] { return ui_api::ws::NumConnections() > 0; }, 60s));
  }
  void TearDown() override {
    client_.reset();
    ui_.Close();
    (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.gamemgr.Gamemgr", nullptr);
    gamemgr::handlers::SetNeighbours({});
    ComposeTest::TearDown();
  }

  json Post(const std::string& target, json body) {
    body["app_id"] = app_;
    body["game_type"] = "game_type_android";
    return gamemgr::handlers::testing::CallUI(ui_.HTTPPath(), "POST", target, body.dump());
  }
  json Get(const std::string& target) {
    return gamemgr::handlers::testing::CallUI(ui_.HTTPPath(), "GET", target, "");
  }
  json Android() {
    json got = Get("/gamemgr/get?app_id=" + std::to_string(app_));
    EXPECT_EQ(got["code"], 0) << got.dump();
    return got["data"]["game"]["android_game"];
  }
  // The pushed (previous, new) status of the app's next push of `status`.
  std::pair<int, int> NextPush(m::Game_Status status) {
    std::optional<ws_pb::Message_Game_Status_Update> p = client_->Next(app_, status);
    EXPECT_TRUE(p.has_value()) << "no push of status " << status;
    if (!p) return {-1, -1};
    EXPECT_EQ(p->game_type(), ws_pb::ANDROID);
    return {p->prev_status(), p->status()};
  }

  gamemgr::handlers::testing::UISockets ui_;
  std::unique_ptr<gamemgr::handlers::testing::PushClient> client_;
};

TEST_F(ComposeRoutesTest, AnInstallIsPushedAndShownByTheRoutes) {
  // No APK id.
  json refused = Post("/gamemgr/compose", {{"action", "install"}});
  EXPECT_EQ(refused["error_message"], "apk id is required for INSTALL") << refused.dump();

  hold_.Close();
  json started = Post("/gamemgr/compose", {{"action", "install"}, {"apk_id", kApk}});
  ASSERT_EQ(started["code"], 0) << started.dump();
  EXPECT_EQ(NextPush(m::Game_Status_COMPOSING),
            std::make_pair(int(m::Game_Status_NOT_INSTALLED), int(m::Game_Status_COMPOSING)));
  ASSERT_TRUE(hold_.WaitArrived(1));
  json during = Android();
  EXPECT_EQ(during["status"], "composing") << during.dump();
  EXPECT_EQ(during["apk_id"], kApk) << during.dump();
  // A second compose while the first runs: success, nothing more fetched.
  EXPECT_EQ(Post("/gamemgr/compose", {{"action", "install"}, {"apk_id", kApk}})["code"], 0);
  hold_.Open();
  EXPECT_EQ(NextPush(m::Game_Status_READY_TO_PLAY),
            std::make_pair(int(m::Game_Status_COMPOSING), int(m::Game_Status_READY_TO_PLAY)));
  ASSERT_TRUE(WaitEnded());
  json done = Android();
  EXPECT_EQ(done["status"], "ready_to_play") << done.dump();
  EXPECT_EQ(done["composer"]["status"], "completed") << done.dump();
  EXPECT_EQ(done["installed_apk"]["id"], kApk) << done.dump();
  EXPECT_EQ(done["installed_apk"]["md5"], Md5Of("v1.apk")) << done.dump();
  EXPECT_EQ(done["installed_apk"]["apk_hash"].get<std::string>().size(), 32u) << done.dump();
  EXPECT_EQ(ApkGets(), 1u);
  EXPECT_TRUE(fs::exists(GameDir() + "/apk/" + std::to_string(kApk) + ".apk"));
}

TEST_F(ComposeRoutesTest, AFailedOrPausedComposeGoesOnWithResume) {
  // A wrong digest: FAILED with 2007, still composing; resume runs again.
  ServeDetail(kApk, "v1.apk", std::string(32, '0'));
  ASSERT_EQ(Post("/gamemgr/compose", {{"action", "install"}, {"apk_id", kApk}})["code"], 0);
  ASSERT_TRUE(WaitEnded());
  json failed = Android();
  EXPECT_EQ(failed["status"], "composing") << failed.dump();
  EXPECT_EQ(failed["composer"]["status"], "failed") << failed.dump();
  EXPECT_EQ(failed["composer"]["error"]["code"], 2007) << failed.dump();
  ServeDetail(kApk, "v1.apk", Md5Of("v1.apk"));

  // The resumed run is paused while the server holds the APK.
  const int fetched = hold_.Arrived();
  hold_.Close();
  ASSERT_EQ(Post("/gamemgr/resume", json::object())["code"], 0);
  ASSERT_TRUE(hold_.WaitArrived(fetched + 1));
  std::thread opener([&] {
    // The pause ends the held download; the server may answer afterwards.
    (void)subprocess::WaitUntil([&] { return !Games().IsRunning(app_); }, 120s);
    hold_.Open();
  });
  json paused = Post("/gamemgr/pause", json::object());
  opener.join();
  EXPECT_EQ(paused["code"], 0) << paused.dump();
  json after = Android();
  EXPECT_EQ(after["composer"]["status"], "paused") << after.dump();
  EXPECT_TRUE(after["composer"].value("error", json()).is_null()) << after.dump();

  ASSERT_EQ(Post("/gamemgr/resume", json::object())["code"], 0);
  EXPECT_EQ(NextPush(m::Game_Status_READY_TO_PLAY).second, int(m::Game_Status_READY_TO_PLAY));
  ASSERT_TRUE(WaitEnded());
  EXPECT_EQ(Android()["composer"]["status"], "completed");
}

TEST_F(ComposeRoutesTest, TheDownloadSizeOfAnUpdate) {
  const std::string query =
      "/gamemgr/download-size?game_type=game_type_android&action=update&app_id=" +
      std::to_string(app_) + "&apk_id=" + std::to_string(kApk2);
  EXPECT_EQ(Get(query)["error_message"], "android game is not installed");
  ASSERT_EQ(Post("/gamemgr/compose", {{"action", "install"}, {"apk_id", kApk}})["code"], 0);
  ASSERT_TRUE(WaitEnded());
  ServeUpdateWithPatch(kApk2, kPatchId, 1234);
  const std::uint64_t apk_size = fs::file_size(served_ + "/v1.apk");
  json patch = Get(query);
  ASSERT_EQ(patch["code"], 0) << patch.dump();
  EXPECT_EQ(patch["data"]["update_type"], "patch") << patch.dump();
  EXPECT_EQ(patch["data"]["download_bytes"], 1234) << patch.dump();
  EXPECT_EQ(patch["data"]["raw_bytes"], apk_size) << patch.dump();
  patch_switch_ = "0";
  json full = Get(query);
  ASSERT_EQ(full["code"], 0) << full.dump();
  EXPECT_EQ(full["data"]["update_type"], "full") << full.dump();
  EXPECT_EQ(full["data"]["download_bytes"], apk_size) << full.dump();
}

}  // namespace
}  // namespace lumora::android::android_gamemgr
