// Compose, the watcher, pause and resume, uninstall, the play gate and the
// instance-save leases, over a real game store and push hub, with the engine,
// the package detail and the cloud saves replaced by fakes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apis/model/pc_package.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/logging/text.h"
#include "gamemgr/pcgamemgr/cloudsave.h"
#include "gamemgr/pcgamemgr/leases.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/playgate.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/test_support.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace boltdb = core::boltdb;
namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using namespace std::chrono_literals;
using testing::RecordingConn;
using testing::StatusPush;

// Polls the condition about every 2 ms until it holds or the limit runs out. The condition runs on
// the calling thread while the watcher works on others, so whatever it reads must be locked,
// atomic or otherwise fit for concurrent reads.
template <class F>
bool Eventually(F&& cond, std::chrono::seconds limit = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last try after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

// The engine: a state per app that the test sets, and scripted answers.
struct FakeEngine {
  // Guards the states, the recorded calls and the scripted answers, because the watcher polls the
  // state from its own thread. The fixture's package and revocation callbacks borrow the same
  // mutex.
  std::mutex mu;
  std::map<std::uint64_t, EngineState> states;
  Error start_error, pause_error, uninstall_error, state_error;
  std::vector<std::string> calls;  // "install", "download", "verify", "pause", "uninstall"
  std::vector<EngineConfig> configs;
  std::vector<std::string>* events = nullptr;

  // Replaces the app's whole state, so the next poll sees the status and the progress change
  // together. Left out, done and total fall back to 0.
  void Set(std::uint64_t app, const std::string& status, std::uint64_t done = 0,
           std::uint64_t total = 0) {
    std::lock_guard lock(mu);
    EngineState s;
    s.status = status;
    s.download = EngineProgress{true, done, total};
    states[app] = s;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The call and its config are recorded before the scripted error is looked at, so a refused
  // start still counts in Calls(). An accepted start resets the state to PREPARING, which also
  // overwrites a PAUSED left by an earlier run before a resumed watcher can read it.
  Error Start(const char* what, const EngineConfig& c) {
    std::lock_guard lock(mu);
    calls.push_back(what);
    configs.push_back(c);
    if (start_error) return start_error;
    EngineState s;
    s.status = "PREPARING";
    states[c.app_id] = s;
    return Error();
  }
};

// Records its calls in the fixture's event list, the same list the engine's uninstall writes to,
// so a test can compare the order of cloud-save and engine steps in one vector.
struct FakeSaves final : CloudSaves {
  std::mutex mu;
  std::vector<std::string>* events = nullptr;
  int quiesced = 0;
  // A context that has already ended is refused before anything is counted or recorded.
  Result<std::function<void()>> Quiesce(const Context& ctx, std::uint64_t, bool) override {
    if (ctx.Done()) return Fail(ctx.Err());
    std::lock_guard lock(mu);
    quiesced++;
    events->push_back("quiesce");
    // The release has no guard against a second call: calling it twice would add two "unquiesce"
    // entries, so the exact event lists in the uninstall tests also show that it ran once.
    return std::function<void()>([this] {
      std::lock_guard lock(mu);
      events->push_back("unquiesce");
    });
  }
  // Stores the request first, so tests can inspect the phase, user and directory even when the
  // scripted answer is an error.
  std::pair<CloudSaveResult, Error> Sync(const Context&, const SyncRequest& r) override {
    std::lock_guard lock(mu);
    syncs.push_back(r);
    return sync_answer;
  }
  std::vector<SyncRequest> syncs;
  std::pair<CloudSaveResult, Error> sync_answer;
  // Holds a value or an error, so a test can also script the case where the question about
  // unfinished tasks itself fails.
  Result<bool> pending = false;
  Error ForgetBaselines(std::uint64_t) override {
    std::lock_guard lock(mu);
    events->push_back("forget");
    return Error();
  }
  Error RemoveGameData(std::uint64_t) override {
    std::lock_guard lock(mu);
    events->push_back("remove_data");
    return remove_error;
  }
  Error remove_error;
  Result<bool> HasPendingFileTask(std::uint64_t, std::uint64_t) override { return pending; }
  void CancelUser(std::uint64_t) override {}
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return *events;
  }
};

// Prerequisites that are finished from the start: the signal is already closed and both sizes are
// 0. How a compose ends then depends on the engine state the test sets.
struct NoDeps final : records::dep_mgr::Deps {
  core::tasks::Signal Done() const override { return core::tasks::ClosedSignal(); }
  std::uint64_t ProcessedSize() const override { return 0; }
  std::uint64_t TotalSize() const override { return 0; }
};

class ComposeTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    // Several tests provoke refusals and retries that log warnings; at error level these stay out
    // of the test output.
    logging::Global().SetLevel(logging::Level::kError);
    // A fatal assertion inside the helper only returns from the helper. This wrapper ends SetUp as
    // well, so the lines below don't run on a manager that was not opened.
    ASSERT_NO_FATAL_FAILURE(OpenManager("lumora-compose"));
    saves_ = std::make_shared<FakeSaves>();
    saves_->events = &events_;
    engine_.events = &events_;
    manager_->SetCloudSaves(saves_);

    package_.set_id(501);
    package_.set_version("1.2.0");
    package_.set_install_path("Starfall");
    auto* lc = package_.add_launch_config();
    lc->set_name("main");
    lc->set_file_path("bin/game");
    lc->add_launch_args("-x");
    auto* ip = package_.mutable_install_param();
    ip->set_target_manifest_id("m1");
    // A non-empty key keeps an install an install. Tests that clear it get the pre-download path
    // of Compose.
    ip->set_encryption_key("key");
    ip->set_download_host("http://127.0.0.1:1");
    ip->set_app_title("Starfall");

    ComposeOps ops;
    ops.install = [this](EngineConfig c) { return engine_.Start("install", c); };
    ops.download = [this](EngineConfig c) { return engine_.Start("download", c); };
    ops.verify = [this](EngineConfig c) { return engine_.Start("verify", c); };
    // The state turns PAUSED even when an error is scripted. The watcher can therefore finish
    // while Pause gets a refusal, which is the combination the pause test needs.
    ops.pause = [this](const EngineConfig& c) {
      std::lock_guard lock(engine_.mu);
      engine_.calls.push_back("pause");
      engine_.states[c.app_id].status = "PAUSED";
      return engine_.pause_error;
    };
    // Recorded twice on purpose: in the engine's calls, and in the shared events where its place
    // among the cloud-save steps can be checked.
    ops.uninstall = [this](const EngineConfig&) {
      std::lock_guard lock(engine_.mu);
      engine_.calls.push_back("uninstall");
      events_.push_back("engine_uninstall");
      return engine_.uninstall_error;
    };
    // The counter goes up before the error check, so failed polls count too; the retry test relies
    // on that. An app without a state gets a default one from the map.
    ops.state = [this](const EngineConfig& c) -> Result<EngineState> {
      std::lock_guard lock(engine_.mu);
      state_calls_++;
      if (engine_.state_error) return Fail(engine_.state_error);
      return engine_.states[c.app_id];
    };
    ops.latest_speeds = [] { return std::optional<EngineSpeeds>(EngineSpeeds{1000, 2000}); };
    ops.package_detail = [this](
                             const Context&,
                             std::uint64_t id) -> Result<std::optional<apis::model::PcPackageV2>> {
      // Runs before the engine mutex is taken, so the hook may use the fake engine itself. Compose
      // has given up the play gate at this point, which is what makes a change to the game during
      // the fetch possible.
      if (during_detail_) during_detail_();
      std::lock_guard lock(engine_.mu);
      detail_calls_.push_back(id);
      // An empty optional is a successful answer without a package, and takes Compose to its
      // "pc_package is nil" refusal instead of the wrapped fetch error.
      if (no_package_) return std::optional<apis::model::PcPackageV2>();
      return std::optional<apis::model::PcPackageV2>(package_);
    };
    ops.install_deps = [](const apis::model::PcPackageV2*) {
      return records::dep_mgr::DepsPtr(std::make_shared<NoDeps>());
    };
    // Copies the events as they stand at the revocation, to show what had happened before it. The
    // inner scope drops the cloud-save mutex before the engine's is taken, so this callback does
    // not hold both.
    ops.revoke_mini_task = [this](const Context&, std::uint64_t) {
      {
        std::lock_guard lock(saves_->mu);
        events_before_revoke_ = events_;
      }
      std::lock_guard lock(engine_.mu);
      revokes_++;
    };
    // A short period keeps the polling tests quick: 60 further polls take roughly 300 ms.
    ops.watch_period = 5ms;
    manager_->SetComposeOps(std::move(ops));
  }
  void TearDown() override { ManagerTest::TearDown(); }

  // The install disk stays empty, so Compose skips its disk comparison and no move is planned. The
  // default package number matches the fake package; passing 0 leaves the choice to the record for
  // the actions that allow it.
  ComposeRequest Req(std::uint64_t app, m::Composer_Action action, std::uint64_t package = 501) {
    ComposeRequest r;
    r.app_id = app;
    r.package_id = package;
    r.action = action;
    return r;
  }
  // Null when the store has no record, so callers that can't be sure check it before use.
  game_repo::PCGamePtr PC(std::uint64_t app) {
    auto pc = store_->GetPC(app);
    return pc ? *pc : nullptr;
  }
  // The record as the database holds it.
  m::PCGame Stored(std::uint64_t app) {
    // Stays a default message when the bucket or the key is absent. An absent record therefore
    // doesn't fail here but shows up as default field values in the caller's comparison.
    m::PCGame out;
    (void)db_->View([&](boltdb::Tx& tx) -> Error {
      auto b = tx.GetBucket(game_repo::kBucket);
      if (!b) return Error();
      auto v = b->Get(std::to_string(app));
      if (v) {
        m::Game g;
        g.ParseFromString(*v);
        out = g.pc_game();
      }
      return Error();
    });
    return out;
  }
  // A stored, installed game.
  game_repo::PCGamePtr Installed(std::uint64_t app, m::Game_Status status) {
    // Fetches or creates the record, so it can also be called from the package hook for a game
    // that a running compose has just created.
    auto got = store_->GetOrNew(app);
    EXPECT_TRUE(got.has_value());
    game_repo::PCGamePtr pc = got->first->PC();
    pc->SetStatus(status);
    pc->SetPackageId(501);
    pc->Composer()->SetAction(m::Composer_Action_INSTALL);
    pc->Composer()->SetStatus(m::Composer_Status_COMPLETED);
    // An Error converts to true when it holds a failure, so EXPECT_FALSE around a call that
    // returns one means the call must succeed. The same reading applies throughout these tests.
    EXPECT_FALSE(store_->SavePC({pc}));
    // With the directory in place the game counts as present on disk, so a later compose does not
    // forget its cloud-save baselines.
    fs::create_directories(pc->InstallDir());
    return pc;
  }

  std::vector<std::string> events_;
  std::shared_ptr<FakeSaves> saves_;
  FakeEngine engine_;
  apis::model::PcPackageV2 package_;
  bool no_package_ = false;
  std::function<void()> during_detail_;  // called while the package is fetched
  std::vector<std::uint64_t> detail_calls_;
  int revokes_ = 0;
  std::vector<std::string> events_before_revoke_;
  // Atomic because the watcher's thread increments it while the test reads it without the engine
  // mutex.
  std::atomic<int> state_calls_{0};
};

TEST_F(ComposeTest, NoneAndUnknownActionsRunTheInstall) {
  std::uint64_t app = 7;
  // None of these numbers is a verify or a pre-download, so Compose falls through to the install,
  // and the numeric action survives both in memory and in the stored record.
  for (int a : {0, 13, 99}) {
    const auto action = static_cast<m::Composer_Action>(a);
    ASSERT_FALSE(manager_->Compose(Context(), Req(app, action))) << a;
    EXPECT_EQ(engine_.Calls().back(), "install") << a;
    EXPECT_EQ(PC(app)->Composer()->Action(), action) << a;
    EXPECT_EQ(Stored(app).composer().action(), action) << a;
    // Gives apps 7, 17 and 27. Reusing one app would meet the composer still PREPARING, and
    // Compose would return success without calling the engine.
    app += 10;
  }
  EXPECT_EQ(engine_.Calls().size(), 3u);
}

// The start check: a game that the compose took as new and that got
// installed while the package was fetched is not composed again.
TEST_F(ComposeTest, AGameInstalledWhileANewComposePreparedIsRefused) {
  during_detail_ = [this] {
    during_detail_ = nullptr;
    // Compose noted the game as new before the fetch, so its own comparison after the fetch is
    // skipped. The refusal has to come from the start check, which is told that the game was taken
    // as new.
    Installed(7, m::Game_Status_READY_TO_PLAY);
  };
  Error err = manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "PC game changed while preparing composer");
  EXPECT_TRUE(engine_.Calls().empty());
  // The refusal comes before Compose touches the record, so the status written by the hook
  // survives.
  EXPECT_EQ(Stored(7).status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(conn_->StatusPushes().empty());
}

// The cloud-save baselines of a game whose files are gone are forgotten
// before its hand-offs are revoked and the record changes; a new game still
// takes the package's folder name.
TEST_F(ComposeTest, BaselinesAreForgottenBeforeTheRevocation) {
  ASSERT_FALSE(manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL)));
  // App 7 has no directory yet, so its files count as gone and the baselines are dropped. The
  // snapshot was taken inside the revocation, so finding "forget" in it proves the order.
  EXPECT_EQ(events_before_revoke_, std::vector<std::string>{"forget"});
  // Looking up the directory had provisionally named the folder "7". Had Compose not cleared that
  // name again, the package's name would not have been applied.
  EXPECT_EQ(PC(7)->InstallFolderName(), "Starfall");
}

TEST_F(ComposeTest, InstallRunsToReadyToPlayThroughTheWatcher) {
  ASSERT_FALSE(manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL)));
  game_repo::PCGamePtr pc = PC(7);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_PREPARING);
  EXPECT_EQ(pc->InstallFolderName(), "Starfall");
  EXPECT_EQ(pc->Name(), "Starfall");
  EXPECT_EQ(pc->Version(), "1.2.0");
  ASSERT_TRUE(pc->Launch());
  EXPECT_EQ(pc->Launch()->entry(), "bin/game");
  EXPECT_TRUE(manager_->IsComposing(7));
  // Read from the database: Compose saves the record before it returns, so a restart would find
  // the game composing.
  EXPECT_EQ(Stored(7).status(), m::Game_Status_COMPOSING);
  ASSERT_EQ(engine_.Calls(), std::vector<std::string>{"install"});
  // The key reaches the engine because this is a real install; for a pre-download Compose hands
  // over an empty one.
  EXPECT_EQ(engine_.configs[0].encryption_key, "key");
  EXPECT_EQ(engine_.configs[0].install_dir, dir_ + "/data/games/Starfall");
  EXPECT_EQ(engine_.configs[0].cache_dir, dir_ + "/data/support/7");
  EXPECT_EQ(revokes_, 1);

  engine_.Set(7, "COMPOSING", 10, 100);
  ASSERT_TRUE(Eventually([&] { return pc->Composer()->Status() == m::Composer_Status_DOING; }));
  // Waited for separately, because seeing DOING does not by itself prove that the progress has
  // been copied into the stats.
  ASSERT_TRUE(Eventually([&] { return pc->Composer()->Stats()->Download()->Processed() == 10; }));
  // The fake reports speeds of 1000 and 2000; the first of them is the receiving speed.
  EXPECT_EQ(pc->Composer()->Stats()->NetworkRecvSpeedBps(), 1000u);
  engine_.Set(7, "NORMAL");
  ASSERT_TRUE(Eventually([&] { return !manager_->IsComposing(7); }));
  // The record and the pushes are read after the background work is done, so the checks below
  // don't depend on how far it got when IsComposing turned false.
  manager_->WaitBackgroundIdle();
  EXPECT_EQ(pc->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_COMPLETED);
  // The progress of 10 is cleared on completion, so a finished game doesn't show an old download.
  EXPECT_EQ(pc->Composer()->Stats()->Download()->Processed(), 0u);
  EXPECT_EQ(Stored(7).status(), m::Game_Status_READY_TO_PLAY);

  std::vector<StatusPush> pushes = conn_->StatusPushes();
  // Three pushes for many polls: one from Compose, one for the change to DOING and one for
  // completion. The progress update to 10 of 100 adds no status push.
  ASSERT_EQ(pushes.size(), 3u);
  EXPECT_EQ(pushes[0].composer_status(), m::Composer_Status_PREPARING);
  // Compose notes the earlier status before it sets COMPOSING, so the first push can still say
  // where the game came from.
  EXPECT_EQ(pushes[0].prev_status(), m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(pushes[1].composer_status(), m::Composer_Status_DOING);
  EXPECT_EQ(pushes[2].composer_status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(pushes[2].status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(pushes[2].prev_status(), m::Game_Status_COMPOSING);
}

TEST_F(ComposeTest, TheWatcherSavesOnEveryFiring) {
  ASSERT_FALSE(manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL)));
  game_repo::PCGamePtr pc = PC(7);
  engine_.Set(7, "COMPOSING", 10, 100);
  ASSERT_TRUE(Eventually([&] { return manager_->WatcherSaves() >= 1; }));
  // Idle firings save too.
  const std::uint64_t saved_before = manager_->WatcherSaves();
  // The engine state stays at 10 of 100 here, so these 20 further saves can't come from new
  // progress.
  ASSERT_TRUE(Eventually([&] { return manager_->WatcherSaves() >= saved_before + 20; }));
  engine_.Set(7, "COMPOSING", 20, 100);
  // Checks the database and not the shared in-memory record, which would show 20 even if the
  // watcher had stopped saving.
  ASSERT_TRUE(
      Eventually([&] { return Stored(7).composer().stats().download().processed() == 20; }));
  engine_.Set(7, "DOWNLOADED");
  ASSERT_TRUE(Eventually([&] { return !manager_->IsComposing(7); }));
  // Read without waiting for background work, so this also requires the final save to be done by
  // the time IsComposing turns false.
  EXPECT_EQ(Stored(7).composer().status(), m::Composer_Status_COMPLETED);
}

TEST_F(ComposeTest, AWatcherRetriesEngineStateFailuresWithoutLimit) {
  ASSERT_FALSE(manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL)));
  {
    std::lock_guard lock(engine_.mu);
    engine_.state_error = errors::New("state file gone");
  }
  // Taken after the error is in place, so each of the 60 further polls counted below meets it.
  const int calls = state_calls_.load();
  ASSERT_TRUE(Eventually([&] { return state_calls_.load() >= calls + 60; }));
  EXPECT_TRUE(manager_->IsComposing(7));
  game_repo::PCGamePtr pc = PC(7);
  // Failed polls leave the record as it was: still PREPARING and without a composer error. A lost
  // state file is not treated as a failed compose.
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_PREPARING);
  EXPECT_FALSE(pc->Composer()->Error());
  {
    std::lock_guard lock(engine_.mu);
    engine_.state_error = Error();
  }
  engine_.Set(7, "NORMAL");
  ASSERT_TRUE(Eventually([&] { return !manager_->IsComposing(7); }));
  manager_->WaitBackgroundIdle();
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_COMPLETED);
  std::vector<StatusPush> pushes = conn_->StatusPushes();
  // One push from Compose and one for completion. The failed polls push nothing, and there is no
  // DOING because the engine goes from PREPARING straight to NORMAL.
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].composer_status(), m::Composer_Status_COMPLETED);
}

TEST_F(ComposeTest, WithoutAKeyInstallPreDownloadsAndVerifyIsRefused) {
  package_.mutable_install_param()->clear_encryption_key();
  ASSERT_FALSE(manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL)));
  game_repo::PCGamePtr pc = PC(7);
  // The record keeps the rewritten action, so a later Resume asks for the pre-download and not for
  // the install.
  EXPECT_EQ(pc->Composer()->Action(), m::Composer_Action_PRE_DOWNLOAD);
  EXPECT_EQ(engine_.Calls(), std::vector<std::string>{"download"});
  EXPECT_TRUE(engine_.configs[0].encryption_key.empty());
  engine_.Set(7, "DOWNLOADED");
  ASSERT_TRUE(Eventually([&] { return !manager_->IsComposing(7); }));
  // A finished pre-download completes the composer but leaves the game COMPOSING, since nothing
  // playable is installed. Compare READY_TO_PLAY after a full install.
  EXPECT_EQ(pc->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_COMPLETED);

  Installed(8, m::Game_Status_READY_TO_PLAY);
  // VERIFY may come without a package id; Compose then takes 501 from the record. The request gets
  // as far as the key check, where VERIFY has no pre-download to fall back to.
  Error err = manager_->Compose(Context(), Req(8, m::Composer_Action_VERIFY, 0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "encryption key is required for VERIFY");
}

TEST_F(ComposeTest, RefusalsOfCompose) {
  // App 7 has no record, so it counts as new, and an update needs an installed game. This is
  // decided before the package is looked at.
  Error err = manager_->Compose(Context(), Req(7, m::Composer_Action_UPDATE));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "game not found, can't UPDATE");
  err = manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL, 0));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "package id is required for INSTALL");
  // The game must have a record that says PLAYING. App 7 is left alone so that the later cases can
  // still treat it as new.
  Installed(8, m::Game_Status_PLAYING);
  err = manager_->Compose(Context(), Req(8, m::Composer_Action_UPDATE));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "game is playing");
  no_package_ = true;
  err = manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "app 7 package 501 pc_package is nil");
  no_package_ = false;
  // The folder name is checked only while the record has none. Compose clears the provisional name
  // from the directory lookup first; otherwise the name "7" would make it skip this check.
  package_.set_install_path("../escape");
  err = manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL));
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("is not a folder name"), std::string::npos);
  EXPECT_TRUE(engine_.Calls().empty());
  EXPECT_TRUE(conn_->StatusPushes().empty());
}

TEST_F(ComposeTest, ARefusedEngineStartRollsTheRecordBack) {
  game_repo::PCGamePtr pc = Installed(8, m::Game_Status_READY_TO_PLAY);
  // Set in memory only. Compose overwrites it with the title "Starfall", so finding it again after
  // the refusal proves that the rollback restored the in-memory record.
  pc->SetName("Old name");
  engine_.start_error = errors::New("app is already running");
  Error err = manager_->Compose(Context(), Req(8, m::Composer_Action_UPDATE));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "app is already running");
  EXPECT_EQ(pc->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_COMPLETED);
  // INSTALL is what the record held before; Compose had already changed it to UPDATE when the
  // engine refused.
  EXPECT_EQ(pc->Composer()->Action(), m::Composer_Action_INSTALL);
  EXPECT_EQ(pc->Name(), "Old name");
  // The game is registered as composing only after the engine has accepted the task, so a refusal
  // leaves no watcher behind.
  EXPECT_FALSE(manager_->IsComposing(8));
  EXPECT_TRUE(conn_->StatusPushes().empty());

  // The next compose is not mistaken for one already running.
  engine_.start_error = Error();
  ASSERT_FALSE(manager_->Compose(Context(), Req(8, m::Composer_Action_UPDATE)));
  // The refused start counts as one and the accepted one as the second. If PREPARING had been left
  // behind, Compose would have returned success without calling the engine, and the count would be
  // 1.
  EXPECT_EQ(engine_.Calls().size(), 2u);
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_PREPARING);
}

TEST_F(ComposeTest, PauseRecordsPausedWhateverTheEngineAnswers) {
  Error err = manager_->Pause(Context(), 7);
  ASSERT_TRUE(err);  // no record
  Installed(8, m::Game_Status_READY_TO_PLAY);
  err = manager_->Pause(Context(), 8);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "game is not composing");

  ASSERT_FALSE(manager_->Compose(Context(), Req(7, m::Composer_Action_INSTALL)));
  engine_.Set(7, "COMPOSING", 1, 10);
  game_repo::PCGamePtr pc = PC(7);
  // Pause accepts both PREPARING and DOING; waiting for DOING tests it on a task that is really
  // under way.
  ASSERT_TRUE(Eventually([&] { return pc->Composer()->Status() == m::Composer_Status_DOING; }));
  engine_.pause_error = errors::New("pause refused");  // ignored
  ASSERT_FALSE(manager_->Pause(Context(), 7));
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_EQ(Stored(7).composer().status(), m::Composer_Status_PAUSED);
  // The first watcher must be gone before the resume, or it could still act on the record that the
  // second run is using.
  ASSERT_TRUE(Eventually([&] { return !manager_->IsComposing(7); }));

  // Resume runs the install again.
  ASSERT_FALSE(manager_->Resume(Context(), 7));
  EXPECT_EQ(engine_.Calls().back(), "install");
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_PREPARING);
  // The composer is PREPARING again, so Resume refuses by itself. Passed on to Compose, the
  // request would have met the busy check and returned success.
  err = manager_->Resume(Context(), 7);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "composer is not paused");
}

TEST_F(ComposeTest, UninstallRemovesTheCloudSavesAndThenTheGame) {
  game_repo::PCGamePtr pc = Installed(8, m::Game_Status_READY_TO_PLAY);
  // Goes through Compose to cover its early branch, which hands over to Uninstall before the play
  // gate is taken.
  ASSERT_FALSE(manager_->Compose(Context(), Req(8, m::Composer_Action_UNINSTALL)));
  manager_->WaitBackgroundIdle();
  // Cloud saves are stopped first and their data removed before the engine deletes the game; they
  // are let go again once the engine is done.
  EXPECT_EQ(saves_->Events(),
            (std::vector<std::string>{"quiesce", "remove_data", "engine_uninstall", "unquiesce"}));
  EXPECT_FALSE(store_->Get(8).has_value());
  std::vector<StatusPush> pushes = conn_->StatusPushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[0].status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(pushes[0].composer_action(), m::Composer_Action_UNINSTALL);
  EXPECT_EQ(pushes[0].composer_status(), m::Composer_Status_DOING);
  EXPECT_EQ(pushes[1].app_id(), 8u);
  // By now the record is deleted, so the closing push describes a game without one: not installed,
  // no action, unknown composer status.
  EXPECT_EQ(pushes[1].status(), m::Game_Status_NOT_INSTALLED);
  EXPECT_EQ(pushes[1].prev_status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(pushes[1].composer_action(), m::Composer_Action_NONE);
  EXPECT_EQ(pushes[1].composer_status(), m::Composer_Status_UNKNOWN);
  // A gate still in use here would make the next launch or compose of this app wait.
  EXPECT_EQ(manager_->Gates().GatesInUse(), 0u);
}

TEST_F(ComposeTest, AFailedCloudSaveRemovalStopsTheUninstall) {
  game_repo::PCGamePtr pc = Installed(8, m::Game_Status_READY_TO_PLAY);
  saves_->remove_error = errors::New("saves folder busy");
  Error err = manager_->Uninstall(Context(), 8);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "saves folder busy");
  manager_->WaitBackgroundIdle();
  // The quiesce is released on the failure path too, and the engine is not reached: while the
  // saves can't be removed, the game stays.
  EXPECT_EQ(saves_->Events(), (std::vector<std::string>{"quiesce", "remove_data", "unquiesce"}));
  EXPECT_EQ(revokes_, 0);
  EXPECT_EQ(pc->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(Stored(8).status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(engine_.Calls().empty());
  EXPECT_TRUE(conn_->StatusPushes().empty());
  EXPECT_EQ(manager_->Gates().GatesInUse(), 0u);
}

TEST_F(ComposeTest, AFailedRemovalIsSavedAndPushed) {
  Installed(8, m::Game_Status_READY_TO_PLAY);
  engine_.uninstall_error = errors::New("failed to remove directory");
  // The call succeeds because the engine's removal runs in the background. Its failure is reported
  // through the record and a push, not through this return value.
  ASSERT_FALSE(manager_->Uninstall(Context(), 8));
  manager_->WaitBackgroundIdle();
  EXPECT_EQ(saves_->Events(),
            (std::vector<std::string>{"quiesce", "remove_data", "engine_uninstall", "unquiesce"}));
  game_repo::PCGamePtr pc = PC(8);
  ASSERT_TRUE(pc);
  EXPECT_EQ(pc->Composer()->Status(), m::Composer_Status_FAILED);
  EXPECT_EQ(Stored(8).composer().status(), m::Composer_Status_FAILED);
  EXPECT_EQ(Stored(8).composer().action(), m::Composer_Action_UNINSTALL);
  std::vector<StatusPush> pushes = conn_->StatusPushes();
  ASSERT_EQ(pushes.size(), 2u);
  EXPECT_EQ(pushes[1].composer_status(), m::Composer_Status_FAILED);
  EXPECT_EQ(pushes[1].composer_error().reason(), "failed to remove directory");

  // Resume runs the uninstall again.
  engine_.uninstall_error = Error();
  // Resume accepts FAILED as well as PAUSED, and the stored action is still UNINSTALL, so Compose
  // sends the request to Uninstall again.
  ASSERT_FALSE(manager_->Resume(Context(), 8));
  manager_->WaitBackgroundIdle();
  EXPECT_FALSE(store_->Get(8).has_value());
}

TEST_F(ComposeTest, UninstallRefusals) {
  Error err = manager_->Uninstall(Context(), 7);
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, boltdb::ErrNotFound));
  Installed(8, m::Game_Status_PLAYING);
  err = manager_->Uninstall(Context(), 8);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "game is not uninstallable, status: PLAYING");
  // Pausing an uninstall.
  game_repo::PCGamePtr pc = Installed(9, m::Game_Status_COMPOSING);
  // Builds a running uninstall by hand. The game has to be COMPOSING, because Pause checks that
  // first and would otherwise answer "game is not composing".
  pc->Composer()->SetAction(m::Composer_Action_UNINSTALL);
  pc->Composer()->SetStatus(m::Composer_Status_DOING);
  err = manager_->Pause(Context(), 9);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "game is uninstalling");
  EXPECT_TRUE(engine_.Calls().empty());
}

TEST_F(ComposeTest, UninstallWaitsForTheAfterExitSaveStep) {
  Installed(8, m::Game_Status_READY_TO_PLAY);
  // Imitates a game whose process has ended while its save step still runs: save_exited is set but
  // save_done is open.
  auto entry = std::make_shared<PlayingGameEntry>();
  entry->save_done = std::make_shared<core::tasks::State>();
  entry->exit_handled = std::make_shared<core::tasks::State>();
  entry->save_exited.store(true);
  ASSERT_TRUE(manager_->AddPlaying(8, entry));

  // A request that ends while the save step runs changes nothing.
  auto [ctx, cancel] = context::WithTimeout(Context(), 50ms);
  Error err = manager_->Uninstall(ctx, 8);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(saves_->Events().empty());
  EXPECT_TRUE(engine_.Calls().empty());

  std::atomic<bool> done{false};
  Error result;
  std::thread t([&] {
    result = manager_->Uninstall(Context(), 8);
    done = true;
  });
  // Waits until the manager reports the save step as pending; the uninstall must not have
  // finished, because save_done is still open.
  ASSERT_TRUE(Eventually([&] { return manager_->SaveExitPending(8); }));
  EXPECT_FALSE(done.load());
  entry->save_done->Close();
  (void)manager_->RemovePlaying(8);
  // The join comes before the read of result, which is a plain variable written by the other
  // thread.
  t.join();
  EXPECT_FALSE(result) << result.message();
  manager_->WaitBackgroundIdle();
  EXPECT_FALSE(store_->Get(8).has_value());
}

TEST_F(ComposeTest, CloudSaveStepsAroundALaunch) {
  server_api::test::TwoAccounts accounts;
  Result<settings::AccountSessionRef> session = settings::CaptureAccountSession();
  ASSERT_TRUE(session && *session) << (session ? "null" : session.error().message());
  ComposeOps ops = manager_->Ops();
  // Captures the test's session by reference, so the unsynced-launch checks below find an account
  // to ask about.
  ops.capture_launch_session = [&](const Context&) { return session; };
  manager_->SetComposeOps(ops);

  // Without cloud save: only the unfinished file task counts.
  EXPECT_TRUE(manager_->BeforeSaveLaunch(Context(), 7, dir_, nullptr, nullptr));
  saves_->pending = true;
  auto refused = manager_->BeforeSaveLaunch(Context(), 7, dir_, nullptr, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrCloudSaveTaskPending));
  EXPECT_EQ(api_errors::GetCode(refused.error()), api_errors::kCodeCloudSaveTaskPending);
  // An error from the question is handled like an unfinished task: when the state can't be
  // determined, the launch is refused.
  saves_->pending = Fail(errors::PathErrorFromErrno("open", "/saves/tasks", EACCES));
  {
    // The refusal names the type of the question's error ("<nil>" when it
    // answered pending).
    log_capture::ScopedCapture log("gamemgr", logging::Level::kWarn);
    EXPECT_TRUE(errors::Is(manager_->CheckUnsyncedLaunch(Context(), 7), ErrCloudSaveTaskPending));
    saves_->pending = true;
    EXPECT_TRUE(errors::Is(manager_->CheckUnsyncedLaunch(Context(), 7), ErrCloudSaveTaskPending));
    std::vector<std::string> types;
    // The capture may hold other records, so only those with the refusal's message are examined.
    for (const logging::Log& r : log->Records()) {
      if (r.message != "unfinished cloud save task prevented game launch") continue;
      auto it = r.fields.find("error_type");
      ASSERT_NE(it, r.fields.end());
      types.push_back(logging::ValueText(it->second));
    }
    // The order follows the two calls: first the failed question, logged with its error type, then
    // the plain pending answer, which has no error.
    EXPECT_EQ(types, (std::vector<std::string>{"lumora::core::errors::PathError", "<nil>"}));
  }
  ops.capture_launch_session = [](const Context&) -> Result<settings::AccountSessionRef> {
    return Fail(settings::ErrAccountChanged);
  };
  manager_->SetComposeOps(ops);
  // The unfinished-task answer is still scripted as true, so the launch is allowed because no
  // session could be captured, not because nothing is pending.
  EXPECT_FALSE(manager_->CheckUnsyncedLaunch(Context(), 7));  // nobody to check: allowed
  EXPECT_TRUE(saves_->syncs.empty());

  // With cloud save: an allowed launch holds the account until released.
  saves_->sync_answer.first.allow_launch = true;
  const std::int64_t leases = accounts.store().LeasesForTesting();
  auto allowed = manager_->BeforeSaveLaunch(Context(), 7, dir_, *session, nullptr);
  ASSERT_TRUE(allowed) << allowed.error().message();
  ASSERT_EQ(saves_->syncs.size(), 1u);
  EXPECT_EQ(saves_->syncs[0].phase, "before_launch");
  EXPECT_EQ(saves_->syncs[0].user_id, (*session)->UserID());
  EXPECT_EQ(saves_->syncs[0].install_dir, dir_);
  // One lease more than before: the allowed launch holds the session until its release function
  // runs, and the next check sees the count go back.
  EXPECT_EQ(accounts.store().LeasesForTesting(), leases + 1);
  (*allowed)();
  EXPECT_EQ(accounts.store().LeasesForTesting(), leases);

  // Forbidden with a message: code 103; without one, the sync's error.
  saves_->sync_answer = {CloudSaveResult{}, Error()};
  saves_->sync_answer.first.message = "conflict";
  auto blocked = manager_->BeforeSaveLaunch(Context(), 7, dir_, *session, nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(api_errors::GetCode(blocked.error()), api_errors::kCodeCloudSaveBlockedLaunch);
  // Kept in a variable so that errors::Is can recognise this very error, first in the refused
  // launch and later in the after-exit result.
  const Error sync_err = errors::New("sync failed");
  saves_->sync_answer = {CloudSaveResult{}, sync_err};
  auto failed = manager_->BeforeSaveLaunch(Context(), 7, dir_, *session, nullptr);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(errors::Is(failed.error(), sync_err));

  // The previous run's after-exit result with the same session and directory.
  auto previous = std::make_shared<PlayingGameEntry>();
  // Session and directory both match those of the next launch, which is what lets it take over
  // this run's result.
  previous->save_session = AccountSession{(*session)->UserID(), *session};
  previous->save_install_dir = dir_;
  const std::size_t syncs = saves_->syncs.size();
  // Uses the answer scripted last, so the synchronisation fails and the error ends up in the
  // entry's save_exit.
  manager_->AfterSaveExit(previous, 7);
  ASSERT_EQ(saves_->syncs.size(), syncs + 1);
  EXPECT_EQ(saves_->syncs.back().phase, "after_exit");
  EXPECT_TRUE(errors::Is(previous->save_exit.err, sync_err));
  // Puts a conflict beside the error that is still stored there. The expected code shows that a
  // forbidding message wins over the error.
  previous->save_exit.result.allow_launch = false;
  previous->save_exit.result.message = "conflict";
  auto reused =
      manager_->BeforeSaveLaunch(Context(), 7, dir_, previous->save_session->ref, previous);
  ASSERT_FALSE(reused);
  EXPECT_EQ(api_errors::GetCode(reused.error()), api_errors::kCodeCloudSaveBlockedLaunch);
  EXPECT_EQ(saves_->syncs.size(), syncs + 1);  // nothing synchronised again
}

TEST_F(ComposeTest, ALogoutWaitsForTheAfterExitStepsOfThatUserOnly) {
  auto entry = [](std::uint64_t user) {
    auto e = std::make_shared<PlayingGameEntry>();
    e->save_done = std::make_shared<core::tasks::State>();
    e->exit_handled = std::make_shared<core::tasks::State>();
    e->save_exited.store(true);
    e->account_user_id = user;
    return e;
  };
  EXPECT_FALSE(manager_->WaitLegacySaveExitForUser(Context(), 42));  // nothing running
  // Two runs of user 42 show that the wait covers all of that user's games; the run of user 43
  // must not hold it up.
  auto a = entry(42), b = entry(42), other = entry(43);
  ASSERT_TRUE(manager_->AddPlaying(1, a));
  ASSERT_TRUE(manager_->AddPlaying(2, b));
  ASSERT_TRUE(manager_->AddPlaying(3, other));
  auto [ctx, cancel] = context::WithTimeout(Context(), 20ms);
  EXPECT_TRUE(manager_->WaitLegacySaveExitForUser(ctx, 42));  // ends with the context
  cancel();
  std::atomic<bool> done{false};
  std::thread t([&] {
    EXPECT_FALSE(manager_->WaitLegacySaveExitForUser(Context(), 42));
    done = true;
  });
  a->save_done->Close();
  // Fails if the wait has ended although only the first of the two save steps is done. It can't
  // fail wrongly when the thread is slow, since done is then still false.
  EXPECT_FALSE(done.load() && !b->save_done->Done().Fired());
  b->save_done->Close();
  t.join();
  EXPECT_TRUE(done.load());
  // The save step of user 43 is still open although the wait has ended, so it was not waited for.
  EXPECT_FALSE(other->save_done->Done().Fired());
}

TEST(PlayGateTest, CallersAreAdmittedInOrderAndACancelledWaiterLeavesNoGate) {
  PlayGates gates;
  // Holds the gate of app 1 for most of the test, so that later callers have to queue behind it.
  auto first = gates.Lock(Context(), 1);
  ASSERT_TRUE(first);
  // Another app does not wait.
  auto other = gates.Lock(Context(), 2);
  ASSERT_TRUE(other);
  (*other)();

  std::vector<int> order;
  std::mutex mu;
  std::atomic<int> waiting{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 3; ++i) {
    // Each starts to wait only after the previous one is queued.
    ASSERT_TRUE(
        Eventually([&] { return gates.WaitersForTesting(1) == static_cast<std::size_t>(i); }));
    ts.emplace_back([&, i] {
      waiting++;
      auto r = gates.Lock(Context(), 1);
      ASSERT_TRUE(r);
      {
        std::lock_guard lock(mu);
        // Recorded while the gate is held, so the vector shows the order of admission and not the
        // order in which the threads happened to run afterwards.
        order.push_back(i);
      }
      (*r)();
    });
  }
  ASSERT_TRUE(Eventually([&] { return gates.WaitersForTesting(1) == 3u; }));
  // Joins as the fourth in line and gives up after 10 ms while the gate is still held, so it has
  // to leave the queue without having been admitted.
  auto [ctx, cancel] = context::WithTimeout(Context(), 10ms);
  auto late = gates.Lock(ctx, 1);
  cancel();
  EXPECT_FALSE(late);
  (*first)();
  (*first)();  // a second call does nothing
  for (auto& t : ts) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  // Covers both apps: the gate entry goes away with its last holder or waiter, the cancelled one
  // included.
  EXPECT_EQ(gates.GatesInUse(), 0u);
}

TEST(InstanceSavesTest, OverlapsWaitsAndRefusals) {
  // A writable array, because mkdtemp replaces the trailing X characters in place.
  char tmpl[] = "/tmp/lumora-leases-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string root = tmpl;
  fs::create_directories(root + "/A/inner");
  fs::create_directories(root + "/B");
  // Letter case and a trailing slash make no difference, and a parent overlaps its child.
  // Comparison goes by whole path components, so "gamer" does not lie inside "game".
  EXPECT_TRUE(DirectoriesOverlap("/x/Game", "/x/game/"));
  EXPECT_TRUE(DirectoriesOverlap("/x/game", "/x/game/sub"));
  EXPECT_FALSE(DirectoriesOverlap("/x/game", "/x/gamer"));

  InstanceSaves saves;
  auto a = saves.ReserveLegacySaveFiles(Context(), 1, 42, root + "/A");
  ASSERT_TRUE(a) << a.error().message();
  // The same game and account while it runs.
  auto again = saves.ReserveInstanceSave(Context(), 1, 42, root + "/A", true);
  ASSERT_FALSE(again);
  EXPECT_TRUE(errors::Is(again.error(), ErrFilesInUse));
  // Another game inside A's directory.
  auto inner = saves.ReserveLegacySaveFiles(Context(), 2, 42, root + "/A/inner");
  ASSERT_FALSE(inner);
  EXPECT_TRUE(errors::Is(inner.error(), ErrFilesInUse));
  // A missing directory.
  EXPECT_FALSE(saves.ReserveLegacySaveFiles(Context(), 3, 42, root + "/missing"));
  // A new launch of game 1 waits for the lease; cancelled, it leaves nothing.
  auto [ctx, cancel] = context::WithTimeout(Context(), 20ms);
  EXPECT_FALSE(saves.ReserveLegacySaveFiles(ctx, 1, 42, root + "/A"));
  cancel();
  // Just the first lease is left; the refused and the cancelled requests have left none behind.
  EXPECT_EQ(saves.LiveLeases(), 1u);

  // Once A has exited, B inside waits for its release and then succeeds.
  (*a)->MarkExited();
  // The release may come before or after the reservation below starts to wait. Both orders must
  // succeed, because the first game is already marked as exited.
  std::thread release([&] { (*a)->Release(); });
  auto inner2 = saves.ReserveLegacySaveFiles(Context(), 2, 42, root + "/A/inner");
  release.join();
  ASSERT_TRUE(inner2) << inner2.error().message();
  (*inner2)->Release();
  EXPECT_FALSE(saves.WaitInstanceSaves(Context(), 0));
  EXPECT_EQ(saves.LiveLeases(), 0u);
  fs::remove_all(root);
}

}  // namespace
}  // namespace lumora::gamemgr::pcgamemgr
