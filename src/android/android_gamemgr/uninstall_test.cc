// Uninstall of an Android game and the start-up reconciliation in this
// process: the game records and the shortcut records in a fresh database
// file, the facade on the fake backend, pushes read from the hub's history.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "android/android_gamemgr/android_gamemgr.h"
#include "android/android_gamemgr/compose.h"
#include "android/android_gamemgr/engine_task.h"
#include "android/android_gamemgr/internal/log.h"
#include "android/android_gamemgr/registry.h"
#include "android/emulator/engine.h"
#include "android/emulator/testing/fake_backend.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/platformpath/platformpath.h"
#include "core/tasks/state.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "records/game_repo/game.h"
#include "records/game_repo/store.h"
#include "records/shortcut_repo/shortcut_repo.h"
#include "testing/db_fixture/db_fixture.h"
#include "testing/log_capture/log_capture.h"
#include "testing/subprocess/subprocess.h"
#include "ui_api/ws/hub.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
namespace repo = records::emulator_engine_repo;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
namespace ws_pb = ::apis::lumpc::m::ws;
using namespace std::chrono_literals;

// Ids do not repeat within the process, because the hub's history that Pushes reads is shared by
// the tests. They start at 7001 so that `app % 1000` in Seed gives small, distinct instance
// indexes: 7001 gives 1, 7002 gives 2.
std::uint64_t NextUninstallApp() {
  static std::atomic<std::uint64_t> next{7001};
  return next++;
}

namespace emu = ::lumora::emulator;

// An instance that holds its Shutdown until released and notes the context
// it was given; everything else is the fake instance's.
class ProbeInstance final : public emu::Instance {
 public:
  explicit ProbeInstance(std::shared_ptr<emu::Instance> inner) : in_(std::move(inner)) {}
  // Key of the value that the test puts on the request's context; finding it in Shutdown shows
  // that the removal's context was derived from the request's.
  static inline const context::Key<std::string> kRequest{"request"};
  // Closed on entry to Shutdown, so a test can wait until the removal is in the middle of its
  // work.
  core::tasks::State arrived;
  // Closed by the test to let Shutdown go on. Until then the thread that called Shutdown is
  // blocked.
  core::tasks::State release;
  // Both flags start at the value that fails the test, so a Shutdown that was never reached cannot
  // pass for a good one.
  std::atomic<bool> ended_at_shutdown{true};
  std::atomic<bool> value_at_shutdown{false};

  Error Shutdown(const Context& ctx) override {
    arrived.Close();
    release.Done().Wait();
    // Read after the release, not on entry: the test ends the request between the two, and that is
    // the moment at which a context tied to the request would show as ended.
    ended_at_shutdown = ctx.Done();
    value_at_shutdown = ctx.Value(kRequest) != nullptr;
    return in_->Shutdown(ctx);
  }
  Error CloseApp(const Context& c, const std::string& p) override { return in_->CloseApp(c, p); }
  Error ExecShell(const Context& c, const std::string& cmd, emu::ShellResult* o) override {
    return in_->ExecShell(c, cmd, o);
  }
  Error GetAppState(const Context& c, const std::string& p, emu::AppState* s) override {
    return in_->GetAppState(c, p, s);
  }
  Result<std::vector<emu::InstalledApp>> GetInstalledApps(const Context& c) override {
    return in_->GetInstalledApps(c);
  }
  Error Hide(const Context& c) override { return in_->Hide(c); }
  int ID() const override { return in_->ID(); }
  Error InstallApp(const Context& c, const std::string& p) override {
    return in_->InstallApp(c, p);
  }
  int InstallProgress() const override { return in_->InstallProgress(); }
  Error LaunchApp(const Context& c, const std::string& p) override { return in_->LaunchApp(c, p); }
  int LaunchProgress() const override { return in_->LaunchProgress(); }
  emu::InstancePhase Phase() const override { return in_->Phase(); }
  Error SendConnectorMessage(const Context& c, const std::string& m) override {
    return in_->SendConnectorMessage(c, m);
  }
  void SetEventHandler(std::shared_ptr<emu::EventHandler> h) override {
    in_->SetEventHandler(std::move(h));
  }
  Error SetKeymapping(const Context& c, const std::string& k) override {
    return in_->SetKeymapping(c, k);
  }
  void SetWindowProps(const std::string& t, const std::string& i) override {
    in_->SetWindowProps(t, i);
  }
  Error Show(const Context& c) override { return in_->Show(c); }
  Result<bool> SimulateKeyEvent(const Context& c, const std::string& k, bool p) override {
    return in_->SimulateKeyEvent(c, k, p);
  }
  Error Start(const Context& c) override { return in_->Start(c); }
  Error StreamScreenshot(const Context& c, std::uint32_t i, const emu::FrameCallback& f) override {
    return in_->StreamScreenshot(c, i, f);
  }
  Error SwitchScheme(const Context& c, const std::string& s) override {
    return in_->SwitchScheme(c, s);
  }
  Error UninstallApp(const Context& c, const std::string& p) override {
    return in_->UninstallApp(c, p);
  }

 private:
  std::shared_ptr<emu::Instance> in_;
};

// The fake engine, with the probe for one index.
class ProbeEngine final : public emu::Engine {
 public:
  ProbeEngine(std::shared_ptr<emu::Engine> inner, int index)
      : in_(std::move(inner)), index_(index) {}
  // Public so that the test can reach the probe's states. Null until GetInstance is first called
  // for the chosen index.
  std::shared_ptr<ProbeInstance> probe;
  Result<int> CreateInstance(const std::string& n) override { return in_->CreateInstance(n); }
  Error DeleteInstance(int i) override { return in_->DeleteInstance(i); }
  Error ForceKillAll() override { return in_->ForceKillAll(); }
  Result<std::shared_ptr<emu::Instance>> GetInstance(int i) override {
    ASSIGN_OR_RETURN(std::shared_ptr<emu::Instance> inst, in_->GetInstance(i));
    if (i != index_) return inst;
    // Made once and handed out again on later calls, so the player's start and the removal meet
    // the same probe and the test watches the right one.
    if (!probe) probe = std::make_shared<ProbeInstance>(inst);
    return std::shared_ptr<emu::Instance>(probe);
  }
  Error Init(const std::string& d) override { return in_->Init(d); }
  Error Install() override { return in_->Install(); }
  Error Uninit() override { return in_->Uninit(); }
  Error Uninstall() override { return in_->Uninstall(); }
  Error Update(const std::string& d) override { return in_->Update(d); }

 private:
  std::shared_ptr<emu::Engine> in_;
  const int index_;
};

// The fields of one status push that the tests compare, held as int because the message and the
// enums are compared by number.
struct Push {
  int prev, status, composer_status, action;
};

// Each test gets a home directory, a database file and a fake backend of its own. The registry and
// the hub's history belong to the process, so TearDown drains the first and distinct app ids keep
// the second apart.
class UninstallTest : public db_fixture::ProcessDbTest {
 protected:
  UninstallTest()
      : ProcessDbTest("lumora-uninstall", game_repo::kBucket, db_fixture::Bucket::kCreate) {}

  void SetUp() override {
    // Remembered before it is overwritten below; TearDown puts it back for later tests in the same
    // process.
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    ::setenv("HOME", home_.Path().c_str(), 1);
    ProcessDbTest::SetUp();
    repo::internal::ResetForTesting();
    backend_ = std::make_shared<android::emulator::testing::FakeEngine>();
    android::emulator::EngineOptions o;
    // The facade gets the very object the fixture holds, so instances added in Seed exist for the
    // facade and its calls can be counted in backend_->log.
    o.make_backend = [b = backend_] { return b; };
    o.record = &repo::Get();
    o.idle_cleanup = false;
    o.player.window_props = [](std::uint64_t) { return std::pair<std::string, std::string>(); };
    facade_ = android::emulator::EmulatorEngine::Make(std::move(o));
    // Comes after facade_ is made, because OpenStore copies the facade's raw pointer into deps_.
    OpenStore();
    EngineTaskDeps e;
    e.facade = facade_.get();
    e.runtime_root = home_.Path() + "/no-runtime";
    e.background = false;
    SetEngineTaskDepsForTesting(e);
  }
  void TearDown() override {
    // A removal works through the raw pointers in deps_, so no game may be registered any more
    // when facade_ and store_ are reset below.
    ASSERT_TRUE(subprocess::WaitUntil([] { return Games().Empty(); }, 120s));
    internal::SetReconcileForTesting(nullptr);
    // Drops the raw facade pointer from the engine task's dependencies before the facade itself
    // goes.
    SetEngineTaskDepsForTesting({});
    facade_.reset();
    store_.reset();
    ProcessDbTest::TearDown();
    repo::internal::ResetForTesting();
    if (saved_home_) ::setenv("HOME", saved_home_->c_str(), 1);
  }
  // A store over the database file, as a new process would open it.
  void OpenStore() {
    // A new Store has none of the objects the earlier one handed out, so what a test reads
    // afterwards comes from the saved records. Pointers got from the old store must not be taken
    // for the new one's state.
    store_ = std::make_unique<game_repo::Store>(core::boltdb::Handle());
    // Rebuilt whole: deps_ holds raw pointers, and both the store and, in one test, the facade
    // have been replaced by the time this runs.
    deps_ = ComposeDeps();
    deps_.facade = facade_.get();
    deps_.store = store_.get();
  }

  // An Android game with an instance of its own, its directory and its
  // shortcut record.
  game_repo::AndroidGamePtr Seed(std::uint64_t app, m::Game_Status status,
                                 m::Composer_Action action, m::Composer_Status cs,
                                 bool pc_part = false) {
    auto got = store_->GetOrNew(app);
    EXPECT_TRUE(got.has_value());
    game_repo::AndroidGamePtr ag = got->first->Android();
    ag->SetStatus(status);
    ag->SetApkId(501);
    ag->SetPackageName("com.star.game");
    // The index follows from the id, so each seeded game has its own instance: app 7005 gets index
    // 5.
    const int index = static_cast<int>(app % 1000);
    backend_->AddInstance(index);
    ag->SetEmulatorIndex(index);
    ag->Composer()->SetAction(action);
    ag->Composer()->SetStatus(cs);
    // With a PC part the record has to survive the removal of the Android part; without one the
    // whole game is deleted.
    if (pc_part) {
      got->first->PC()->SetStatus(m::Game_Status_READY_TO_PLAY);
      got->first->PC()->SetName("pc part");
    }
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the save went
    // well.
    EXPECT_FALSE(store_->Save({got->first}));
    fs::create_directories(GameDir(app) + "/apk");
    // Named after the APK id set above, the name the hash backfill looks for. Its nine bytes are
    // not a real APK, which is enough for any test that only checks that the directory goes away.
    subprocess::WriteFile(GameDir(app) + "/apk/501.apk", "apk bytes");
    records::shortcut_repo::AndroidShortcutRecord sc;
    sc.pending_desktop = true;
    EXPECT_FALSE(records::shortcut_repo::SaveAndroid(Context::Background(), app, sc));
    return ag;
  }
  std::string GameDir(std::uint64_t app) const {
    return core::platformpath::Current().EmulatorDir + "/games/" + std::to_string(app);
  }
  // Picks the status pushes of one game out of the hub's recent messages, in the order in which
  // the hub lists them. Messages of other commands and other games are skipped.
  std::vector<Push> Pushes(std::uint64_t app) {
    std::vector<Push> out;
    for (const auto& msg : ui_api::ws::RecentMessages()) {
      if (msg->command != ws_pb::GAME_STATUS_UPDATE) continue;
      auto* p = dynamic_cast<const ws_pb::Message_Game_Status_Update*>(msg->data.get());
      if (p && p->app_id() == app) {
        out.push_back({p->prev_status(), p->status(), p->composer_status(), p->composer_action()});
      }
    }
    return out;
  }
  // The removal ends its entry, then sends its last push.
  bool Ended(std::uint64_t app, std::size_t pushes = 2) {
    // Both conditions are needed. The entry ends before the last push is sent, so waiting for the
    // entry alone could read the history one push short. Two is the normal count: one push when
    // the removal is accepted and one when it is done.
    return subprocess::WaitUntil(
        [&] { return !Games().IsRunning(app) && Pushes(app).size() >= pushes; }, 120s);
  }

  db_fixture::TempDir home_{"lumora-uninstall-home"};
  std::optional<std::string> saved_home_;
  std::shared_ptr<android::emulator::testing::FakeEngine> backend_;
  std::shared_ptr<android::emulator::EmulatorEngine> facade_;
  std::unique_ptr<game_repo::Store> store_;
  // Holds raw pointers to facade_ and store_; OpenStore refreshes them.
  ComposeDeps deps_;  // what each call of the test passes
};

// Goes through Compose with the uninstall action, as well as through Uninstall directly, and
// follows a removal from the refusals to what is left in the database.
TEST_F(UninstallTest, AFailedInstallIsRemovedWholeAndAComposingOneRefused) {
  const Context bg = Context::Background();
  // Refused while the compose prepares or runs, or while the game plays.
  struct Refusal {
    m::Game_Status status;
    m::Composer_Status cs;
    std::string text;
  };
  for (const Refusal& r :
       {Refusal{m::Game_Status_COMPOSING, m::Composer_Status_PREPARING,
                "android game is composing"},
        Refusal{m::Game_Status_COMPOSING, m::Composer_Status_DOING, "android game is composing"},
        Refusal{m::Game_Status_PLAYING, m::Composer_Status_COMPLETED, "android game is playing"}}) {
    const std::uint64_t app = NextUninstallApp();
    Seed(app, r.status, m::Composer_Action_INSTALL, r.cs);
    // Each case has its own game, so a refusal cannot be caused by an entry left over from the
    // case before.
    Error err = Compose(bg, deps_, app, 0, "", kActionUninstall, false, false);
    ASSERT_TRUE(err) << r.text;
    EXPECT_EQ(err.message(), r.text);
    // A refusal must come before any effect: the directory is still there and no push was sent.
    EXPECT_TRUE(fs::exists(GameDir(app)));
    EXPECT_TRUE(Pushes(app).empty());
  }
  // Not in the library: the store's answer.
  EXPECT_TRUE(errors::Is(Uninstall(bg, deps_, NextUninstallApp()), core::boltdb::ErrNotFound));

  // A failed install of an Android-only game, and a paused one that also has
  // a PC part: both accepted, each removed whole.
  const std::uint64_t only = NextUninstallApp();
  const std::uint64_t both = NextUninstallApp();
  // COMPOSING with a FAILED composer, and PAUSED for the second game: the states that share the
  // game status of the refused cases but have no work under way.
  auto ag =
      Seed(only, m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_FAILED);
  Seed(both, m::Game_Status_COMPOSING, m::Composer_Action_UPDATE, m::Composer_Status_PAUSED,
       /*pc_part=*/true);
  // Read now, because an Android part that has been removed reports index -1.
  const int index = static_cast<int>(ag->EmulatorIndex());
  ASSERT_FALSE(Compose(bg, deps_, only, 0, "", kActionUninstall, false, false));
  ASSERT_FALSE(Compose(bg, deps_, both, 0, "", kActionUninstall, false, false));
  ASSERT_TRUE(Ended(only));
  ASSERT_TRUE(Ended(both));

  // Exactly one deletion shows that the instance was removed and that the removal did not run
  // twice.
  EXPECT_EQ(backend_->log.Count("DeleteInstance " + std::to_string(index)), 1u);
  for (std::uint64_t app : {only, both}) {
    EXPECT_FALSE(fs::exists(GameDir(app))) << app;
    EXPECT_FALSE(records::shortcut_repo::GetAndroid(bg, app).has_value()) << app;
    const std::vector<Push> pushes = Pushes(app);
    ASSERT_EQ(pushes.size(), 2u) << app;
    // First push: sent after the record was switched to UNINSTALL and DOING, while prev is the
    // status from before the switch. Both are COMPOSING here because the seeded games were
    // COMPOSING already.
    EXPECT_EQ(pushes[0].prev, m::Game_Status_COMPOSING);
    EXPECT_EQ(pushes[0].status, m::Game_Status_COMPOSING);
    EXPECT_EQ(pushes[0].composer_status, m::Composer_Status_DOING);
    EXPECT_EQ(pushes[0].action, m::Composer_Action_UNINSTALL);
    // Second push: prev is still the status from before the uninstall, not the one of the first
    // push, and the part is already emptied, hence NOT_INSTALLED with no action.
    EXPECT_EQ(pushes[1].prev, m::Game_Status_COMPOSING);
    EXPECT_EQ(pushes[1].status, m::Game_Status_NOT_INSTALLED);
    EXPECT_EQ(pushes[1].composer_status, m::Composer_Status_UNKNOWN);
    EXPECT_EQ(pushes[1].action, m::Composer_Action_NONE);
  }
  // As a new process reads the library: the Android-only game is gone, the
  // other keeps its PC part and an empty Android part.
  OpenStore();
  EXPECT_TRUE(errors::Is(store_->Get(only).error(), core::boltdb::ErrNotFound));
  Result<game_repo::GamePtr> kept = store_->Get(both);
  ASSERT_TRUE(kept.has_value());
  EXPECT_FALSE((*kept)->HasAndroidGame());
  EXPECT_TRUE((*kept)->HasPCGame());
  EXPECT_EQ((*kept)->Android()->EmulatorIndex(), -1);
}

// The reply ends the request's context; the removal keeps going with the
// request's values and shuts the instance down on a context that has not
// ended.
TEST_F(UninstallTest, TheRemovalOutlivesTheRequestThatStartedIt) {
  // The order matters: wait until the removal stands in Shutdown, end the request, and only then
  // let Shutdown go on. Any other order could pass even if the removal used the request's own
  // context.
  const std::uint64_t app = NextUninstallApp();
  auto ag = Seed(app, m::Game_Status_READY_TO_PLAY, m::Composer_Action_INSTALL,
                 m::Composer_Status_COMPLETED);
  const int index = static_cast<int>(ag->EmulatorIndex());
  // Wraps the fixture's backend for the one index, so DeleteInstance still reaches backend_ and is
  // counted in its log.
  auto probe_engine = std::make_shared<ProbeEngine>(backend_, index);
  android::emulator::EngineOptions o;
  o.make_backend = [probe_engine] { return probe_engine; };
  o.record = &repo::Get();
  o.idle_cleanup = false;
  o.player.window_props = [](std::uint64_t) { return std::pair<std::string, std::string>(); };
  facade_ = android::emulator::EmulatorEngine::Make(std::move(o));
  // deps_ still points to the facade that was just replaced; this call points it to the new one.
  OpenStore();
  // Done before the uninstall so that there is a started instance to shut down, and so that the
  // probe exists by the time the test reads it below.
  ASSERT_TRUE(facade_->StartPlayer(Context::Background(), app, index, "com.star.game"));

  // The value is laid under the cancellation, so `request` carries both: the removal has to keep
  // the first and lose the second.
  auto [request, reply] = context::WithCancel(
      context::WithValue(Context::Background(), ProbeInstance::kRequest, std::string("r1")));
  ASSERT_FALSE(Uninstall(request, deps_, app));
  // Bounded, so a removal that never shuts the instance down fails the test here instead of
  // hanging it.
  ASSERT_TRUE(probe_engine->probe->arrived.Done().WaitFor(60s));
  reply();  // the route has answered
  probe_engine->probe->release.Close();
  ASSERT_TRUE(Ended(app));
  EXPECT_FALSE(probe_engine->probe->ended_at_shutdown.load());
  EXPECT_TRUE(probe_engine->probe->value_at_shutdown.load());
  EXPECT_EQ(backend_->log.Count("DeleteInstance " + std::to_string(index)), 1u);
  EXPECT_FALSE(fs::exists(GameDir(app)));
  EXPECT_TRUE(errors::Is(store_->Get(app).error(), core::boltdb::ErrNotFound));
}

// Five games, each left in a state that an exit at a bad moment, or an older record, can leave
// behind; one reconciliation has to settle all of them.
TEST_F(UninstallTest, ARestartRepairsWhatTheLastExitCutOff) {
  const std::uint64_t installing = NextUninstallApp();
  const std::uint64_t playing = NextUninstallApp();
  const std::uint64_t removing = NextUninstallApp();
  const std::uint64_t older = NextUninstallApp();
  const std::uint64_t small = NextUninstallApp();
  Seed(installing, m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_DOING);
  Seed(playing, m::Game_Status_PLAYING, m::Composer_Action_INSTALL, m::Composer_Status_COMPLETED);
  // Saved as DOING, the state that Uninstall itself refuses. It can be redone only because the
  // reconciliation sets the composer to PAUSED first.
  Seed(removing, m::Game_Status_COMPOSING, m::Composer_Action_UNINSTALL, m::Composer_Status_DOING);
  // Older records without an installed APK: one whose APK is larger than
  // 1 MiB (a hash), one smaller (an empty hash).
  for (std::uint64_t app : {older, small}) {
    auto ag = Seed(app, m::Game_Status_READY_TO_PLAY, m::Composer_Action_INSTALL,
                   m::Composer_Status_COMPLETED);
    // Values that the backfill copies from the part to the installed-APK record; they are compared
    // again at the end of the test.
    ag->SetMd5("0123456789abcdef0123456789abcdef");
    ag->SetVersionName("1.7");
    ag->SetVersionCode(7);
    // Saved again because Seed had already written the game before these fields were set.
    ASSERT_FALSE(store_->Save({ag->Owner()}));
  }
  const std::string big = GameDir(older) + "/apk/501.apk";
  // ZipFile stores entries uncompressed by default, so 1,200,000 bytes of classes.dex give a file
  // above 1 MiB (1,048,576 bytes). The fixed seed makes the same content on each run. The game
  // `small` keeps the nine bytes that Seed wrote.
  const std::string cmd =
      "python3 -c 'import random,sys,zipfile\n"
      "z=zipfile.ZipFile(sys.argv[1],\"w\")\n"
      "z.writestr(\"META-INF/MANIFEST.MF\", b\"Manifest-Version: 1.0\\n\")\n"
      "z.writestr(\"classes.dex\", random.Random(3).randbytes(1200000))\n"
      "z.close()' '" +
      big + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);

  // The next process: a fresh store over the same file.
  OpenStore();
  // Called directly, not through ResetStatus, so everything but the redone uninstall is finished
  // when it returns; that one is waited for on the next line.
  internal::ReconcileGames(deps_);
  ASSERT_TRUE(Ended(removing));

  // Reads through store_, the same store that the reconciliation worked on by way of deps_.
  auto get = [&](std::uint64_t app) { return (*store_->Get(app))->Android(); };
  EXPECT_EQ(get(installing)->Status(), m::Game_Status_COMPOSING);
  // Only the composer is paused. The game stays COMPOSING, so the install can be taken up again.
  EXPECT_EQ(get(installing)->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_EQ(get(playing)->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(errors::Is(store_->Get(removing).error(), core::boltdb::ErrNotFound));
  EXPECT_FALSE(fs::exists(GameDir(removing)));
  auto installed = get(older)->InstalledApk();
  ASSERT_TRUE(installed.has_value());
  EXPECT_EQ(installed->id(), 501u);
  EXPECT_EQ(installed->apk_hash().size(), 32u);
  EXPECT_EQ(installed->md5(), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(installed->version_name(), "1.7");
  EXPECT_EQ(installed->version_code(), 7u);
  auto small_installed = get(small)->InstalledApk();
  // An empty hash is still recorded, with the APK's id, so a later reconciliation does not compute
  // it again.
  ASSERT_TRUE(small_installed.has_value());
  EXPECT_EQ(small_installed->id(), 501u);
  EXPECT_EQ(small_installed->apk_hash(), "");
  // Nothing of the repair was pushed; only the redone uninstall was.
  EXPECT_TRUE(Pushes(installing).empty());
  EXPECT_TRUE(Pushes(playing).empty());
  // The usual two of an accepted removal, which shows that the redone uninstall took the ordinary
  // path.
  EXPECT_EQ(Pushes(removing).size(), 2u);
}

// Holds the reconciliation back on purpose, so the limit is sure to pass first, then lets it
// finish to show that it was not stopped.
TEST_F(UninstallTest, AReconciliationPastItsLimitIsLoggedOnceAndGoesOn) {
  log_capture::ScopedCapture log("android_gamemgr");
  // The package logger keeps the level the process had when it was made (an
  // earlier test of the program may have quietened it): this test reads INFO.
  struct ScopedInfo {
    // The initializer runs before the constructor's body, so it saves the level that SetLevel is
    // about to replace.
    logging::Level saved = internal::Log().level();
    ScopedInfo() { internal::Log().SetLevel(logging::Level::kDebug); }
    ~ScopedInfo() { internal::Log().SetLevel(saved); }
  } info;
  auto release = std::make_shared<core::tasks::State>();
  std::atomic<bool> finished{false};
  // `release` is shared with the task, but `finished` is a local captured by reference, so the
  // test must not return before the task has set it.
  internal::SetReconcileForTesting([release, &finished] {
    release->Done().Wait();
    finished = true;
  });
  // Returns after about 100 ms although the task is still blocked: the wait ends with the time
  // limit, which is logged, and not with the task's cancel.
  ResetStatus(100ms);
  EXPECT_EQ(log->Count("INFO reset status failed"), 1u);
  EXPECT_FALSE(finished.load());
  release->Close();
  // The late finish must not add a second line, which the count after this checks.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return finished.load(); }, 60s));
  EXPECT_EQ(log->Count("INFO reset status failed"), 1u);

  // Within its limit: nothing logged.
  internal::SetReconcileForTesting([] {});
  // The empty function ends at once and cancels the context, so the call returns long before its
  // 60 s, and that cancellation is not logged.
  ResetStatus(60s);
  EXPECT_EQ(log->Count("INFO reset status failed"), 1u);
}

}  // namespace
}  // namespace lumora::android::android_gamemgr
