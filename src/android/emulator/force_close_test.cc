// The facade's force close: real processes started from copies of /bin/sh
// under a temporary runtime tree (current -> versions/5, versions/4), the fake
// backend standing for the emulator's instances.
#include "android/emulator/force_close.h"
#include "android/emulator/player_work.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "android/emulator/engine.h"
#include "android/emulator/testing/fake_backend.h"
#include "android/emulator/testing/runtime_sleepers.h"
#include "core/clock/clock.h"
#include "core/tasks/tasks.h"
#include "platform/procx/procx.h"
#include "records/emulator_engine_repo/emulator_engine_repo.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::android::emulator {
namespace {

namespace fs = std::filesystem;
namespace emu = ::lumora::emulator;
namespace procx = platform::procx;
namespace repo = records::emulator_engine_repo;
using namespace std::chrono_literals;
using testing::Eventually;
using testing::FakeEngine;
using testing::RuntimeTree;
using testing::Sleepers;

const Context kForceCloseBg = Context::Background();

class ForceCloseTest : public ::testing::Test {
 protected:
  void SetUp() override { Make({}); }
  void TearDown() override {
    facade_.reset();
    ASSERT_TRUE(WaitForPlayerWork(60s));
  }
  void Make(ForceCloseOptions fc, core::clock::Clock* clock = nullptr) {
    backend_ = std::make_shared<FakeEngine>();
    record_ = repo::NewEngineFromProto(repo::EngineRecord());
    EngineOptions o;
    o.make_backend = [b = backend_] { return b; };
    o.init_backend = [this](emu::Engine& e) {
      if (init_hold_) init_hold_();
      return e.Init("/current");
    };
    o.record = record_.get();
    o.idle_cleanup = false;
    o.player.window_props = [](std::uint64_t) { return std::pair<std::string, std::string>(); };
    if (fc.runtime_dir.empty()) fc.runtime_dir = tree_.Current();
    fc.verify_tick = 20ms;
    fc.probe_interval = 50ms;
    o.force_close = std::move(fc);
    o.clock = clock;
    facade_ = EmulatorEngine::Make(std::move(o));
  }
  // A force close, asked again while the facade's lock is busy (a pending
  // force close's watcher takes it for its short checks), as a user would.
  Error ForceCloseWhenFree(const Context& ctx = Context::Background()) {
    Error err;
    (void)Eventually([&] {
      err = facade_->ForceCloseProcesses(ctx);
      return !errors::Is(err, ErrEngineBusy);
    });
    return err;
  }
  // A playing game in the fake instance `index`; its player.
  std::shared_ptr<Player> Playing(int index) {
    auto inst = backend_->AddInstance(index);
    inst->SetAppState("running");
    inst->SetPidof("4242\n", 0);
    Result<core::tasks::Signal> end = facade_->PlayGame(kForceCloseBg, 1, index, "com.game");
    EXPECT_TRUE(end.has_value());
    auto player = facade_->GetPlayerByIndex(kForceCloseBg, index);
    EXPECT_TRUE(player.has_value());
    return player ? *player : nullptr;
  }

  RuntimeTree tree_;
  std::function<void()> init_hold_;
  std::shared_ptr<FakeEngine> backend_;
  std::unique_ptr<repo::Engine> record_;
  std::shared_ptr<EmulatorEngine> facade_;
};

TEST_F(ForceCloseTest, RootsAreTheEntryItsTargetAndEveryVersionOnce) {
  auto resolve = [](const std::string& d) -> Result<std::string> {
    std::error_code ec;
    fs::path p = fs::canonical(d, ec);
    if (ec) return tl::unexpected(errors::New(ec.message()));
    return p.string();
  };
  std::vector<std::string> roots = ForceCloseProcessRootsWith(tree_.Current() + "/", resolve);
  ASSERT_EQ(roots.size(), 3u);
  EXPECT_EQ(roots[0], tree_.Current());
  EXPECT_EQ(roots[1], tree_.Version("5"));
  EXPECT_EQ(std::set<std::string>(roots.begin(), roots.end()),
            (std::set<std::string>{tree_.Current(), tree_.Version("5"), tree_.Version("4")}));
  // A directory that is no "current" entry, or whose versions cannot be
  // listed, is only itself (and its target).
  EXPECT_EQ(ForceCloseProcessRootsWith(tree_.Version("4"), resolve),
            std::vector<std::string>{tree_.Version("4")});
  EXPECT_EQ(ForceCloseProcessRootsWith("/nowhere/current", resolve),
            std::vector<std::string>{"/nowhere/current"});
}

TEST_F(ForceCloseTest, EveryProcessUnderTheRuntimeEndsAndTheNextPlayMakesAFreshPlayer) {
  Sleepers sleepers;
  const std::vector<std::string> programs = {tree_.Current() + "/sh", tree_.Version("5") + "/sh",
                                             tree_.Version("4") + "/sh"};
  for (const std::string& sh : programs) {
    const int pid = sleepers.Start(sh);
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sleepers.WaitChildren(pid));
  }
  ASSERT_EQ(sleepers.All().size(), 9u);
  std::shared_ptr<Player> before = Playing(3);
  ASSERT_NE(before, nullptr);

  auto [ctx, cancel] = context::WithTimeout(kForceCloseBg, 10s);
  Error err = facade_->ForceCloseProcesses(ctx);
  cancel();
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(backend_->log.Count("ForceKillAll"), 1u);
  EXPECT_TRUE(sleepers.AllGone());
  for (int pid : sleepers.All()) EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
  ForceCloseSnapshot s = facade_->ForceCloseStateForTesting();
  EXPECT_FALSE(s.pending);
  EXPECT_FALSE(s.observing);
  EXPECT_EQ(s.old_players, 0u);
  EXPECT_TRUE(facade_->PlayerIndexes().empty());

  // The next play initialises the backend again and makes a new player.
  const std::size_t inits = backend_->log.Count("Init /current");
  backend_->At(3)->SetRetired(false);
  Result<core::tasks::Signal> end = facade_->PlayGame(kForceCloseBg, 1, 3, "com.game");
  ASSERT_TRUE(end.has_value()) << end.error().message();
  auto after = facade_->GetPlayerByIndex(kForceCloseBg, 3);
  ASSERT_TRUE(after.has_value());
  EXPECT_NE(*after, before);
  EXPECT_EQ(backend_->log.Count("Init /current"), inits + 1);
  facade_->StopGame(kForceCloseBg, 3);
  before->Shutdown(kForceCloseBg);
}

TEST_F(ForceCloseTest, AnUnusableRuntimeDirectoryTouchesNothing) {
  for (const std::string dir : {"/", "relative/current", "/.."}) {
    std::atomic<int> observed{0};
    ForceCloseOptions fc;
    fc.runtime_dir = dir;
    fc.observe =
        [&observed](
            const std::vector<std::string>&) -> Result<std::shared_ptr<procx::ForceCloseTargets>> {
      ++observed;
      return tl::unexpected(errors::New("not expected"));
    };
    Make(fc);
    Error err = facade_->ForceCloseProcesses(kForceCloseBg);
    ASSERT_TRUE(err) << dir;
    EXPECT_EQ(err.message(), "无法确定模拟器安装目录，未执行强制关闭") << dir;
    EXPECT_EQ(observed.load(), 0) << dir;
    EXPECT_TRUE(backend_->log.Calls().empty()) << dir;
  }
}

TEST_F(ForceCloseTest, AFacadeOperationHoldingTheLockMakesItBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool inside = false;
  bool release = false;
  init_hold_ = [&] {
    std::unique_lock lock(mu);
    inside = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  Make({});
  std::thread op([&] { (void)facade_->InitEngine(kForceCloseBg); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return inside; }));
  }
  Error err = facade_->ForceCloseProcesses(kForceCloseBg);
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  op.join();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrEngineBusy));
  EXPECT_EQ(err.message(), "模拟器正在处理其他操作，未执行全引擎关闭，请稍后重试");
  EXPECT_EQ(backend_->log.Count("ForceKillAll"), 0u);
  init_hold_ = nullptr;
}

TEST_F(ForceCloseTest, ARespawningTreeStaysPendingUntilItsProcessesEnd) {
  log_capture::ScopedCapture log("emulator");
  Sleepers sleepers;
  // Every time the force close looks again, a new process has started from
  // the runtime.
  ForceCloseOptions fc;
  fc.interleave = [&](const std::string& point) {
    if (point != "finalize_observe") return;
    // Started and settled (its children there) before the look.
    const int pid = sleepers.Start(tree_.Version("5") + "/sh");
    if (pid > 0) (void)sleepers.WaitChildren(pid);
  };
  Make(fc);
  for (int i = 0; i < 2; ++i) {
    const int pid = sleepers.Start(tree_.Current() + "/sh");
    ASSERT_GT(pid, 0);
    ASSERT_TRUE(sleepers.WaitChildren(pid));
  }
  std::shared_ptr<Player> old = Playing(2);  // it still waits for its game

  auto [ctx, cancel] = context::WithTimeout(kForceCloseBg, 10s);
  Error err = facade_->ForceCloseProcesses(ctx);
  cancel();
  ASSERT_TRUE(err);
  EXPECT_TRUE(errors::Is(err, ErrForceCloseFinalizationIncomplete)) << err.message();
  EXPECT_NE(err.message().find("模拟器进程仍在变化，未确认全引擎退出，请重试"), std::string::npos);
  ForceCloseSnapshot s = facade_->ForceCloseStateForTesting();
  EXPECT_TRUE(s.pending);
  EXPECT_TRUE(s.watching);
  EXPECT_GE(s.old_players, 1u);

  // The test ends the leftovers itself; the watcher sees them gone.
  sleepers.KillAll();
  EXPECT_TRUE(sleepers.AllGone());
  ASSERT_TRUE(Eventually([&] { return !facade_->ForceCloseStateForTesting().pending; }));
  s = facade_->ForceCloseStateForTesting();
  EXPECT_FALSE(s.observing);
  EXPECT_EQ(s.old_players, 0u);
  EXPECT_TRUE(Eventually([&] {
    for (const auto& r : log->Records()) {
      if (r.message != "force-close recovery diagnostic") continue;
      auto stage = r.fields.find("stage");
      if (stage != r.fields.end() && std::get_if<std::string>(&stage->second) &&
          *std::get_if<std::string>(&stage->second) == "released") {
        return true;
      }
    }
    return false;
  }));
  if (old) old->Shutdown(kForceCloseBg);
}

// A scripted target set that never exits until told.
struct Survivor {
  std::atomic<bool> gone{false};
  std::atomic<int> kills{0};
  std::shared_ptr<procx::ForceCloseTargets> Targets(int pid) {
    procx::internal::ObservedProcess p;
    p.info.PID = pid;
    p.created = pid;
    p.exited = [this]() -> Result<bool> { return gone.load(); };
    p.close = [] {};
    p.kill = [this]() -> Error {
      ++kills;
      return nullptr;
    };
    return procx::internal::MakeObserver({p}, true);
  }
};

// A release leaves the watcher's clean-up for later; it must not forget the
// observation of a force close that took the lock first.
TEST_F(ForceCloseTest, AStoppedWatchersLateCleanUpLeavesANewerForceCloseAlone) {
  Survivor first;
  std::atomic<int> phase{0};
  std::atomic<int> pid{100};
  std::mutex mu;
  std::condition_variable cv;
  bool cleanup_arrived = false;
  bool cleanup_go = false;
  bool cleanup_done = false;
  ForceCloseOptions fc;
  fc.verify_limit = 200ms;
  fc.finalize_limit = 200ms;
  fc.observe =
      [&](const std::vector<std::string>&) -> Result<std::shared_ptr<procx::ForceCloseTargets>> {
    if (phase.load() == 0) return first.Targets(pid++);
    // The second force close finds nothing left.
    return procx::internal::MakeObserver({}, false);
  };
  fc.interleave = [&](const std::string& point) {
    std::unique_lock lock(mu);
    if (point == "watcher_cleanup") {
      cleanup_arrived = true;
      cv.notify_all();
      cv.wait(lock, [&] { return cleanup_go; });
    } else if (point == "finalize_observe" && phase.load() == 1 && !cleanup_go) {
      // The new force close has the lock released here: let the old
      // watcher's clean-up run now, and wait until it has.
      cleanup_go = true;
      cv.notify_all();
      cv.wait_for(lock, 60s, [&] { return cleanup_done; });
    }
  };
  Make(fc);

  // 1: a survivor: pending, watched.
  Error err = facade_->ForceCloseProcesses(kForceCloseBg);
  ASSERT_TRUE(errors::Is(err, ErrForceCloseFinalizationIncomplete)) << err.message();
  ASSERT_TRUE(facade_->ForceCloseStateForTesting().pending);
  const std::uint64_t generation = facade_->ForceCloseStateForTesting().generation;

  // 2: an initialisation releases it (no old player waits); the stopped
  // watcher is held before its clean-up.
  ASSERT_FALSE(facade_->InitEngine(kForceCloseBg));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return cleanup_arrived; }));
  }
  EXPECT_FALSE(facade_->ForceCloseStateForTesting().observing);
  EXPECT_GT(facade_->ForceCloseStateForTesting().generation, generation);

  // 3: a new force close; its finalisation lets the clean-up through.
  phase = 1;
  first.gone = true;
  std::thread watch_done([&] {
    ASSERT_TRUE(Eventually([&] { return !facade_->ForceCloseStateForTesting().watching; }));
    std::lock_guard lock(mu);
    cleanup_done = true;
    cv.notify_all();
  });
  err = ForceCloseWhenFree();
  watch_done.join();
  EXPECT_FALSE(err) << err.message();
  EXPECT_FALSE(errors::Is(err, ErrEngineOperationChanged));
  EXPECT_EQ(backend_->log.Count("ForceKillAll"), 2u);
}

TEST_F(ForceCloseTest, ASecondForceCloseKillsTheTargetsOfAPendingOne) {
  Survivor first;
  std::atomic<int> calls{0};
  ForceCloseOptions fc;
  fc.verify_limit = 200ms;
  fc.observe =
      [&](const std::vector<std::string>&) -> Result<std::shared_ptr<procx::ForceCloseTargets>> {
    if (++calls <= 4) return first.Targets(calls.load());
    return procx::internal::MakeObserver({}, false);
  };
  Make(fc);
  std::shared_ptr<Player> old = Playing(4);
  Error err = facade_->ForceCloseProcesses(kForceCloseBg);
  ASSERT_TRUE(errors::Is(err, ErrForceCloseFinalizationIncomplete)) << err.message();
  ASSERT_TRUE(facade_->ForceCloseStateForTesting().pending);
  const int kills = first.kills.load();
  EXPECT_GE(kills, 4);  // the kill and three more

  // The next one takes the pending targets over and kills them again.
  err = ForceCloseWhenFree();
  EXPECT_GT(first.kills.load(), kills) << (err ? err.message() : "success");
  EXPECT_TRUE(facade_->ForceCloseStateForTesting().pending);
  first.gone = true;
  ASSERT_TRUE(Eventually([&] { return !facade_->ForceCloseStateForTesting().pending; }));
  EXPECT_EQ(facade_->ForceCloseStateForTesting().retained, 0u);
  if (old) old->Shutdown(kForceCloseBg);
}

// The watcher's diagnostic window runs on the facade's clock: ten minutes of
// it pass at once here. With survivors that never exit and no old player
// waiting for them, the pending force close lasts exactly the window.
TEST_F(ForceCloseTest, TheDiagnosticWindowEndsOnTheFacadesClock) {
  core::clock::ManualClock clock;
  Survivor survivor;
  std::atomic<int> calls{0};
  ForceCloseOptions fc;
  fc.verify_limit = 200ms;
  fc.observe =
      [&](const std::vector<std::string>&) -> Result<std::shared_ptr<procx::ForceCloseTargets>> {
    return survivor.Targets(++calls);
  };
  Make(fc, &clock);
  Error err = facade_->ForceCloseProcesses(kForceCloseBg);
  ASSERT_TRUE(errors::Is(err, ErrForceCloseFinalizationIncomplete)) << err.message();
  ASSERT_TRUE(facade_->ForceCloseStateForTesting().pending);

  // Probe by probe (1 s each) up to a second before the window's end.
  const core::clock::TimePoint start = clock.Now();
  while (clock.Now() - start < 599s) {
    ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
    clock.Advance(1s);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1, 60s));
  ForceCloseSnapshot s = facade_->ForceCloseStateForTesting();
  EXPECT_TRUE(s.pending);
  EXPECT_TRUE(s.watching);
  clock.Advance(1s);  // the window ends
  ASSERT_TRUE(Eventually([&] { return !facade_->ForceCloseStateForTesting().watching; }));
  s = facade_->ForceCloseStateForTesting();
  EXPECT_FALSE(s.pending);
  EXPECT_GE(calls.load(), 1);
}

TEST(ForceCloseErrorsTest, TheIncompleteTreeExitIsStrippedFromJoinedErrors) {
  const Error other = errors::New("terminate pid 7: operation not permitted");
  EXPECT_FALSE(WithoutIncompleteExit(nullptr));
  EXPECT_FALSE(WithoutIncompleteExit(procx::ErrForceKillTreeIncomplete));
  EXPECT_FALSE(WithoutIncompleteExit(errors::Wrap(procx::ErrForceKillTreeIncomplete, "kill")));
  EXPECT_EQ(WithoutIncompleteExit(other), other);
  Error joined = errors::Join({procx::ErrForceKillTreeIncomplete, other});
  EXPECT_EQ(WithoutIncompleteExit(joined), other);
  Error nested = errors::Join({errors::Join({procx::ErrForceKillTreeIncomplete, other}),
                               procx::ErrForceKillTreeIncomplete, ErrEngineOperationChanged});
  Error stripped = WithoutIncompleteExit(nested);
  ASSERT_TRUE(stripped);
  EXPECT_EQ(stripped.message(), other.message() + "\n" + ErrEngineOperationChanged.message());
}

}  // namespace
}  // namespace lumora::android::emulator
