/*
 * Drives a player through starts, plays, installs and shutdowns against a FakeInstance, and checks
 * the calls the instance logged, the player's state and the log lines. Concurrency is made
 * repeatable with latches: a test holds one, waits until the player's call has arrived there, lets
 * a second call queue up behind it, then releases it. Time passes only when a test advances the
 * manual clock, so the watcher's polls can be counted one by one. Both ways need a fixed order:
 * see that the other thread is blocked or asleep before releasing or advancing, or the step is
 * lost.
 */
#include "android/emulator/orvex_player.h"
#include "android/emulator/player_work.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "android/emulator/testing/fake_backend.h"
#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/tasks/tasks.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::android::emulator {
namespace {

namespace emu = ::lumora::emulator;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeInstance;
using testing::Latch;

const Context kBg = Context::Background();

// Several tests call SetUp again, once per round or after starting a log capture. That replaces
// inst_ and player_ with fresh ones but keeps clock_, so clock time carries over from round to
// round, and TearDown deals with the last pair only.
class PlayerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    inst_ = std::make_shared<FakeInstance>(1);
    // Only the clock is set. DefaultPlayerOptions is not used, because it would create the remote
    // profile and key mapping fetchers.
    PlayerOptions o;
    o.clock = &clock_;
    player_ = NewOrvexPlayer(kBg, 0, 1, "com.game", inst_, o);
  }
  // The order matters. Work blocked at a held latch could never finish, so the latches open first;
  // then a running player is stopped, sleepers are woken, and only then does the wait for
  // background work begin.
  void TearDown() override {
    // Let the background tasks of the test end before the fakes go.
    inst_->start_latch.Release();
    inst_->shutdown_latch.Release();
    inst_->install_latch.Release();
    if (player_->Status() == PlayerStatus::kRunning) (void)player_->Stop(kBg);
    // Nobody else moves the manual clock, so a task still sleeping on it would keep the wait below
    // from ending. One hour is far beyond the watcher's 2-s tick.
    clock_.Advance(1h);
    ASSERT_TRUE(WaitForPlayerWork(60s));
  }

  // Plays the game up to the point where the app watcher sleeps.
  core::tasks::Signal PlayToForeground() {
    // Set before Play, so that the watcher's first poll already finds the game in the foreground.
    inst_->SetAppState("running");
    Result<core::tasks::Signal> end = player_->Play(kBg);
    EXPECT_TRUE(end.has_value());
    // An Advance made before the watcher sleeps would not count towards its next tick, so callers
    // get control only once it is asleep.
    EXPECT_TRUE(clock_.WaitForSleepers(1, 60s));  // the app watcher
    // After a failed Play the caller gets a signal that has already fired, so a later wait on it
    // returns at once and does not run into its limit.
    return end.has_value() ? *end : core::tasks::ClosedSignal();
  }
  // One 2-s tick of the app watcher, finished (the watcher sleeps again or
  // has stopped the game).
  void Tick(const core::tasks::Signal& end) {
    // Counted before the advance, so that the poll caused by this tick can be told from earlier
    // ones. The last wait matters as much: without it the next Tick could move the clock while the
    // watcher is still working.
    const std::size_t shells = inst_->log.Count("GetAppState *");
    clock_.Advance(2s);
    ASSERT_TRUE(inst_->log.WaitFor("GetAppState *", shells + 1));
    ASSERT_TRUE(Eventually([&] { return end.Fired() || clock_.Sleepers() >= 1; }));
  }

  // Declared before player_, hence destroyed after it: the player keeps the raw pointer given to
  // it in SetUp.
  core::clock::ManualClock clock_;
  std::shared_ptr<FakeInstance> inst_;
  std::shared_ptr<OrvexPlayer> player_;
};

TEST(PlayerStatusTest, Texts) {
  EXPECT_EQ(ToString(PlayerStatus::kNotRunning), "not_running");
  EXPECT_EQ(ToString(PlayerStatus::kExiting), "exiting");
  // The enum has a fixed underlying type, so casting a number with no enumerator is well defined
  // and must reach the fallback text.
  EXPECT_EQ(ToString(static_cast<PlayerStatus>(9)), "unknown(9)");
  EXPECT_EQ(ToString(AppStatus::kInstallFailed), "install_failed");
  EXPECT_EQ(ToString(AppStatus::kRunning), "running");
  EXPECT_EQ(ToString(static_cast<AppStatus>(-1)), "unknown(-1)");
}

TEST_F(PlayerTest, RegistersItselfAsTheInstancesEventHandler) {
  EXPECT_NE(inst_->Handler(), nullptr);
  EXPECT_EQ(player_->GameID(), "");
  EXPECT_EQ(player_->Status(), PlayerStatus::kNotRunning);
  EXPECT_TRUE(inst_->log.Calls().empty());  // nothing is started
}

// Thread a is held inside the instance's start while b joins it. The failing round shows that a
// shared failure reaches both callers and leaves the player not running, without a second boot.
TEST_F(PlayerTest, ConcurrentStartsStartTheInstanceOnceAndShareItsResult) {
  for (Error want : {Error(), errors::New("boot failed")}) {
    SCOPED_TRACE(want ? want.message() : "success");
    SetUp();
    inst_->SetStartError(want);
    inst_->start_latch.Hold();
    Error first, second;
    std::thread a([&] { first = player_->Start(kBg); });
    // Makes a the caller that owns the start before b exists.
    ASSERT_TRUE(inst_->start_latch.WaitArrived(1));
    std::thread b([&] { second = player_->Start(kBg); });
    // Without this wait the release could let a finish before b has called Start; b would then not
    // be sharing a's result, and after a failed boot it could start the instance a second time.
    ASSERT_TRUE(Eventually([&] { return player_->WaitersForTesting() == 1; }));
    inst_->start_latch.Release();
    a.join();
    b.join();
    EXPECT_EQ(inst_->log.Count("Start"), 1u);
    EXPECT_EQ(first, want);
    EXPECT_EQ(second, want);
    EXPECT_EQ(player_->Status(), want ? PlayerStatus::kNotRunning : PlayerStatus::kRunning);
  }
}

// A Start that meets a shutdown neither fails nor overlaps it: it waits for the instance to go
// down and then boots it again.
TEST_F(PlayerTest, StartDuringShutdownWaitsAndStartsAnew) {
  ASSERT_FALSE(player_->Start(kBg));
  inst_->shutdown_latch.Hold();
  std::thread down([&] { player_->Shutdown(kBg); });
  ASSERT_TRUE(inst_->shutdown_latch.WaitArrived(1));
  EXPECT_EQ(player_->Status(), PlayerStatus::kExiting);
  Error restarted = errors::New("not yet");
  std::thread up([&] { restarted = player_->Start(kBg); });
  ASSERT_TRUE(Eventually([&] { return player_->WaitersForTesting() == 1; }));
  // Still one start: the second caller is waiting in the player and has not reached the instance.
  EXPECT_EQ(inst_->log.Count("Start"), 1u);
  inst_->shutdown_latch.Release();
  down.join();
  up.join();
  EXPECT_FALSE(restarted);
  EXPECT_EQ(player_->Status(), PlayerStatus::kRunning);
  std::vector<std::string> calls = inst_->log.Calls();
  // Reading the app list is not part of the order under test, so those entries are removed and the
  // exact sequence of the remaining calls can be compared.
  std::erase_if(calls, [](const std::string& c) { return c == "GetInstalledApps"; });
  EXPECT_EQ(calls, (std::vector<std::string>{"Start", "Hide", "Shutdown", "Start"}));
}

TEST_F(PlayerTest, PlayWhoseContextEndsDuringTheStartReturnsAClosedSignal) {
  inst_->start_latch.Hold();
  auto [ctx, cancel] = context::WithCancel(kBg);
  std::optional<Result<core::tasks::Signal>> got;
  // The init capture gives the thread its own copy of the context, apart from the structured
  // binding.
  std::thread play([&, ctx = ctx] { got = player_->Play(ctx); });
  ASSERT_TRUE(inst_->start_latch.WaitArrived(1));
  cancel();
  // The join succeeds while the start latch is still held, which proves that Play does not wait
  // for the boot once its context has ended.
  play.join();
  ASSERT_TRUE(got->has_value()) << got->error().message();
  EXPECT_TRUE((*got)->Fired());
  // The start goes on in the background; the game is not launched.
  inst_->start_latch.Release();
  ASSERT_TRUE(Eventually([&] { return player_->Status() == PlayerStatus::kRunning; }));
  EXPECT_EQ(inst_->log.Count("LaunchApp *"), 0u);
}

TEST_F(PlayerTest, PlayLaunchesShowsAndEndsWithStop) {
  core::tasks::Signal end = PlayToForeground();
  EXPECT_EQ(inst_->log.Count("LaunchApp com.game"), 1u);
  EXPECT_EQ(player_->AppStatusForTesting(), AppStatus::kRunning);
  EXPECT_FALSE(player_->IsIdle());
  // The window is shown in the background, so the entry may come after Play has returned; a plain
  // count here would be a race.
  ASSERT_TRUE(inst_->log.WaitFor("Show", 1));
  EXPECT_FALSE(end.Fired());
  // Leaves something in the queue, so that the zero checked after Stop shows that Stop emptied it.
  player_->QueueConnectorMessageForTesting("[]");
  ASSERT_FALSE(player_->Stop(kBg));
  ASSERT_TRUE(end.WaitFor(60s));
  EXPECT_EQ(player_->ConnectorPendingForTesting(), 0u);
  EXPECT_EQ(inst_->log.Count("CloseApp com.lumora"), 1u);
  EXPECT_EQ(inst_->log.Count("CloseApp com.game"), 1u);
  EXPECT_EQ(player_->Status(), PlayerStatus::kRunning);  // Stop leaves the instance up
  EXPECT_TRUE(player_->IsIdle());
}

// The context passed to Play stays tied to the game after Play has returned: cancelling it ends
// the game just as Stop would.
TEST_F(PlayerTest, PlayWhoseCallerGoesAwayStopsTheGame) {
  inst_->SetAppState("running");
  auto [ctx, cancel] = context::WithCancel(kBg);
  Result<core::tasks::Signal> end = player_->Play(ctx);
  ASSERT_TRUE(end.has_value());
  cancel();
  ASSERT_TRUE(end->WaitFor(60s));
  EXPECT_EQ(inst_->log.Count("CloseApp com.game"), 1u);
}

// Counted from the start of the play, the first tick finds the game gone at 2 s. After six ticks
// the clock is at 12 s and only 10 s of grace have passed, so nothing is closed; the seventh tick
// reaches 14 s and stops the game.
TEST_F(PlayerTest, AppWatcherStopsAGoneGameOnlyAfterTwelveSeconds) {
  log_capture::ScopedCapture log("orvex_player");
  SetUp();
  core::tasks::Signal end = PlayToForeground();
  inst_->SetAppState("stopped");
  // The usual answer of pidof when no process matches: no output and exit code 1.
  inst_->SetPidof("", 1);
  for (int i = 0; i < 6; ++i) Tick(end);  // grace begins at 2 s; 12 s later is 14 s
  EXPECT_FALSE(end.Fired());
  EXPECT_EQ(inst_->log.Count("CloseApp com.game"), 0u);
  EXPECT_EQ(log->Count("INFO app left foreground and process missing, wait grace before stop"), 1u);
  Tick(end);
  ASSERT_TRUE(end.WaitFor(60s));
  EXPECT_EQ(inst_->log.Count("CloseApp com.game"), 1u);
  EXPECT_EQ(log->Count("INFO app exited, stopping"), 1u);
  // One process check for each of the seven ticks, including the one that stops the game.
  EXPECT_EQ(inst_->log.Count("ExecShell pidof com.game"), 7u);
}

TEST_F(PlayerTest, AppWatcherNeverStopsAGameWhoseProcessAnswers) {
  core::tasks::Signal end = PlayToForeground();
  inst_->SetAppState("stopped");
  inst_->SetPidof("4242\n", 0);
  // Twenty ticks are 40 s, well past the 12 s of grace, so the answering process alone keeps the
  // game from being stopped.
  for (int i = 0; i < 20; ++i) Tick(end);
  EXPECT_FALSE(end.Fired());
  EXPECT_EQ(inst_->log.Count("CloseApp *"), 0u);
  // A failing check is no proof of absence either; an empty answer is.
  inst_->SetPidof("", 0, errors::New("shell gone"));
  for (int i = 0; i < 10; ++i) Tick(end);
  EXPECT_FALSE(end.Fired());
  // Output of nothing but white space counts as empty, even with exit code 0.
  inst_->SetPidof("  \n", 0);
  // The first of the seven ticks begins the grace and the seventh, 12 s later, ends it. The loop
  // checks the signal first because a Tick after the end would wait for a poll that no longer
  // comes.
  for (int i = 0; i < 7 && !end.Fired(); ++i) Tick(end);
  EXPECT_TRUE(end.Fired());
}

TEST_F(PlayerTest, ConnectorVersionCheck) {
  struct Case {
    const char* code;
    std::size_t warnings;
  };
  // The limit lies between 5 and 6, and the comparison is numeric: as text, "12" would sort before
  // "6" and warn.
  for (const Case& c : {Case{"5", 1}, Case{"6", 0}, Case{"12", 0}}) {
    SCOPED_TRACE(c.code);
    log_capture::ScopedCapture log("orvex_player");
    SetUp();
    inst_->SetInstalledApps({{"", "com.lumora", "1.0", c.code}, {"", "com.game", "2.1", "x1"}});
    ASSERT_FALSE(player_->Start(kBg));
    EXPECT_EQ(log->Count("connector in ORVEX system image is older than host expectation"),
              c.warnings);
    std::vector<App> apps = player_->GetInstalledApps();
    ASSERT_EQ(apps.size(), 2u);
    // The list has no fixed order, so the game is looked up by name.
    for (const App& a : apps) {
      if (a.package_name == "com.game") {
        EXPECT_EQ(a.version_code, 0u);  // not decimal
      }
    }
  }
}

TEST_F(PlayerTest, SecondInstallWaitsForTheRunningOneAndReturnsItsOutcome) {
  for (Error want : {Error(), errors::New("INSTALL_FAILED_NO_SPACE")}) {
    SCOPED_TRACE(want ? want.message() : "success");
    SetUp();
    ASSERT_FALSE(player_->Start(kBg));
    inst_->SetInstallError(want);
    inst_->install_latch.Hold();
    // Both start as errors, so that a null result in the success round must have been written by
    // Install.
    Error first = errors::New("unset"), second = errors::New("unset");
    std::thread a([&] { first = player_->Install(kBg, "/apk/game.apk"); });
    ASSERT_TRUE(inst_->install_latch.WaitArrived(1));
    std::thread b([&] { second = player_->Install(kBg, "/apk/game.apk"); });
    // Proves that b has joined the install under way; released earlier, b could arrive after the
    // end and install the APK again.
    ASSERT_TRUE(Eventually([&] { return player_->WaitersForTesting() == 1; }));
    inst_->install_latch.Release();
    a.join();
    b.join();
    EXPECT_EQ(inst_->log.Count("InstallApp /apk/game.apk"), 1u);
    EXPECT_EQ(first, want);
    EXPECT_EQ(second, want);
    EXPECT_EQ(player_->AppStatusForTesting(),
              want ? AppStatus::kInstallFailed : AppStatus::kNotRunning);
    EXPECT_EQ(player_->InstallProgress(), want ? 0u : 10000u);
  }
}

TEST_F(PlayerTest, InstallNeedsARunningPlayer) {
  // The player was never started, so the call is refused before it reaches the instance.
  EXPECT_EQ(player_->Install(kBg, "/apk/game.apk"), ErrPlayerNotRunning);
  EXPECT_EQ(inst_->log.Count("InstallApp *"), 0u);
}

TEST_F(PlayerTest, ProgressAndIdleTime) {
  EXPECT_EQ(player_->LaunchProgress(), 0u);
  EXPECT_FALSE(player_->IdledAt().first);
  ASSERT_FALSE(player_->Start(kBg));
  EXPECT_EQ(player_->LaunchProgress(), 10000u);
  // The manual clock has not moved since Start, so this is the moment the player became idle.
  // After the 90 s IdledAt must still return that stored moment, not the current time.
  const core::clock::TimePoint idle_since = clock_.Now();
  clock_.Advance(90s);
  auto [idle, at] = player_->IdledAt();
  EXPECT_TRUE(idle);
  EXPECT_EQ(at, idle_since);
  EXPECT_FALSE(player_->HasExitWaiters());
}

TEST_F(PlayerTest, ShutdownIdleOfABusyPlayerOnlyWarns) {
  log_capture::ScopedCapture log("orvex_player");
  SetUp();
  core::tasks::Signal end = PlayToForeground();
  player_->ShutdownIdle(kBg);
  EXPECT_EQ(log->Count("WARN player is not idled"), 1u);
  EXPECT_EQ(inst_->log.Count("Shutdown"), 0u);
  // The refused shutdown is not forgotten entirely: HasExitWaiters reports it from now on,
  // although the instance was left alone.
  EXPECT_TRUE(player_->HasExitWaiters());
  ASSERT_FALSE(player_->Stop(kBg));
  ASSERT_TRUE(end.WaitFor(60s));
  player_->ShutdownIdle(kBg);
  EXPECT_EQ(inst_->log.Count("Shutdown"), 1u);
  EXPECT_EQ(player_->Status(), PlayerStatus::kNotRunning);
}

// A flood of calls against a held instance runs on the bounded executors:
// the threads started grow by at most the executor's workers, the calls that
// found it full are refused (Show logs it and still succeeds; Play fails at
// once with ErrPlayerBusy), and the accepted ones all run once released.
TEST_F(PlayerTest, FloodsOfShowsAndPlayStartsStartNoThreadPerCall) {
  constexpr int kCalls = 1000;
  struct Case {
    std::string name;
    core::tasks::Executor& executor;
    // A pointer to member, because SetUp makes a new instance for every case; a pointer to one
    // instance's latch would be out of date by then.
    Latch FakeInstance::*latch;
    // One call; whether it was refused.
    std::function<bool(OrvexPlayer&, const Context&)> call;
    std::string ran;  // the instance's log of an accepted call
  };
  const std::vector<Case> cases = {
      {"show", PlayerExecutor(), &FakeInstance::show_latch,
       [](OrvexPlayer& p, const Context& ctx) {
         // Show reports success even when the executor is full, so refusals cannot be counted here
         // and are read from the log after the flood.
         EXPECT_FALSE(p.Show(ctx));
         return false;
       },
       "Show"},
      // The caller gives up at once: the start goes on without it.
      {"play start", PlayStartExecutor(), &FakeInstance::start_latch,
       [](OrvexPlayer& p, const Context& ctx) {
         Result<core::tasks::Signal> got = p.Play(ctx);
         if (!got) {
           EXPECT_EQ(got.error(), ErrPlayerBusy);
           return true;
         }
         EXPECT_TRUE(got->Fired());
         return false;
       },
       "Start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_capture::ScopedCapture log("orvex_player");
    SetUp();
    // Work left from before would take up executor places and could start threads that the count
    // below would blame on the flood.
    ASSERT_TRUE(WaitForPlayerWork(60s));
    Latch& latch = (*inst_).*c.latch;
    latch.Hold();
    auto [ended, cancel] = context::WithCancel(kBg);
    // Cancelled before the first call, so that an accepted Play returns at once with a fired
    // signal and the loop never blocks on the held boot.
    cancel();
    const std::size_t before = tasks::StartedTotal();
    int refused = 0;
    for (int i = 0; i < kCalls; ++i) refused += c.call(*player_, ended) ? 1 : 0;
    // At least one accepted call is now blocked in the instance, so the thread count is taken
    // while the executor is loaded.
    ASSERT_TRUE(latch.WaitArrived(1));
    EXPECT_LE(tasks::StartedTotal() - before, c.executor.GetOptions().max_workers);
    latch.Release();
    ASSERT_TRUE(WaitForPlayerWork(60s));
    if (c.name == "show") {
      // Each of the 1000 shows either ran or was logged as refused, so the two counts must add up
      // to kCalls.
      refused = static_cast<int>(log->Count("WARN show player failed"));
      EXPECT_EQ(static_cast<int>(inst_->log.Count(c.ran)) + refused, kCalls);
    } else {
      // Every accepted start shares the one boot of the instance.
      EXPECT_EQ(inst_->log.Count(c.ran), 1u);
      EXPECT_EQ(static_cast<int>(log->Count("ERROR play app failed")), refused);
    }
    // Some calls must be refused, or the bound was never reached, and at least one must be
    // accepted.
    EXPECT_GT(refused, 0);
    EXPECT_LE(refused, kCalls - 1);
  }
}

// Each play has one task, which lives as long as the game: the end waiter,
// the app watcher and the caller's watcher in one.
TEST_F(PlayerTest, APlayMakesOneThread) {
  constexpr std::size_t kPlays = 50;
  // Starting the instance here keeps the boot's own threads out of the count.
  ASSERT_FALSE(player_->Start(kBg));
  inst_->SetAppState("running");
  ASSERT_TRUE(WaitForPlayerWork(60s));
  const std::size_t before = tasks::StartedTotal();
  for (std::size_t i = 0; i < kPlays; ++i) {
    Result<core::tasks::Signal> end = player_->Play(kBg);
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));  // the play's task watches the app
    EXPECT_FALSE(end->Fired());
    ASSERT_FALSE(player_->Stop(kBg));
    ASSERT_TRUE(end->WaitFor(60s));
  }
  // 50 plays may add 50 threads, plus the workers the two executors may start on first use. A
  // second thread per play would add 50 more.
  EXPECT_LE(tasks::StartedTotal() - before, kPlays + PlayStartExecutor().GetOptions().max_workers +
                                                PlayerExecutor().GetOptions().max_workers);
  EXPECT_EQ(inst_->log.Count("LaunchApp com.game"), kPlays);
}

TEST_F(PlayerTest, HostCallsOfOtherTargetsOrActionsAnswerEmptyText) {
  // The target must match exactly, capitals included, while the action is matched without regard
  // to case or surrounding spaces: " Query " is accepted, "Connector.lumora" is not.
  for (auto [target, action, want] : {std::tuple{"connector.other", "send", ""},
                                      {"Connector.lumora", "query", ""},
                                      {"connector.lumora", "ping", ""},
                                      {"connector.lumora", " Query ", "[]"},
                                      {"connector.lumora", "SEND", "[]"},
                                      {"connector.lumora", "log", "[]"}}) {
    Result<std::string> r = player_->MockOnAppCallHost(target, action, "[]");
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, want) << target << " " << action;
  }
}

}  // namespace
}  // namespace lumora::android::emulator
