#include "gamemgr/gamemgr/local_candidates.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/clock/clock.h"
#include "core/tasks/tasks.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "testing/gate/gate.h"

namespace lumora::gamemgr {
namespace {

namespace fs = std::filesystem;
namespace bt = platform::bundle::testing;
using namespace std::chrono_literals;

class LocalCandidatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-localcand-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = fs::canonical(tmpl).string();
    system_apps_ = dir_ + "/Applications";
    user_apps_ = dir_ + "/home/Applications";
    fs::create_directories(system_apps_);
    fs::create_directories(user_apps_);
    internal::BundleHooks bh;
    bh.icon_cache_root = [this] { return dir_ + "/caches/local_game_icons"; };
    internal::SetBundleHooks(bh);
    internal::ResetCandidateCache();
    SetHooks(nullptr);
  }
  void TearDown() override {
    internal::SetCandidateHooks({});
    internal::SetBundleHooks({});
    internal::ResetCandidateCache();
    // Scans left running by a test end before their folder goes.
    core::tasks::WaitForIdle(60s);
    fs::remove_all(dir_);
  }

  void SetHooks(std::function<LocalPCGameCandidateScanResult(const Context&)> scan) {
    internal::CandidateHooks h;
    h.applications_roots = [this] { return std::vector<std::string>{system_apps_, user_apps_}; };
    h.clock = &clock_;
    if (scan) {
      h.scan = [this, scan](const Context& ctx) {
        ++scans_;
        return scan(ctx);
      };
    } else {
      h.scan = [this](const Context& ctx) {
        ++scans_;
        return ScanLocalPCGameExecutableCandidates(ctx);
      };
    }
    internal::SetCandidateHooks(h);
  }

  std::string Bundle(const std::string& dir, const std::string& name, bt::PlistStrings extra = {}) {
    const std::string path = dir + "/" + name;
    bt::BundleLayout layout;
    layout.executable = "Game";
    layout.extra_strings = {{"CFBundleExecutable", "Game"}};
    layout.extra_strings.insert(layout.extra_strings.end(), extra.begin(), extra.end());
    EXPECT_FALSE(bt::MakeBundle(path, layout));
    return path;
  }

  std::vector<std::string> Names(const std::vector<LocalPCGameExecutableCandidate>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.name);
    return out;
  }

  std::string dir_, system_apps_, user_apps_;
  core::clock::ManualClock clock_;
  std::atomic<int> scans_{0};
};

TEST_F(LocalCandidatesTest, OnlyRealBundlesThatAreNoLaunchersOrUninstallersAreOffered) {
  Bundle(system_apps_, "Steam.app");
  Bundle(system_apps_, "Foo.app", {{"CFBundleDisplayName", "Foo Deluxe"}});
  Bundle(system_apps_, "uninstall.app");
  Bundle(system_apps_, "Unins000.app");
  Bundle(dir_, "Linked.app");
  fs::create_directory_symlink(dir_ + "/Linked.app", system_apps_ + "/Linked.app");
  Bundle(system_apps_, "Tool.app", {{"CFBundleName", "Uninstaller"}});
  Result<std::vector<LocalPCGameExecutableCandidate>> got =
      ListLocalPCGameExecutableCandidates(Context(), false);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(Names(*got), std::vector<std::string>{"Foo"});
  const LocalPCGameExecutableCandidate& foo = got->front();
  EXPECT_EQ(foo.executable_path, system_apps_ + "/Foo.app");
  EXPECT_EQ(foo.type, "macos-app");
  EXPECT_EQ(foo.sources, std::vector<std::string>{"applications"});
  EXPECT_EQ(foo.match_names, (std::vector<std::string>{"Foo Deluxe", "Applications"}));
}

TEST_F(LocalCandidatesTest, ListIsSortedByNameAndPathsDifferingInCaseMerge) {
  Bundle(system_apps_, "beta.app");
  Bundle(system_apps_, "Alpha.app");
  Bundle(user_apps_, "Gamma.app");
  // The user's folder seen through another spelling of the same path.
  internal::CandidateHooks h = internal::GetCandidateHooks();
  Result<std::vector<LocalPCGameExecutableCandidate>> got =
      ListLocalPCGameExecutableCandidates(Context(), false);
  ASSERT_TRUE(got);
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
  EXPECT_EQ(LocalPCGameCandidateExecutableKey(" /A/Foo.app/ ", {" -x ", ""}),
            std::string("/a/foo.app\0-x", 13));
  EXPECT_EQ(LocalPCGameCandidateExecutableKey(".", {}), "");
}

// Names order and paths merge by every letter's case, not only ASCII ones.
TEST_F(LocalCandidatesTest, LettersBeyondAsciiFoldToo) {
  Bundle(system_apps_, "Ölfass.app", {{"CFBundleName", "Ölfass"}});
  Bundle(system_apps_, "äpfel.app", {{"CFBundleName", "Apfel Spiel"}});
  Bundle(system_apps_, "ÄPFEL.app", {{"CFBundleName", "ÄPFEL SPIEL"}});
  Bundle(system_apps_, "äther.app");
  Bundle(system_apps_, "Zebra.app", {{"CFBundleName", "äPFEL spiel"}});
  Result<std::vector<LocalPCGameExecutableCandidate>> got =
      ListLocalPCGameExecutableCandidates(Context(), true);
  ASSERT_TRUE(got) << got.error().message();
  // Byte order of the lower-cased names: "zebra", "äpfel", "äther", "ölfass".
  // "ÄPFEL.app" is found first (file-name order) and takes "äpfel.app" in.
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"Zebra", "ÄPFEL", "äther", "Ölfass"}));
  ASSERT_EQ(got->size(), 4u);
  EXPECT_EQ((*got)[0].match_names, (std::vector<std::string>{"äPFEL spiel", "Applications"}));
  EXPECT_EQ((*got)[1].match_names,
            (std::vector<std::string>{"ÄPFEL SPIEL", "Applications", "Apfel Spiel"}));
  // A match name equal to the display name in another case is left out.
  EXPECT_EQ((*got)[3].match_names, std::vector<std::string>{"Applications"});
  EXPECT_EQ(LocalPCGameCandidateExecutableKey("/Ä/Ölfass.APP", {}), "/ä/ölfass.app");
}

TEST_F(LocalCandidatesTest, TwoListingsWithinTheCacheTimeScanOnce) {
  Bundle(system_apps_, "Foo.app");
  ASSERT_TRUE(ListLocalPCGameExecutableCandidates(Context(), false));
  clock_.Advance(300s);
  ASSERT_TRUE(ListLocalPCGameExecutableCandidates(Context(), false));
  EXPECT_EQ(scans_.load(), 1);
  clock_.Advance(1s);
  ASSERT_TRUE(ListLocalPCGameExecutableCandidates(Context(), false));
  EXPECT_EQ(scans_.load(), 2);
  ASSERT_TRUE(ListLocalPCGameExecutableCandidates(Context(), true));
  EXPECT_EQ(scans_.load(), 3);
}

TEST_F(LocalCandidatesTest, AHangingScanGivesTheEarlierListAtTheBudgetAndIsNotCached) {
  Bundle(system_apps_, "Foo.app");
  ASSERT_TRUE(ListLocalPCGameExecutableCandidates(Context(), false));
  // From now on the scan hangs until the test lets it go, then answers one
  // candidate (and a partial flag, since its context has ended by then).
  gate::Gate scan;  // the scan waits here until opened
  scan.Close();
  SetHooks([&](const Context& ctx) {
    scan.Pass();
    LocalPCGameCandidateScanResult r;
    r.candidates.emplace_back();
    r.candidates.back().name = "Late";
    r.partial = ctx.Done();
    return r;
  });
  clock_.Advance(301s);
  Result<std::vector<LocalPCGameExecutableCandidate>> got;
  std::thread caller([&] { got = ListLocalPCGameExecutableCandidates(Context(), false); });
  // The flight's task sleeps on the clock until the budget: move past it once
  // the scan has begun (its own task may start later than the sleep).
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  ASSERT_TRUE(scan.WaitArrived(1));
  clock_.Advance(4s);
  caller.join();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(Names(*got), std::vector<std::string>{"Foo"});
  // Within 30 s another caller gets the same substitute without a new scan.
  Result<std::vector<LocalPCGameExecutableCandidate>> again =
      ListLocalPCGameExecutableCandidates(Context(), false);
  ASSERT_TRUE(again);
  EXPECT_EQ(Names(*again), std::vector<std::string>{"Foo"});
  EXPECT_EQ(scans_.load(), 2);
  scan.Open();
  ASSERT_TRUE(core::tasks::WaitForIdle(60s));
  // The late result was partial: not cached, so the next listing scans again.
  SetHooks(nullptr);
  Result<std::vector<LocalPCGameExecutableCandidate>> fresh =
      ListLocalPCGameExecutableCandidates(Context(), false);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Names(*fresh), std::vector<std::string>{"Foo"});
  EXPECT_EQ(scans_.load(), 3);
}

// A scan still running 30 s after its budget is given up: one newer scan may
// start beside it, but no third one while the given-up scan still runs.
TEST_F(LocalCandidatesTest, AtMostOneGivenUpScanRunsBesideTheCurrentOne) {
  gate::Gate scan;  // every scan waits here until opened
  scan.Close();
  SetHooks([&](const Context&) {
    scan.Pass();
    return LocalPCGameCandidateScanResult{};
  });
  auto timed_out_listing = [&](int arrived) {
    Result<std::vector<LocalPCGameExecutableCandidate>> got;
    std::thread caller([&] { got = ListLocalPCGameExecutableCandidates(Context(), false); });
    EXPECT_TRUE(clock_.WaitForSleepers(1, 60s));
    EXPECT_TRUE(scan.WaitArrived(arrived));
    clock_.Advance(4s);
    caller.join();
    EXPECT_TRUE(got && got->empty());
  };
  timed_out_listing(1);
  // Within 30 s of the time-out the substitute is answered; after them a new
  // scan starts and the first one is given up.
  clock_.Advance(29s);
  EXPECT_TRUE(ListLocalPCGameExecutableCandidates(Context(), false));
  EXPECT_EQ(scans_.load(), 1);
  clock_.Advance(2s);
  timed_out_listing(2);
  EXPECT_EQ(scans_.load(), 2);
  // The second one times out as well; while the first still runs, no third
  // scan starts however long ago the second timed out.
  clock_.Advance(60s);
  Result<std::vector<LocalPCGameExecutableCandidate>> held =
      ListLocalPCGameExecutableCandidates(Context(), false);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->empty());
  EXPECT_EQ(scans_.load(), 2);
  // Both end: the given-up one's result is thrown away, the timed-out one's
  // (complete) result is cached.
  scan.Open();
  ASSERT_TRUE(core::tasks::WaitForIdle(60s));
  EXPECT_TRUE(ListLocalPCGameExecutableCandidates(Context(), false));
  EXPECT_EQ(scans_.load(), 2);
}

TEST_F(LocalCandidatesTest, AtMost200CandidatesInFileNameOrder) {
  for (int i = 0; i < 205; ++i) Bundle(system_apps_, fmt::format("B{:03}.app", i));
  Bundle(user_apps_, "A.app");
  Result<std::vector<LocalPCGameExecutableCandidate>> got =
      ListLocalPCGameExecutableCandidates(Context(), false);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 200u);
  EXPECT_EQ(got->front().name, "B000");
  EXPECT_EQ(got->back().name, "B199");
}

TEST_F(LocalCandidatesTest, AHangingFirstScanGivesAnEmptyList) {
  gate::Gate scan;  // the scan waits here until opened
  scan.Close();
  SetHooks([&](const Context&) {
    scan.Pass();
    return LocalPCGameCandidateScanResult{};
  });
  Result<std::vector<LocalPCGameExecutableCandidate>> got;
  std::thread caller([&] { got = ListLocalPCGameExecutableCandidates(Context(), false); });
  ASSERT_TRUE(clock_.WaitForSleepers(1, 60s));
  clock_.Advance(4s);
  caller.join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  scan.Open();
  ASSERT_TRUE(core::tasks::WaitForIdle(60s));
  // That complete (late) result of the timed-out flight is cached.
  EXPECT_TRUE(ListLocalPCGameExecutableCandidates(Context(), false));
  EXPECT_EQ(scans_.load(), 1);
}

TEST_F(LocalCandidatesTest, AFailingScanIsLoggedAndGivesAnEmptyList) {
  SetHooks(
      [](const Context&) -> LocalPCGameCandidateScanResult { throw std::runtime_error("boom"); });
  Result<std::vector<LocalPCGameExecutableCandidate>> got =
      ListLocalPCGameExecutableCandidates(Context(), false);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  // Partial: not cached.
  EXPECT_TRUE(ListLocalPCGameExecutableCandidates(Context(), false));
  EXPECT_EQ(scans_.load(), 2);
}

TEST_F(LocalCandidatesTest, CallerWhoseContextEndsStopsWaiting) {
  gate::Gate scan;  // the scan waits here until opened
  scan.Close();
  SetHooks([&](const Context&) {
    scan.Pass();
    return LocalPCGameCandidateScanResult{};
  });
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  Result<std::vector<LocalPCGameExecutableCandidate>> got =
      ListLocalPCGameExecutableCandidates(ctx, false);
  ASSERT_FALSE(got);
  EXPECT_TRUE(errors::Is(got.error(), context::ErrCanceled));
  scan.Open();
  // The scan goes on for others; it ends before what it waits on goes.
  ASSERT_TRUE(core::tasks::WaitForIdle(60s));
}

TEST_F(LocalCandidatesTest, GameCategoryScanTakesOnlyGames) {
  Bundle(system_apps_, "Game.app", {{"LSApplicationCategoryType", "public.app-category.games"}});
  Bundle(system_apps_, "Puzzle.app",
         {{"LSApplicationCategoryType", " public.app-category.puzzle-games "}});
  Bundle(system_apps_, "Editor.app",
         {{"LSApplicationCategoryType", "public.app-category.developer-tools"}});
  LocalPCGameCandidateScanResult r = ScanLocalGameListExecutableCandidates(Context());
  EXPECT_FALSE(r.partial);
  EXPECT_EQ(Names(r.candidates), (std::vector<std::string>{"Game", "Puzzle"}));
}

}  // namespace
}  // namespace lumora::gamemgr
