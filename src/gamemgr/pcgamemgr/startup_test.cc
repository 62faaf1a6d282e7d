// The start-up reset, the shutdown stop, the re-keying and the force stop's
// preparation over a real database file and real process groups.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/tasks/tasks.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/playgate.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "platform/execx/command.h"
#include "platform/process_group/process_group.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace boltdb = core::boltdb;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using namespace std::chrono_literals;

// The tests drive a real manager over a database file, with the engine's uninstall and pause
// replaced by hooks that only note the app id in sets guarded by mu_. A test seeds records with
// NewPC, adds a live process group with StartPlaying where one is needed, calls the manager and
// then checks Stored, which reads the database through a new store, so state held only in the
// manager's own store cannot satisfy a check. Hooks may run on background tasks, so tests wait for
// the manager to be idle or for the call to return before they read the sets.
class StartupTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    // A fatal failure inside OpenManager only leaves that function; the macro makes SetUp return
    // as well, before manager_ is used while null. With kUnread there is no conn_, so HasPush
    // cannot be used in these tests.
    ASSERT_NO_FATAL_FAILURE(OpenManager("lumora-pcgamemgr-startup", testing::Pushes::kUnread));
    // The current hooks are fetched, two are replaced and the whole set is put back, so the
    // remaining ones keep their values.
    ComposeOps ops = manager_->Ops();
    ops.uninstall = [this](const EngineConfig& cfg) {
      std::lock_guard lock(mu_);
      uninstalled_.insert(cfg.app_id);
      return Error();
    };
    ops.pause = [this](const EngineConfig& cfg) {
      std::lock_guard lock(mu_);
      paused_.insert(cfg.app_id);
      return Error();
    };
    manager_->SetComposeOps(ops);
    PlayOps play = manager_->PlayHooks();
    play.sync_meta = [](const Context&, std::uint64_t) { return Error(); };
    manager_->SetPlayOps(play);
  }
  void TearDown() override {
    // Runs before the base class destroys the manager, so no sleeper outlives its test. The result
    // is dropped because a test may have ended the group already.
    for (auto& g : groups_) (void)g->Stop();
    ManagerTest::TearDown();
  }

  // Hides the base helper of the same name. The package id and composer state are set in the edit
  // callback, which runs before the save, so one save stores them all. The package id is ten times
  // the id: game 5 gets 50.
  game_repo::PCGamePtr NewPC(std::uint64_t id, m::Game_Status status,
                             m::Composer_Action action = m::Composer_Action_NONE,
                             m::Composer_Status cs = m::Composer_Status_UNKNOWN) {
    return ManagerTest::NewPC(id, status, [&](const game_repo::PCGamePtr& pc) {
      pc->SetPackageId(id * 10);
      pc->Composer()->SetAction(action);
      pc->Composer()->SetStatus(cs);
    });
  }
  // The record as the database file holds it, read by a fresh store.
  game_repo::GamePtr Stored(std::uint64_t id) {
    game_repo::MoveRecords moves;
    game_repo::Store fresh(*db_, moves);
    Result<game_repo::GamePtr> g = fresh.Get(id);
    // Null stands for any failed read, not just a missing record.
    return g ? *g : nullptr;
  }
  // A process group running `sleep`, recorded as the app's playing game.
  PlayingGameEntryPtr StartPlaying(std::uint64_t id) {
    platform::execx::Cmd cmd = platform::execx::Command("/bin/sleep", {"300"});
    auto group = platform::process_group::New(std::move(cmd));
    EXPECT_TRUE(group.has_value());
    ProcessGroupPtr pg(std::move(*group));
    // An Error is true when it holds a failure, so EXPECT_FALSE means success here and throughout
    // these tests. ASSERT macros need a function returning void, hence EXPECT in this helper.
    EXPECT_FALSE(pg->Start());
    // Shares ownership with the entry, so TearDown can still stop the group after the manager has
    // dropped the game.
    groups_.push_back(pg);
    auto entry = std::make_shared<PlayingGameEntry>();
    entry->pg = pg;
    entry->wrapper_pid = pg->Pid();
    EXPECT_TRUE(manager_->AddPlaying(id, entry));
    return entry;
  }
  // Signal 0 delivers nothing and only tests that the pid exists. An ended but unreaped child
  // still counts as alive, so a group must be waited for before this can turn false.
  static bool Alive(int pid) { return ::kill(pid, 0) == 0; }
  std::set<std::uint64_t> Uninstalled() {
    std::lock_guard lock(mu_);
    return uninstalled_;
  }
  std::set<std::uint64_t> Paused() {
    std::lock_guard lock(mu_);
    return paused_;
  }

  std::vector<ProcessGroupPtr> groups_;
  std::mutex mu_;
  std::set<std::uint64_t> uninstalled_, paused_;
};

TEST_F(StartupTest, ResetBringsStoredStatusesBackToRestAndRunsInterruptedUninstalls) {
  // Games 1 to 3 were cut off in mid-activity, 4 to 6 already rest in a composer state that must
  // survive, 7 and 8 are unfinished uninstalls, and 9 is the untouched control.
  NewPC(1, m::Game_Status_PLAYING);
  NewPC(2, m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_DOING);
  NewPC(3, m::Game_Status_COMPOSING, m::Composer_Action_UPDATE, m::Composer_Status_PREPARING);
  NewPC(4, m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_PAUSED);
  NewPC(5, m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_FAILED);
  NewPC(6, m::Game_Status_COMPOSING, m::Composer_Action_PRE_DOWNLOAD, m::Composer_Status_COMPLETED);
  NewPC(7, m::Game_Status_COMPOSING, m::Composer_Action_UNINSTALL, m::Composer_Status_DOING);
  NewPC(8, m::Game_Status_COMPOSING, m::Composer_Action_UNINSTALL, m::Composer_Status_FAILED);
  NewPC(9, m::Game_Status_READY_TO_PLAY);

  manager_->ResetStatus(std::chrono::hours(1));
  manager_->WaitBackgroundIdle();

  EXPECT_EQ(Stored(1)->PC()->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(Stored(2)->PC()->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_EQ(Stored(2)->PC()->Status(), m::Game_Status_COMPOSING);
  EXPECT_EQ(Stored(3)->PC()->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_EQ(Stored(4)->PC()->Composer()->Status(), m::Composer_Status_PAUSED);
  EXPECT_EQ(Stored(5)->PC()->Composer()->Status(), m::Composer_Status_FAILED);
  EXPECT_EQ(Stored(6)->PC()->Composer()->Status(), m::Composer_Status_COMPLETED);
  EXPECT_EQ(Stored(9)->PC()->Status(), m::Game_Status_READY_TO_PLAY);
  // The interrupted and the failed uninstall ran again and removed the games.
  EXPECT_EQ(Uninstalled(), (std::set<std::uint64_t>{7, 8}));
  // The uninstall hook reported success, so the records are gone rather than left COMPOSING.
  EXPECT_EQ(Stored(7), nullptr);
  EXPECT_EQ(Stored(8), nullptr);
}

TEST_F(StartupTest, ResetThatOutlastsItsTimeOutGoesOnInTheBackground) {
  NewPC(1, m::Game_Status_PLAYING);
  NewPC(2, m::Game_Status_COMPOSING, m::Composer_Action_UNINSTALL, m::Composer_Status_DOING);
  // The uninstall waits for the game's play gate, which the test holds.
  Result<std::function<void()>> gate = manager_->LockPlay(Context(), 2);
  // The result holds the function that releases the gate. It has to be called before
  // WaitBackgroundIdle, or the blocked uninstall would keep that wait from ending.
  ASSERT_TRUE(gate);
  manager_->ResetStatus(1ms);  // returns although the reset has not finished
  EXPECT_TRUE(Uninstalled().empty());
  (*gate)();
  // The reset runs as one of the manager's own tasks: this waits for it too.
  manager_->WaitBackgroundIdle();
  EXPECT_EQ(Uninstalled(), (std::set<std::uint64_t>{2}));
  EXPECT_EQ(Stored(1)->PC()->Status(), m::Game_Status_READY_TO_PLAY);
}

TEST_F(StartupTest, StopAnythingStopsManagedGamesPausesComposesAndSparesLocalGames) {
  NewPC(1, m::Game_Status_PLAYING);
  game_repo::PCGamePtr local = NewPC(2, m::Game_Status_PLAYING);
  game_repo::LocalInstallRecord rec;
  rec.set_install_dir(dir_ + "/local");
  rec.set_executable_path(dir_ + "/local/game");
  // NewPC has already saved the record, so the local binding needs the second save below to reach
  // the database.
  local->SetLocalInstall(&rec);
  ASSERT_FALSE(store_->SavePC({local}));
  game_repo::PCGamePtr composing =
      NewPC(3, m::Game_Status_COMPOSING, m::Composer_Action_INSTALL, m::Composer_Status_DOING);
  // NewPC only writes the record; this registers the game with the manager as composing.
  manager_->AddComposing(3, composing);

  PlayingGameEntryPtr managed = StartPlaying(1);
  // Both games have a live group and the status PLAYING, so the local binding alone decides which
  // one is spared.
  PlayingGameEntryPtr spared = StartPlaying(2);

  EXPECT_FALSE(manager_->StopAnything(Context()));
  EXPECT_FALSE(manager_->Stopping());
  EXPECT_FALSE(Alive(managed->wrapper_pid));
  EXPECT_EQ(manager_->GetPlaying(1), nullptr);
  EXPECT_EQ(Stored(1)->PC()->Status(), m::Game_Status_READY_TO_PLAY);
  EXPECT_TRUE(Alive(spared->wrapper_pid));
  EXPECT_NE(manager_->GetPlaying(2), nullptr);
  EXPECT_EQ(Paused(), (std::set<std::uint64_t>{3}));
  // The pause hook merely notes the id, so the stored PAUSED was not written by the hook.
  EXPECT_EQ(Stored(3)->PC()->Composer()->Status(), m::Composer_Status_PAUSED);
}

TEST_F(StartupTest, StopAnythingWaitsForTheAfterExitSaveStep) {
  NewPC(1, m::Game_Status_PLAYING);
  PlayingGameEntryPtr entry = StartPlaying(1);
  // StartPlaying sets neither signal. Both are set before the two threads start, so no thread sees
  // the entry change under it.
  entry->save_done = std::make_shared<core::tasks::State>();
  entry->exit_handled = std::make_shared<core::tasks::State>();
  // The exit waiter's part: once the group has ended, the exit is handled and,
  // after the save step, its signal fires.
  std::thread waiter([entry] {
    (void)entry->pg->Wait();
    // Set before the signal closes, so whoever wakes on exit_handled already finds the exit
    // recorded.
    entry->save_exited.store(true);
    entry->exit_handled->Close();
  });
  std::atomic<bool> done{false};
  std::thread stopper([&] {
    EXPECT_FALSE(manager_->StopAnything(Context()));
    done = true;
  });
  // The sleeper would run for 300 seconds, so this join returns early only because the stop has
  // ended the group.
  waiter.join();
  EXPECT_FALSE(Alive(entry->wrapper_pid));
  // save_done is still open, so the stop must be waiting, with its flag raised, although the
  // process is gone.
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(manager_->Stopping());
  entry->save_done->Close();
  stopper.join();
  EXPECT_TRUE(done.load());
  EXPECT_FALSE(manager_->Stopping());
}

// With no game playing and none composing only the managed instances are
// stopped, on the caller's thread: the stop starts no thread for them.
TEST_F(StartupTest, StopAnythingWithNothingRunningStartsNoThread) {
  const std::size_t before = core::tasks::StartedTotal();
  EXPECT_FALSE(manager_->StopAnything(Context()));
  // Compared with the earlier count, not with zero, so tasks started before the call do not
  // matter.
  EXPECT_EQ(core::tasks::StartedTotal(), before);
  EXPECT_FALSE(manager_->Stopping());
}

TEST_F(StartupTest, StopAnythingEndsWithTheContextWhileCloudSavesCannotQuiesce) {
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  // A cancelled context: the quiescence (or the waits after it) end with it,
  // and the flag is cleared again.
  (void)manager_->StopAnything(ctx);
  EXPECT_FALSE(manager_->Stopping());
}

// The record is re-keyed; the removal of the old id's desktop shortcut,
// which this platform does not have, is the answer.
TEST_F(StartupTest, MigrateRekeysTheRecordAndAnswersTheShortcutRemovalsRefusal) {
  NewPC(5, m::Game_Status_READY_TO_PLAY);
  // The new id comes first, then the old one: game 5 becomes game 50.
  Error err = manager_->Migrate(Context(), 50, 5);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "not supported on this platform");
  // The move is stored even though the call answered an error, so an error here does not mean that
  // the record kept its old id.
  EXPECT_EQ(Stored(5), nullptr);
  game_repo::GamePtr moved = Stored(50);
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->PC()->MigrateFromAppID(), 5u);
  // This 50 is the package id NewPC gave game 5 (5 * 10), carried over unchanged; it only happens
  // to equal the new app id.
  EXPECT_EQ(moved->PC()->PackageId(), 50u);
  // A second re-keying keeps the first old id.
  EXPECT_TRUE(manager_->Migrate(Context(), 500, 50));
  ASSERT_NE(Stored(500), nullptr);
  // After 5 to 50 to 500 the value is still 5. Uninstall hands this id to the engine, so replacing
  // it with 50 would name the wrong game there.
  EXPECT_EQ(Stored(500)->PC()->MigrateFromAppID(), 5u);
  // Equal ids take one gate.
  EXPECT_EQ(manager_->Migrate(Context(), 500, 500).message(), "not supported on this platform");
  EXPECT_EQ(manager_->Gates().GatesInUse(), 0u);
}

TEST_F(StartupTest, MigrateRefusesPlayingGamesUnknownIdsAndSaveDataThatMayNotMove) {
  NewPC(5, m::Game_Status_PLAYING);
  StartPlaying(5);
  Error playing = manager_->Migrate(Context(), 50, 5);
  ASSERT_TRUE(playing);
  EXPECT_EQ(playing.message(), "game is playing");
  EXPECT_TRUE(errors::Is(manager_->Migrate(Context(), 70, 7), boltdb::ErrNotFound));

  NewPC(6, m::Game_Status_READY_TO_PLAY);
  // Only id 6 is refused, so the refusal below shows that the check is asked about the old id, not
  // about 60.
  manager_->SetSaveMoveCheck(
      [](std::uint64_t id) { return id == 6 ? errors::New("cloud save task pending") : Error(); });
  Error refused = manager_->Migrate(Context(), 60, 6);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "cloud save task pending");
  EXPECT_NE(Stored(6), nullptr);
  // Refused calls must give their gates back too.
  EXPECT_EQ(manager_->Gates().GatesInUse(), 0u);
}

TEST_F(StartupTest, ForceStopKillsThePlayingGroupAndRefusesWhatItCannotStop) {
  NewPC(1, m::Game_Status_READY_TO_PLAY);
  // The record exists but no playing entry was added, so there is nothing to stop; id 2 below has
  // no record at all and gets a different error.
  auto nothing = manager_->PrepareForceStop(Context(), 1);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "尚未找到可结束的游戏进程，请稍后重试");
  EXPECT_TRUE(errors::Is(manager_->PrepareForceStop(Context(), 2).error(), boltdb::ErrNotFound));

  game_repo::PCGamePtr local = NewPC(3, m::Game_Status_PLAYING);
  game_repo::LocalInstallRecord rec;
  rec.set_install_dir(dir_ + "/local");
  rec.set_executable_path(dir_ + "/local/game");
  local->SetLocalInstall(&rec);
  ASSERT_FALSE(store_->SavePC({local}));
  // Makes sure the binding took effect. Game 3 has no playing entry either, yet the answer below
  // is about the argument and not about a missing process.
  ASSERT_TRUE(local->IsLocal());
  EXPECT_TRUE(errors::Is(manager_->PrepareForceStop(Context(), 3).error(),
                         api_errors::ErrInvalidArguments));

  NewPC(4, m::Game_Status_PLAYING);
  PlayingGameEntryPtr entry = StartPlaying(4);
  auto stop = manager_->PrepareForceStop(Context(), 4);
  ASSERT_TRUE(stop) << stop.error().message();
  EXPECT_FALSE((*stop)(Context()));
  // Reaps the killed process; until then Alive would still see its pid.
  EXPECT_FALSE(entry->pg->Wait());
  EXPECT_FALSE(Alive(entry->wrapper_pid));

  // Once the game's exit was seen, the recorded group is not signalled again.
  NewPC(6, m::Game_Status_PLAYING);
  PlayingGameEntryPtr ended = StartPlaying(6);
  // Prepared while the game still counts as running, so the function has to look at save_exited
  // when it is called, not when it is made. After a real exit the pid could belong to another
  // process.
  auto later = manager_->PrepareForceStop(Context(), 6);
  ASSERT_TRUE(later);
  ended->save_exited.store(true);
  EXPECT_FALSE((*later)(Context()));
  EXPECT_TRUE(Alive(ended->wrapper_pid));

  auto [done_ctx, cancel] = context::WithCancel(Context());
  cancel();
  EXPECT_TRUE((*later)(done_ctx));
}

TEST_F(StartupTest, ForceStopUsesTheOwnStopOfAnOpenedBundle) {
  NewPC(1, m::Game_Status_PLAYING);
  auto entry = std::make_shared<PlayingGameEntry>();
  std::atomic<int> stops{0};
  // The entry has no process group, so this function is the only means of stopping the game, and
  // the counter shows it ran exactly once.
  entry->stop = [&](const Context&) {
    ++stops;
    return Error();
  };
  ASSERT_TRUE(manager_->AddPlaying(1, entry));
  auto stop = manager_->PrepareForceStop(Context(), 1);
  ASSERT_TRUE(stop);
  EXPECT_FALSE((*stop)(Context()));
  EXPECT_EQ(stops.load(), 1);
}

}  // namespace
}  // namespace lumora::gamemgr::pcgamemgr
