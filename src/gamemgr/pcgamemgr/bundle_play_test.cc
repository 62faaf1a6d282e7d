/*
 * Tests the start, watch and stop of bundle games, mostly with real processes: a stub program is
 * copied into a made-up bundle, opened, and ended by signals or by the stop. The stub writes its
 * pids to a file, which is how a test learns whom to signal and what to expect in the playing
 * entry. The fixture puts the waits on a manual clock, so the watchers poll only when a test moves
 * it. The hooks outlive a single test, so SetUp installs them and TearDown clears them; two tests
 * put in their own.
 */
#include "gamemgr/pcgamemgr/bundle_play.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/boltdb/boltdb.h"
#include "core/clock/clock.h"
#include "gamemgr/gamemgr/bundle_launch.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/execx/app_bundle.h"
#include "platform/processwatch/monitor.h"
#include "records/game_repo/move_record.h"
#include "records/game_repo/store.h"
#include "ui_api/ws/hub.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace fs = std::filesystem;
namespace game_repo = records::game_repo;
namespace m = apis::lumpc::m;
using std::chrono::milliseconds;
using std::chrono::seconds;

using testing::Eventually;

// The test for a positive pid comes first, since 0 and negative numbers can stand for process
// groups rather than one process.
bool Alive(int pid) { return pid > 0 && platform::processwatch::PIDExists(pid); }

// A missing file gives an empty list, so TearDown can also pass the file of a start that failed.
std::vector<int> ReadPids(const fs::path& p) {
  std::ifstream in(p);
  std::vector<int> out;
  for (int pid; in >> pid;) out.push_back(pid);
  return out;
}

class BundlePlayTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(OpenManager("lumora-bundle-play"));
    // `finalize` stays unset, so these tests run the default finalisation through the manager.
    BundlePlayHooks hooks;
    hooks.report_new_process = [this](std::uint64_t app_id, const std::string& session, int pid) {
      std::lock_guard lock(mu_);
      reports_.push_back({app_id, session, pid});
    };
    SetBundlePlayHooks(hooks);
    // The watchers' polls and the stop's waits sleep on the test's clock;
    // the exit checks are counted.
    internal::AppBundleHooks bundle_hooks;
    bundle_hooks.clock = &clock_;
    // `real` is fetched before the new set is installed; fetched inside the lambda, it would be
    // the lambda itself and recurse without end.
    bundle_hooks.running_pids = [this, real = internal::GetAppBundleHooks().running_pids](
                                    int pid, const std::string& b, const std::string& id) {
      ++checks_;
      return real(pid, b, id);
    };
    internal::SetAppBundleHooks(bundle_hooks);
  }
  void TearDown() override {
    // Stubs that a failed test left behind are killed here. For a pid already gone, kill just
    // returns an error.
    for (const fs::path& f : pid_files_) {
      for (int pid : ReadPids(f)) ::kill(pid, SIGKILL);
    }
    // The installed hooks hold `this` and the address of clock_, so they must not stay in place
    // once the fixture is destroyed.
    SetBundlePlayHooks({});
    internal::SetAppBundleHooks({});
    ManagerTest::TearDown();
  }

  // A bundle whose program is the game stub.
  std::string MakeApp(const std::string& name) {
    const fs::path bundle = fs::path(dir_) / name;
    // An Error is true when it holds a failure, so EXPECT_FALSE means that the call succeeded,
    // here and below.
    EXPECT_FALSE(platform::bundle::testing::WriteInfoPlist(
        (bundle / "Contents/Info.plist").string(),
        {{"CFBundleExecutable", "game"}, {"CFBundleIdentifier", "com.example." + name}}));
    fs::create_directories(bundle / "Contents/MacOS");
    // The copy's name must equal CFBundleExecutable above, or the bundle would name a program it
    // doesn't have.
    fs::copy_file(LUMORA_BUNDLE_GAME_STUB, bundle / "Contents/MacOS/game");
    return bundle.string();
  }

  game_repo::PCGamePtr ReadyLocalGame(std::uint64_t id, const std::string& bundle) {
    game_repo::LocalInstallRecord local;
    local.set_provider(m::PCGame_LocalInstall_Provider_LOCAL);
    // The path of the bundle folder, not of the program inside it.
    local.set_executable_path(bundle);
    return SaveLocalInstall(id, m::Game_Status_READY_TO_PLAY, local);
  }

  // Starts the bundle game; the stub writes its pids into a file.
  std::vector<int> Start(const game_repo::PCGamePtr& pc, const std::string& bundle,
                         std::vector<std::string> args) {
    // Each start gets its own file: pids-0, then pids-1. With a shared name, a second start would
    // find the first one's file and return the old pids.
    const fs::path pids = fs::path(dir_) / ("pids-" + std::to_string(pid_files_.size()));
    // Noted before the start, so TearDown can clean up even if the start's own checks fail.
    pid_files_.push_back(pids);
    EXPECT_FALSE(StartMacOSAppBundle(Context(), *manager_, pc, bundle, args,
                                     {"LUMORA_STUB_PIDS=" + pids.string()}, "client-1"));
    EXPECT_TRUE(Eventually([&] { return fs::exists(pids); }));
    return ReadPids(pids);
  }

  // The default of -1 accepts any wrapper pid. 0 is compared like any other value, since a
  // finalised game is pushed with 0.
  bool HasPush(m::Game_Status status, int wrapper_pid = -1) {
    for (const auto& p : conn_->StatusPushes()) {
      if (p.status() == status && (wrapper_pid < 0 || p.wrapper_pid() == wrapper_pid)) return true;
    }
    return false;
  }

  // Moves the clock one poll (2 s) at a time, whenever something sleeps on
  // it, until `done`.
  bool AdvanceUntil(const std::function<bool()>& done) {
    return Eventually([&] {
      if (done()) return true;
      // The clock moves only once something sleeps on it; moved earlier, the step would wake
      // nobody. The 20 ms limit lets `done` be asked again when nothing sleeps.
      if (clock_.WaitForSleepers(1, milliseconds(20))) clock_.Advance(seconds(2));
      return done();
    });
  }
  // Lets the `watchers` watchers poll once more: one step of the clock once
  // they all sleep, then the end of the checks it woke.
  void OnePoll(int watchers = 1) {
    // Taken before the step, so no check that the step wakes is missed. With 5 checks so far and
    // two watchers, the wait below ends at 7.
    const int before = checks_.load();
    // A failed ASSERT leaves only this function, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(clock_.WaitForSleepers(watchers, seconds(30)));
    clock_.Advance(seconds(2));
    ASSERT_TRUE(Eventually([&] { return checks_.load() >= before + watchers; }));
  }

  struct Report {
    std::uint64_t app_id;
    std::string session;
    int pid;
  };

  core::clock::ManualClock clock_;
  // Atomic, because the watchers count from their own threads while the test reads.
  std::atomic<int> checks_{0};
  std::vector<fs::path> pid_files_;
  std::mutex mu_;
  std::vector<Report> reports_;
};

TEST_F(BundlePlayTest, PlayPushesPlayingWithTheBundlePidAndItsEndBringsReadyToPlay) {
  const std::string bundle = MakeApp("Game.app");
  game_repo::PCGamePtr pc = ReadyLocalGame(7001, bundle);
  std::vector<int> pids = Start(pc, bundle, {});
  // Without an auxiliary option the stub is a single process, so its pid must be the one the start
  // reported.
  ASSERT_EQ(pids.size(), 1u);
  const int pid = pids[0];

  EXPECT_EQ(StoredStatus(7001), m::Game_Status_PLAYING);
  EXPECT_TRUE(HasPush(m::Game_Status_PLAYING, pid));
  auto entry = manager_->GetPlaying(7001);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->wrapper_pid, pid);
  EXPECT_EQ(entry->client_id, "client-1");
  // Bundle games have no process group; they are ended through the entry's stop function.
  EXPECT_EQ(entry->pg, nullptr);
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(reports_.size(), 1u);
    EXPECT_EQ(reports_[0].app_id, 7001u);
    EXPECT_EQ(reports_[0].pid, pid);
    // A UUID in text form: 32 hex digits and 4 hyphens.
    EXPECT_EQ(reports_[0].session.size(), 36u);
  }

  // A poll of the watcher sees the end (and reaps the process).
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Waits for the push because it comes last, after the entry is removed and the status saved, so
  // the two checks below need no wait of their own.
  ASSERT_TRUE(AdvanceUntil([&] { return HasPush(m::Game_Status_READY_TO_PLAY); }));
  EXPECT_EQ(StoredStatus(7001), m::Game_Status_READY_TO_PLAY);
  EXPECT_EQ(manager_->GetPlaying(7001), nullptr);
}

TEST_F(BundlePlayTest, AnAuxiliaryProcessInsideTheBundleKeepsItPlaying) {
  const std::string bundle = MakeApp("Aux.app");
  game_repo::PCGamePtr pc = ReadyLocalGame(7002, bundle);
  std::vector<int> pids = Start(pc, bundle, {"--aux-only"});
  ASSERT_EQ(pids.size(), 2u);
  // The main application has quit; the helper it left still runs from the bundle.
  ASSERT_TRUE(Eventually([&] {
    // The quit application may have left the system's list or still be listed as terminated;
    // either will do.
    auto app = platform::execx::internal::FindRunningApplication(pids[0]);
    return !app || app->terminated;
  }));
  auto running = MacOSAppBundleRunningPIDs(pids[0], bundle, "");
  ASSERT_TRUE(running) << running.error().message();
  // Only the helper is left, so from here on the watcher has to find the game by the bundle's
  // path, not by the reported pid.
  EXPECT_EQ(*running, std::vector<int>{pids[1]});
  // Two polls later it still plays.
  ASSERT_NO_FATAL_FAILURE(OnePoll());
  ASSERT_NO_FATAL_FAILURE(OnePoll());
  EXPECT_EQ(StoredStatus(7002), m::Game_Status_PLAYING);
  EXPECT_NE(manager_->GetPlaying(7002), nullptr);
  ASSERT_EQ(::kill(pids[1], SIGKILL), 0);
  ASSERT_TRUE(AdvanceUntil([&] { return StoredStatus(7002) == m::Game_Status_READY_TO_PLAY; }));
  // No wait is needed: the watcher removes the entry before it finalises.
  EXPECT_EQ(manager_->GetPlaying(7002), nullptr);
}

TEST_F(BundlePlayTest, StopOfABundleThatIgnoresTerminationLeavesNoBundleProcess) {
  const std::string bundle = MakeApp("Stubborn.app");
  game_repo::PCGamePtr pc = ReadyLocalGame(7003, bundle);
  std::vector<int> pids = Start(pc, bundle, {"--ignore-term", "--aux"});
  ASSERT_EQ(pids.size(), 2u);
  // Each of the three waits ends at its 2 s on the clock.
  std::atomic<bool> stopped{false};
  Error stop;
  // The stop sleeps on the manual clock, which only this test moves; called on the test's own
  // thread, it would wait forever.
  std::thread stopper([&] {
    stop = StopPlayingEntry(Context(), *manager_, 7003);
    stopped = true;
  });
  EXPECT_TRUE(AdvanceUntil([&] { return stopped.load(); }));
  // `stop` is a plain variable written by the other thread, so it may be read only after the join.
  stopper.join();
  ASSERT_FALSE(stop) << stop.message();
  auto running = MacOSAppBundleRunningPIDs(pids[0], bundle, "");
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->empty());
  EXPECT_TRUE(Eventually([&] { return !Alive(pids[0]) && !Alive(pids[1]); }));
  EXPECT_EQ(manager_->GetPlaying(7003), nullptr);
  EXPECT_EQ(StoredStatus(7003), m::Game_Status_READY_TO_PLAY);
}

TEST_F(BundlePlayTest, PoliteQuitNeedsNoForceAndNoKill) {
  const std::string bundle = MakeApp("Polite.app");
  game_repo::PCGamePtr pc = ReadyLocalGame(7004, bundle);
  std::vector<int> pids = Start(pc, bundle, {});
  std::atomic<int> forced{0}, killed{0};
  // This set replaces the fixture's whole set, manual clock included, so the stop's waits need no
  // AdvanceUntil and it can be called directly.
  internal::AppBundleHooks h;
  h.terminate = [&](int pid, const std::string& b, const std::string& id, bool force) -> Error {
    // Only forced calls are counted; both kinds go on to the real function, so the stub does get
    // its request to quit.
    if (force) ++forced;
    return platform::execx::TerminateAppBundle(pid, b, id, force);
  };
  h.kill_tree = [&](int) -> Error {
    // Counted but not carried out: had the stop come this far, the count would show it.
    ++killed;
    return Error();
  };
  internal::SetAppBundleHooks(h);
  ASSERT_FALSE(StopPlayingEntry(Context(), *manager_, 7004));
  EXPECT_EQ(forced.load(), 0);
  EXPECT_EQ(killed.load(), 0);
  EXPECT_EQ(StoredStatus(7004), m::Game_Status_READY_TO_PLAY);
}

TEST_F(BundlePlayTest, AReusedPidIsAMismatchAndTheStopClearsThePlayingState) {
  internal::AppBundleHooks h;
  h.open = [](const std::string&, const std::vector<std::string>&,
              const std::vector<std::string>&) -> Result<OpenedAppBundle> {
    // Nothing is really opened; the hooks below describe a pid that belongs to something else.
    return OpenedAppBundle{424242, "com.example.gone"};
  };
  // The mismatch is wrapped as a cause, and errors::Is still finds it through the outer message.
  h.terminated = [](int, const std::string&, const std::string&) -> Result<bool> {
    return tl::unexpected(
        errors::WithCause("check macOS app bundle failed: mismatch", ErrMacOSAppBundleMismatch));
  };
  h.terminate = [](int, const std::string&, const std::string&, bool) {
    return errors::WithCause("terminate macOS app bundle failed: mismatch",
                             ErrMacOSAppBundleMismatch);
  };
  h.list_processes = []() -> Result<std::vector<std::pair<int, std::string>>> {
    // The one process listed lies outside the bundle, so nothing of the bundle counts as running.
    // Together with the mismatch, that means the game has ended.
    return std::vector<std::pair<int, std::string>>{{1, "/sbin/init"}};
  };
  h.poll_interval = milliseconds(20);
  internal::SetAppBundleHooks(h);
  // The watcher would see the end at once; hold its finalisation to check the stop's.
  const std::string bundle = dir_ + "/Gone.app";
  game_repo::PCGamePtr pc = ReadyLocalGame(7005, bundle);
  std::atomic<int> finals{0};
  BundlePlayHooks bh;
  bh.report_new_process = [](std::uint64_t, const std::string&, int) {};
  bh.finalize = [&](const Context& c, Manager& mgr, std::uint64_t id, const std::string& r) {
    ++finals;
    // Counts, then does the real work, so the stored status can be checked as well.
    FinalizeBundleGameReadyToPlay(c, mgr, id, r);
  };
  // Must come before the start, which takes its copy of the hooks for the watcher.
  SetBundlePlayHooks(bh);
  // Called directly, so the mismatch comes back as an error; an entry's stop function would have
  // turned it into success.
  Error err = StopMacOSAppBundle(Context(), 424242, bundle, "com.example.gone");
  EXPECT_TRUE(errors::Is(err, ErrMacOSAppBundleMismatch)) << err.message();
  ASSERT_FALSE(StartMacOSAppBundle(Context(), *manager_, pc, bundle, {}, {}, ""));
  ASSERT_TRUE(Eventually([&] { return StoredStatus(7005) == m::Game_Status_READY_TO_PLAY; }));
  EXPECT_EQ(manager_->GetPlaying(7005), nullptr);
  // One launch, one finalisation: it must not run twice for the same end.
  EXPECT_EQ(finals.load(), 1);
}

TEST_F(BundlePlayTest, AnOldWatcherLeavesTheNewLaunchsEntryAlone) {
  const std::string bundle = MakeApp("Twice.app");
  game_repo::PCGamePtr pc = ReadyLocalGame(7006, bundle);
  std::vector<int> first = Start(pc, bundle, {});
  // Makes the game look ready again while the first stub still runs, so that two launches and two
  // watchers overlap.
  pc->SetStatus(m::Game_Status_READY_TO_PLAY);
  std::vector<int> second = Start(pc, bundle, {});
  auto entry = manager_->GetPlaying(7006);
  ASSERT_NE(entry, nullptr);
  // The second start has replaced the first one's entry.
  EXPECT_EQ(entry->wrapper_pid, second[0]);
  ASSERT_EQ(::kill(first[0], SIGKILL), 0);
  ASSERT_TRUE(AdvanceUntil([&] { return !Alive(first[0]); }));  // a poll reaped it
  // Both watchers poll once more: the first launch's finds its pid gone but
  // the bundle still running (the new launch) and leaves the entry alone.
  ASSERT_NO_FATAL_FAILURE(OnePoll(2));
  // Compares the pointers, so an entry removed and made anew would fail even with the same pid.
  EXPECT_EQ(manager_->GetPlaying(7006), entry);
  EXPECT_EQ(StoredStatus(7006), m::Game_Status_PLAYING);
}

// The border case is "/A/G.app2/x": it begins with the bundle's text but lies in another folder,
// so a plain prefix test would be wrong. An empty process path or bundle path matches nothing.
TEST(BundleProcessPaths, MatchInsideTheBundleOnly) {
  EXPECT_TRUE(MacOSAppBundleProcessPathMatches("/A/G.app/Contents/MacOS/g", "/A/G.app"));
  EXPECT_TRUE(MacOSAppBundleProcessPathMatches("/A/G.app/", "/A/G.app"));
  EXPECT_FALSE(MacOSAppBundleProcessPathMatches("/A/G.app2/x", "/A/G.app"));
  EXPECT_FALSE(MacOSAppBundleProcessPathMatches("/A/x", "/A/G.app"));
  EXPECT_FALSE(MacOSAppBundleProcessPathMatches("", "/A/G.app"));
  EXPECT_FALSE(MacOSAppBundleProcessPathMatches("/A/G.app/x", ""));
}

TEST(BundleStop, InvalidPidIsRefused) {
  // To kill(2), pid 0 means the caller's own process group, so it must be turned down before any
  // signal is sent.
  Error err = StopMacOSAppBundle(Context(), 0, "/A/G.app", "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "invalid macOS app bundle pid");
}

}  // namespace
}  // namespace lumora::gamemgr::pcgamemgr
