/*
 * Tests the facade against a fake backend that records the calls it gets, with a clock that moves
 * when a test advances it. The fixture builds the facade around both, and a typical test adds
 * instances to the fake, drives the facade and then compares results with the recorded calls.
 * Latches in the fake instances hold a start, install or shutdown halfway, so that cancellation
 * and queueing can be seen at a known point. Player work runs on other threads, so tests wait for
 * a log entry or for the work to drain before they check that something did not happen. The last
 * test needs no facade and checks how the backend's paths are chosen.
 */
#include "android/emulator/engine.h"
#include "android/emulator/player_work.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "android/emulator/testing/fake_backend.h"
#include "core/api_errors/api_errors.h"
#include "core/api_errors/shared_errors.h"
#include "core/clock/clock.h"
#include "core/tasks/tasks.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::android::emulator {
namespace {

namespace emu = ::lumora::emulator;
namespace repo = records::emulator_engine_repo;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeEngine;
using testing::FakeInstance;
using testing::FakePlayer;

const Context kEngineBg = Context::Background();

class FacadeTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(false); }
  void TearDown() override {
    // Covers the instance indexes the tests use, up to the eight of the hanging shutdown test. A
    // test that stops at a failed ASSERT can leave a latch held, and the wait below would then run
    // into its limit.
    for (int i = 1; i <= 8; ++i) {
      if (auto inst = backend_->At(i)) {
        inst->start_latch.Release();
        inst->install_latch.Release();
        inst->shutdown_latch.Release();
      }
    }
    // The facade goes before the clock moves and the work is waited for: the advance wakes
    // whatever still sleeps on the manual clock for up to an hour, which real time would not do.
    facade_.reset();
    clock_.Advance(1h);
    ASSERT_TRUE(WaitForPlayerWork(60s));
  }
  // Runs in SetUp without the idle clean-up task, so that passes happen when a test asks for them.
  // A test that wants the task calls this again, which replaces the backend, the record and the
  // facade.
  void Make(bool idle_cleanup) {
    backend_ = std::make_shared<FakeEngine>();
    record_ = repo::NewEngineFromProto(repo::EngineRecord());
    EngineOptions o;
    // Hands out the same fake at each call, so one log covers the initialisations before and after
    // a reset.
    o.make_backend = [b = backend_] { return b; };
    o.init_backend = [](emu::Engine& e) { return e.Init("/current"); };
    o.record = record_.get();
    o.clock = &clock_;
    o.idle_cleanup = idle_cleanup;
    o.player.window_props = [](std::uint64_t) { return std::pair<std::string, std::string>(); };
    facade_ = EmulatorEngine::Make(std::move(o));
  }
  // A running, idle player of a new instance at `index`.
  std::shared_ptr<FakeInstance> IdlePlayer(int index) {
    auto inst = backend_->AddInstance(index);
    auto player = facade_->StartPlayer(kEngineBg, 0, index, "com.game" + std::to_string(index));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this method returns the
    // instance.
    EXPECT_TRUE(player.has_value());
    return inst;
  }

  core::clock::ManualClock clock_;
  std::shared_ptr<FakeEngine> backend_;
  // The facade holds a bare pointer to the record. Members are destroyed in reverse order, so the
  // record, declared before the facade, outlives it.
  std::unique_ptr<repo::Engine> record_;
  std::shared_ptr<EmulatorEngine> facade_;
};

TEST_F(FacadeTest, PlayGameWithoutAnInstanceFailsWithCode102AndTouchesNothing) {
  Result<core::tasks::Signal> r = facade_->PlayGame(kEngineBg, 9, -1, "com.game");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errors::Is(r.error(), core::api_errors::ErrGameFilesCorrupted));
  EXPECT_EQ(core::api_errors::GetCode(r.error()), 102u);
  EXPECT_EQ(r.error().message(), "game files corrupted, please check your game files");
  // The empty log shows that index -1 is refused before the backend is even initialised.
  EXPECT_TRUE(backend_->log.Calls().empty());
}

// The install half counts once the launch half is full. Launch 4000 with install 9000 gives 4000 /
// 2 = 2000 and ignores the install, while launch 10000 with install 5000 gives 5000 + 2500 = 7500.
// Without a player the progress is 0.
TEST_F(FacadeTest, InstallProgressIsHalfLaunchHalfInstall) {
  struct Case {
    bool player;
    std::uint64_t launch, install, want;
  };
  const Case cases[] = {
      {false, 0, 0, 0},
      {true, 0, 0, 0},
      {true, 4000, 0, 2000},
      {true, 4000, 9000, 2000},
      {true, 10000, 0, 5000},
      {true, 10000, 5000, 7500},
      {true, 10000, 10000, 10000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "launch " << c.launch << " install " << c.install << " player " << c.player);
    auto stub = std::make_shared<FakePlayer>();
    stub->launch = c.launch;
    stub->install = c.install;
    // The first case puts no player in the table, so it checks the answer for an unknown index.
    if (c.player) facade_->PutPlayerForTesting(7, stub);
    EXPECT_EQ(facade_->InstallProgress(7), c.want);
    ASSERT_FALSE(facade_->StopEngine(kEngineBg, true));  // empties the table
  }
  // A running Orvex player reports a finished launch whatever was stored.
  IdlePlayer(3);
  EXPECT_EQ(facade_->InstallProgress(3), 5000u);
}

TEST_F(FacadeTest, TableReadersWithoutAPlayerDoNothing) {
  facade_->StopGame(kEngineBg, 4);
  facade_->ShowPlayer(kEngineBg, 4);
  // The last element tells whether a player was found, which sets a missing player apart from one
  // whose identifiers are blank.
  EXPECT_EQ(facade_->DeviceIdentifiers(4), std::make_tuple(std::string(), std::string(), false));
  facade_->PutPlayerForTesting(4, std::make_shared<FakePlayer>(4));
  EXPECT_EQ(facade_->DeviceIdentifiers(4),
            std::make_tuple(std::string("oaid-4"), std::string("vdid-4"), true));
  EXPECT_TRUE(backend_->log.Calls().empty());  // no initialisation either
}

// At the pass the three players have been idle for 20 minutes, 5 minutes and 30 seconds: 15min +
// 4min30s + 30s, then 4min30s + 30s, then 30s. The second is inside the ten minutes but is not the
// latest to go idle, so it is shut down along with the first.
TEST_F(FacadeTest, IdleCleanupKeepsOnlyTheMostRecentlyIdledWithinTenMinutes) {
  auto twenty = IdlePlayer(1);
  clock_.Advance(15min);
  auto five = IdlePlayer(2);
  clock_.Advance(4min + 30s);
  auto thirty = IdlePlayer(3);
  clock_.Advance(30s);
  facade_->ShutdownIdlePlayers();
  ASSERT_TRUE(twenty->log.WaitFor("Shutdown", 1));
  ASSERT_TRUE(five->log.WaitFor("Shutdown", 1));
  // The check for no shutdown means something once the queued work has drained; earlier, a wrong
  // shutdown might merely not have run yet.
  ASSERT_TRUE(WaitForPlayerWork(60s));
  EXPECT_EQ(thirty->log.Count("Shutdown"), 0u);
}

// A reservation outweighs both idle rules. The reserved player is the older of the two and stays
// through 20 minutes and a further ten hours.
TEST_F(FacadeTest, ReservedPlayersAreNeverShutDownWhenIdle) {
  auto reserved = IdlePlayer(1);
  auto other = IdlePlayer(2);
  facade_->SetIdlePlayerForInstall(1, true);
  clock_.Advance(20min);
  facade_->ShutdownIdlePlayers();
  ASSERT_TRUE(other->log.WaitFor("Shutdown", 1));
  ASSERT_TRUE(WaitForPlayerWork(60s));
  EXPECT_EQ(reserved->log.Count("Shutdown"), 0u);
  clock_.Advance(10h);
  facade_->ShutdownIdlePlayers();
  ASSERT_TRUE(WaitForPlayerWork(60s));
  EXPECT_EQ(reserved->log.Count("Shutdown"), 0u);
  facade_->SetIdlePlayerForInstall(1, false);
  // The clock has not moved since the last pass: lifting the reservation is enough, because the
  // time already spent idle still counts.
  facade_->ShutdownIdlePlayers();
  ASSERT_TRUE(reserved->log.WaitFor("Shutdown", 1));
}

TEST_F(FacadeTest, IdleShutdownsThatHangStartNoThreadPerPlayer) {
  std::vector<std::shared_ptr<FakeInstance>> held;
  for (int i = 1; i <= 8; ++i) {
    held.push_back(IdlePlayer(i));
    held.back()->shutdown_latch.Hold();
  }
  // Makes the eight players old enough for the pass to pick them up.
  clock_.Advance(20min);
  ASSERT_TRUE(WaitForPlayerWork(60s));
  // Taken after the work of the eight starts has drained, so the difference below counts threads
  // started by the pass.
  const std::size_t started = tasks::StartedTotal();
  facade_->ShutdownIdlePlayers();
  // The executor's two workers take two shutdowns and hold there; the rest wait.
  auto in_shutdown = [&] {
    std::size_t n = 0;
    for (auto& inst : held) n += inst->log.Count("Shutdown");
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return in_shutdown() == 2u; }));
  // Pending counts the two shutdowns that are running as well as the six that wait.
  EXPECT_EQ(IdleStopExecutor().Pending(), 8u);
  EXPECT_LE(tasks::StartedTotal() - started, 2u);
  // Releases the whole set before waiting for the first entry. A shutdown still queued behind two
  // held ones could not be logged.
  for (auto& inst : held) inst->shutdown_latch.Release();
  for (auto& inst : held) EXPECT_TRUE(inst->log.WaitFor("Shutdown", 1));
  EXPECT_TRUE(WaitForPlayerWork(60s));
}

TEST_F(FacadeTest, TheIdleCleanupTaskShutsDownAPlayerIdleForElevenMinutes) {
  Make(true);
  auto inst = IdlePlayer(1);
  // The advance must come after the task has gone to sleep. A sleep begun after it would count
  // from the later time, and the clock would not move again to end it.
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));  // the clean-up task waits for its first pass
  clock_.Advance(11min);
  ASSERT_TRUE(inst->log.WaitFor("Shutdown", 1));
  auto player = facade_->GetPlayerByIndex(kEngineBg, 1);
  ASSERT_TRUE(player.has_value());
  // The log entry marks the call to Shutdown; the player's status changes some time after that, so
  // it is polled.
  ASSERT_TRUE(Eventually([&] { return (*player)->Status() == PlayerStatus::kNotRunning; }));
}

// Stopping the engine drops both the table and the initialised state. The next lookup initialises
// the backend a second time, yet does not bring the earlier player back.
TEST_F(FacadeTest, StopEngineForgetsThePlayersAndTheNextLookupInitialisesAgain) {
  IdlePlayer(1);
  EXPECT_EQ(backend_->log.Count("Init /current"), 1u);
  ASSERT_FALSE(facade_->StopEngine(kEngineBg, true));
  EXPECT_EQ(backend_->log.Count("Uninit"), 1u);
  Result<std::shared_ptr<Player>> p = facade_->GetPlayerByIndex(kEngineBg, 1);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error(), ErrPlayerNotFound);
  EXPECT_EQ(p.error().message(), "player not found");
  EXPECT_EQ(backend_->log.Count("Init /current"), 2u);
}

TEST_F(FacadeTest, AFailedInitialisationIsTriedAgain) {
  backend_->SetInitError(errors::New("orvex binary not found: /x"));
  EXPECT_EQ(facade_->InitEngine(kEngineBg).message(), "orvex binary not found: /x");
  EXPECT_EQ(facade_->GetPlayerByIndex(kEngineBg, 1).error().message(),
            "orvex binary not found: /x");
  backend_->SetInitError(nullptr);
  EXPECT_FALSE(facade_->InitEngine(kEngineBg));
  EXPECT_FALSE(facade_->InitEngine(kEngineBg));
  // Four calls need three initialisations: two that fail, one from InitEngine and one from the
  // lookup, then one that succeeds. The last InitEngine finds the backend ready.
  EXPECT_EQ(backend_->log.Count("Init /current"), 3u);
}

// Runs the four operations that take an existing index against an instance the backend does not
// have. Each has to give the same error and one warning, hence the count of 4, and none may create
// or delete an instance on the way.
TEST_F(FacadeTest, ALostInstanceFailsWithGameFilesCorruptedAndMakesNoNewOne) {
  log_capture::ScopedCapture log("emulator");
  for (auto call : {0, 1, 2, 3}) {
    SCOPED_TRACE(call);
    Error err;
    switch (call) {
      case 0: err = facade_->StartPlayer(kEngineBg, 1, 5, "com.game").error(); break;
      case 1: err = facade_->PlayGame(kEngineBg, 1, 5, "com.game").error(); break;
      case 2: err = facade_->InstallGame(kEngineBg, 1, 5, "com.game", "/a.apk"); break;
      case 3: err = facade_->UninstallGame(kEngineBg, 1, 5, "com.game"); break;
    }
    EXPECT_TRUE(errors::Is(err, core::api_errors::ErrGameFilesCorrupted));
  }
  EXPECT_EQ(backend_->log.Count("CreateInstance *"), 0u);
  EXPECT_EQ(backend_->log.Count("DeleteInstance *"), 0u);
  EXPECT_TRUE(facade_->PlayerIndexes().empty());
  EXPECT_EQ(log->Count("WARN instance not found"), 4u);
  bool fields = false;
  for (const logging::Log& r : log->Records()) {
    if (r.message != "instance not found") continue;
    // Assigned anew for each matching record, so the final check reflects the last of the four
    // warnings.
    fields = r.fields.count("index") == 1 &&
             std::get<std::string>(r.fields.at("error")) == "instance 5 not found";
  }
  EXPECT_TRUE(fields);
}

// An instance that is still exiting is a passing state, so its error must stay distinct from the
// one for lost game files; a caller can then tell the two apart.
TEST_F(FacadeTest, AnInstanceStillExitingIsReturnedUnchanged) {
  backend_->AddInstance(2);
  backend_->SetStillExiting(true);
  Result<std::shared_ptr<Player>> p = facade_->StartPlayer(kEngineBg, 1, 2, "com.game");
  ASSERT_FALSE(p.has_value());
  EXPECT_TRUE(errors::Is(p.error(), emu::ErrInstanceStillExiting));
  EXPECT_FALSE(errors::Is(p.error(), core::api_errors::ErrGameFilesCorrupted));
}

TEST_F(FacadeTest, LookupsChangeTheCachedPlayersPackageOnlyWhenGivenOne) {
  backend_->AddInstance(1);
  auto p = facade_->StartPlayer(kEngineBg, 1, 1, "com.a");
  ASSERT_TRUE(p.has_value());
  ASSERT_TRUE(facade_->StartPlayer(kEngineBg, 1, 1, "").has_value());
  EXPECT_EQ((*p)->PackageName(), "com.a");
  auto again = facade_->StartPlayer(kEngineBg, 1, 1, "com.b");
  ASSERT_TRUE(again.has_value());
  // The same object comes back, so a reference taken earlier sees the new package name. The single
  // GetInstance entry below confirms that the later starts used the table.
  EXPECT_EQ(again->get(), p->get());
  EXPECT_EQ((*p)->PackageName(), "com.b");
  EXPECT_EQ(backend_->log.Count("GetInstance 1"), 1u);
}

TEST_F(FacadeTest, RetiredPlayersLeaveTheTableOnTheirNextLookup) {
  auto inst = backend_->AddInstance(1);
  auto first = facade_->StartPlayer(kEngineBg, 1, 1, "com.a");
  ASSERT_TRUE(first.has_value());
  // Nothing tells the facade that the instance has retired; the next lookup notices it and removes
  // the player.
  inst->SetRetired(true);
  EXPECT_EQ(facade_->GetPlayerByIndex(kEngineBg, 1).error(), ErrPlayerNotFound);
  inst->SetRetired(false);
  auto second = facade_->StartPlayer(kEngineBg, 1, 1, "com.a");
  ASSERT_TRUE(second.has_value());
  // The first player is still held here, so its address cannot have been reused and comparing
  // pointers is sound.
  EXPECT_NE(second->get(), first->get());
}

// Creating the instance and making its player are separate steps. If the second fails, the caller
// still gets the index and must not lose it, since a later StartPlayer with that index makes the
// player.
TEST_F(FacadeTest, CreatePlayerReturnsTheIndexEvenWhenTheInstanceIsNotYetThere) {
  backend_->SetGetInstanceError(errors::New("instance 1 not ready"));
  Result<std::int64_t> index = facade_->CreatePlayer(kEngineBg, 3, "com.game", "player");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(*index, 1);
  EXPECT_EQ(backend_->log.Count("CreateInstance player"), 1u);
  EXPECT_TRUE(facade_->PlayerIndexes().empty());
  backend_->SetGetInstanceError(nullptr);
  auto p = facade_->StartPlayer(kEngineBg, 3, *index, "com.game");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(facade_->PlayerIndexes(), std::vector<std::int64_t>{1});
  // Made at once when the instance is there.
  EXPECT_EQ(facade_->CreatePlayer(kEngineBg, 4, "com.other", "").value(), 2);
  EXPECT_EQ(facade_->PlayerIndexes(), (std::vector<std::int64_t>{1, 2}));
}

// The instance has not been started beforehand, so the install brings it up by itself, and
// progress ends at 5000 + 5000.
TEST_F(FacadeTest, InstallGameStartsThenInstalls) {
  auto inst = backend_->AddInstance(1);
  ASSERT_FALSE(facade_->InstallGame(kEngineBg, 1, 1, "com.game", "/apk/1.apk"));
  EXPECT_EQ(inst->log.Count("Start"), 1u);
  EXPECT_EQ(inst->log.Count("InstallApp /apk/1.apk"), 1u);
  EXPECT_EQ(facade_->InstallProgress(1), 10000u);
}

TEST_F(FacadeTest, InstallGameWhoseContextEndsDuringTheStartReturnsItsCause) {
  auto inst = backend_->AddInstance(1);
  inst->start_latch.Hold();
  auto [ctx, cancel] = context::WithCancelCause(kEngineBg);
  Error got;
  // The context is copied into the lambda under its own name, as it comes from a structured
  // binding. The install runs on its own thread because the held latch blocks it.
  std::thread t([&, ctx = ctx] { got = facade_->InstallGame(ctx, 1, 1, "com.game", "/a.apk"); });
  // Without this wait the cancel could come before the start, and the test would cover a context
  // that had already ended.
  ASSERT_TRUE(inst->start_latch.WaitArrived(1));
  const Error cause = errors::New("paused");
  cancel(cause);
  t.join();
  // The caller gets the cancel's own cause back, not a general cancellation error.
  EXPECT_EQ(got, cause);
  // The start outlives the cancelled call. It is let through and drained before the log is
  // checked, which shows that no install follows late.
  inst->start_latch.Release();
  ASSERT_TRUE(WaitForPlayerWork(60s));
  EXPECT_EQ(inst->log.Count("InstallApp *"), 0u);
}

TEST_F(FacadeTest, UninstallGameRemovesThePlayerBeforeTheInstance) {
  backend_->AddInstance(1);
  backend_->AddInstance(2);
  ASSERT_TRUE(facade_->StartPlayer(kEngineBg, 1, 1, "com.a").has_value());
  ASSERT_FALSE(facade_->UninstallGame(kEngineBg, 1, 1, "com.a"));
  EXPECT_EQ(backend_->log.Count("DeleteInstance 1"), 1u);
  ASSERT_TRUE(facade_->StartPlayer(kEngineBg, 2, 2, "com.b").has_value());
  // With a failing delete the order becomes visible: the player has left the table although the
  // delete reports an error.
  backend_->SetDeleteError(errors::New("remove avd_2: busy"));
  Error err = facade_->UninstallGame(kEngineBg, 2, 2, "com.b");
  EXPECT_EQ(err.message(), "delete orvex instance failed: remove avd_2: busy");
  EXPECT_TRUE(facade_->PlayerIndexes().empty());
  EXPECT_EQ(backend_->At(2), nullptr);
}

// Each operation runs the same sequence: Uninit, CompatHook, Update, Init. Install passes the
// record's download directory, the other two pass the directory given, and Verify is the one that
// switches the hook off.
TEST_F(FacadeTest, RuntimeOperationsResetTheBackendAndPassTheVersionCodes) {
  repo::EngineVersion installed, fresh;
  installed.set_name("1.0");
  installed.set_code(101);
  fresh.set_name("1.1");
  fresh.set_code(102);
  record_->SetVersion(&installed);
  record_->SetNewVersion(&fresh);
  IdlePlayer(1);
  const std::uint64_t before = facade_->LaunchGeneration();
  ASSERT_FALSE(facade_->Install(kEngineBg));
  ASSERT_FALSE(facade_->Update(kEngineBg, "/staging/7"));
  ASSERT_FALSE(facade_->Verify(kEngineBg, "/staging/8"));
  // One step for each of the three operations, which is how work begun before them can tell that
  // the runtime has changed.
  EXPECT_EQ(facade_->LaunchGeneration(), before + 3);
  std::vector<std::string> calls = backend_->log.Calls();
  // Drops the instance lookups, which are not part of the sequence; rfind from position 0 is a
  // test for a prefix.
  std::erase_if(calls, [](const std::string& c) { return c.rfind("GetInstance", 0) == 0; });
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "Init /current", "Uninit", "CompatHook on 101 102",
                       "Update " + record_->DownloadVersionDir(), "Init /current", "Uninit",
                       "CompatHook on 101 102", "Update /staging/7", "Init /current", "Uninit",
                       "CompatHook off 101 102", "Update /staging/8", "Init /current"}));
  EXPECT_TRUE(facade_->PlayerIndexes().empty());
  record_->SetVersion(nullptr);
  ASSERT_FALSE(facade_->Update(kEngineBg, "/staging/9"));
  // With no installed version the first code is left blank, hence the two spaces before 102.
  EXPECT_EQ(backend_->log.Count("CompatHook on  102"), 1u);
}

TEST_F(FacadeTest, UninstallEngineInitialisesAgainOnNextUse) {
  ASSERT_FALSE(facade_->InitEngine(kEngineBg));
  facade_->UninstallEngine(kEngineBg);
  EXPECT_EQ(backend_->log.Count("Uninstall"), 1u);
  ASSERT_FALSE(facade_->InitEngine(kEngineBg));
  EXPECT_EQ(backend_->log.Count("Init /current"), 2u);
}

// A binary directly in Contents/MacOS has its runtime in the neighbouring Resources/runtime. Both
// directory names must match: with just one of them, as in the last two cases, the root is the
// binary's own directory.
TEST(BackendPathsTest, RuntimeRootBesideTheExecutable) {
  struct Case {
    const char* binary;
    const char* root;
  };
  const Case cases[] = {
      {"/x/A.app/Contents/MacOS/orvex", "/x/A.app/Contents/Resources/runtime"},
      {"/x/bin/orvex", "/x/bin"},
      {"/x/MacOS/orvex", "/x/MacOS"},
      {"/x/Contents/bin/orvex", "/x/Contents/bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(RuntimeRootForBinary(c.binary), c.root) << c.binary;

  auto record = repo::NewEngineFromProto(repo::EngineRecord());
  ::setenv("ORVEX_BINARY", "/x/A.app/Contents/MacOS/orvex", 1);
  // The environment variable wins over the record, and the runtime root is then derived from the
  // variable's path.
  BackendPaths p = OrvexBackendPaths(*record);
  EXPECT_EQ(p.binary, "/x/A.app/Contents/MacOS/orvex");
  EXPECT_EQ(p.runtime_root, "/x/A.app/Contents/Resources/runtime");
  ::setenv("ORVEX_BINARY", "", 1);
  p = OrvexBackendPaths(*record);
  EXPECT_EQ(p.binary, record->EngineExecutablePath());
  EXPECT_EQ(p.runtime_root, record->EngineRuntimeDir());
  ::unsetenv("ORVEX_BINARY");
}

}  // namespace
}  // namespace lumora::android::emulator
