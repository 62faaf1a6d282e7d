/*
 * Runs readings against canned status readers, a hand-moved clock and an upload that only collects
 * its arguments, and checks which reports come out and when. Readings end in the background, so a
 * test waits for a report with `WaitReports` and for the end of the work with `WaitIdle`, after
 * which a missing report can be asserted. Readers, upload and user id are process-wide: the
 * fixture sets them before each test and clears them after it. The last test does without the
 * fixture and follows a report into the recent performance events.
 */
#include "track/platformtracking/platformtracking.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock/clock.h"
#include "track/sls/sls.h"
#include "track/track/track.h"

namespace lumora::track::platformtracking {
namespace {

using namespace std::chrono_literals;

struct Report {
  std::string steam, epic, ts, user;
};

class PlatformTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    internal::SetClock(&Clock());
    internal::SetUserID([] { return std::string("42"); });
    // The upload captures the fixture and can run on the background task, hence the lock and the
    // order of the tear-down.
    internal::SetUpload([this](const std::string& s, const std::string& e, const std::string& ts,
                               const std::string& u) {
      std::lock_guard lock(mu_);
      reports_.push_back({s, e, ts, u});
      cv_.notify_all();
    });
    SetReaders("installed", "not_installed");
  }
  void TearDown() override {
    // Comes first: a reading still running could call the upload, which writes into this fixture.
    WaitIdle();
    internal::Reset();
    internal::SetUpload(nullptr);
    internal::SetUserID(nullptr);
    SetClientStatusReaders(nullptr, nullptr);
  }

  // One clock for the whole fixture, never destroyed. Its time is not set back here, so the tests
  // move it by relative steps only.
  static core::clock::ManualClock& Clock() {
    static core::clock::ManualClock* c = new core::clock::ManualClock();
    return *c;
  }

  void SetReaders(std::string steam, std::string epic) {
    // Each reader owns a copy of its text, as it runs after this call has returned.
    SetClientStatusReaders([steam] { return Result<std::string>(steam); },
                           [epic] { return Result<std::string>(epic); });
  }

  bool WaitReports(std::size_t n) {
    std::unique_lock lock(mu_);
    // Returns at once if the reports are already there. More than `n` also passes, so tests check
    // the exact count separately.
    return cv_.wait_for(lock, 30s, [&] { return reports_.size() >= n; });
  }
  // Polls in real time and gives up silently after 30 s.
  void WaitIdle() {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         !internal::RefreshIdle() && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
  }
  std::vector<Report> Reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // The first report, then 10 s later a change of the Epic client's status
  // (from "not_installed" to "installed"), and the refresh it starts ended.
  void ReportThenChangeSoonAfter() {
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    RequestClientInstallStatusRefresh();
    ASSERT_TRUE(WaitReports(1));
    WaitIdle();
    Clock().Advance(10s);
    // The readers change before the observation, since the reading it asks for takes its result
    // from them.
    SetReaders("installed", "installed");
    ObserveEpicClientStatus("running");
    WaitIdle();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Report> reports_;
};

TEST_F(PlatformTrackingTest, StartUpReportsOnce) {
  ObserveSteamClientStatus("running");  // before the first request: nothing
  WaitIdle();
  EXPECT_TRUE(Reports().empty());
  RequestClientInstallStatusRefresh();
  ASSERT_TRUE(WaitReports(1));
  WaitIdle();
  const auto r = Reports();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].steam, "installed");
  EXPECT_EQ(r[0].epic, "not_installed");
  EXPECT_EQ(r[0].user, "42");
  EXPECT_FALSE(r[0].ts.empty());
  // The same statuses again: no report.
  ObserveSteamClientStatus("installed");
  ObserveEpicClientStatus("not_installed");
  WaitIdle();
  EXPECT_EQ(Reports().size(), 1u);
}

TEST_F(PlatformTrackingTest, AFailingReadIsUnknown) {
  SetClientStatusReaders([] { return Result<std::string>(Fail(errors::New("no steam"))); },
                         [] { return Result<std::string>("weird"); });
  RequestClientInstallStatusRefresh();
  ASSERT_TRUE(WaitReports(1));
  EXPECT_EQ(Reports()[0].steam, "unknown");
  EXPECT_EQ(Reports()[0].epic, "unknown");
}

TEST_F(PlatformTrackingTest, AChangeSoonAfterAReportWaitsForTheSpacing) {
  ASSERT_NO_FATAL_FAILURE(ReportThenChangeSoonAfter());
  ASSERT_TRUE(Clock().WaitForAlarms(1, 30s));  // the timer
  EXPECT_EQ(Reports().size(), 1u);
  // The change came 10 s after the report, so 50 s remain: 49 s more make 59, still too soon, and
  // the next second completes the 60.
  Clock().Advance(49s);
  EXPECT_EQ(Reports().size(), 1u);
  Clock().Advance(1s);
  ASSERT_TRUE(WaitReports(2));
  EXPECT_EQ(Reports()[1].epic, "installed");
}

TEST_F(PlatformTrackingTest, AChangeThatReturnsBeforeTheTimerReportsNothing) {
  ASSERT_NO_FATAL_FAILURE(ReportThenChangeSoonAfter());
  ASSERT_TRUE(Clock().WaitForAlarms(1, 30s));
  SetReaders("installed", "not_installed");
  ObserveEpicClientStatus("not_installed");
  WaitIdle();
  Clock().Advance(60s);
  // The timer ran and found the pair already reported.
  EXPECT_EQ(Clock().PendingAlarms(), 0u);
  WaitIdle();
  EXPECT_EQ(Reports().size(), 1u);
}

// The stop cancels the timer at once: nothing waits past it, nothing reports.
TEST_F(PlatformTrackingTest, TheStopCancelsTheTimer) {
  ASSERT_NO_FATAL_FAILURE(ReportThenChangeSoonAfter());
  // The wait counts whether the clock holds it as an alarm or as a sleeper.
  ASSERT_EQ(Clock().PendingAlarms() + Clock().Sleepers(), 1u);
  Stop();
  EXPECT_EQ(Clock().PendingAlarms(), 0u);
  EXPECT_EQ(Clock().Sleepers(), 0u);
  Clock().Advance(60s);
  WaitIdle();
  EXPECT_EQ(Reports().size(), 1u);
  // After the stop a change soon after a report arms no timer.
  SetReaders("not_installed", "installed");
  ObserveSteamClientStatus("not_installed");
  // The clock is now 70 s past the first report, so this change needs no timer and is reported
  // even after the stop.
  ASSERT_TRUE(WaitReports(2));
  WaitIdle();
  Clock().Advance(1s);
  SetReaders("installed", "installed");
  ObserveSteamClientStatus("running");
  WaitIdle();
  EXPECT_EQ(Clock().PendingAlarms(), 0u);
  EXPECT_EQ(Reports().size(), 2u);
}

TEST(PlatformTrackingDefaultTest, TheReportIsAPerformanceEvent) {
  // On the real clock, from nothing reported, and leaving nothing behind.
  internal::SetClock(nullptr);
  internal::Reset();
  track::internal::ClearRecentEventsForTesting();
  internal::SetUserID([] { return std::string("7"); });
  SetClientStatusReaders([] { return Result<std::string>("not_running"); }, nullptr);
  RequestClientInstallStatusRefresh();
  std::vector<EventPtr> events;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       events.empty() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
    events = RecentAPMLogEvents();
  }
  ASSERT_EQ(events.size(), 1u);
  const auto& f = events[0]->fields;
  EXPECT_EQ(f.at("action"), "gamePlatformClientsInstallStatus");
  // The keys stand in alphabetical order; "not_running" counts as installed, and the null Epic
  // reader gives "unknown".
  EXPECT_EQ(f.at("action_args"),
            R"({"epic_install_status":"unknown","steam_install_status":"installed"})");
  EXPECT_EQ(f.at("user_id"), "7");
  EXPECT_FALSE(f.at("event_trigger_ts").empty());
  // The event can show up before the refresh has ended, so the reset waits for that.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !internal::RefreshIdle() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  internal::Reset();
  track::internal::ClearRecentEventsForTesting();
  internal::SetUserID(nullptr);
  SetClientStatusReaders(nullptr, nullptr);
}

}  // namespace
}  // namespace lumora::track::platformtracking
