#include "platform/processwatch/monitor.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "core/logging/logging.h"
#include "platform/execx/command.h"

namespace lumora::platform::processwatch {
namespace {

using namespace std::chrono_literals;

// Events gathered by a subscriber.
struct Recorder {
  std::mutex mu;
  std::vector<Event> events;
  void operator()(const Event& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  }
  bool Has(const EventType& type, int pid) {
    std::lock_guard lock(mu);
    return std::any_of(events.begin(), events.end(),
                       [&](const Event& e) { return e.Type == type && e.PID == pid; });
  }
  std::size_t Size() {
    std::lock_guard lock(mu);
    return events.size();
  }
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return cond();
}

TEST(MonitorTest, PollingReportsAStartedAndAnExitedChild) {
  Monitor monitor(300ms, List, nullptr);
  Recorder rec;
  monitor.Subscribe([&](const Event& e) { rec(e); });
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  ASSERT_FALSE(monitor.Start(ctx));
  execx::Cmd cmd = execx::Command("/bin/sleep", {"300"});
  auto pid = cmd.Start();
  ASSERT_TRUE(pid.has_value());
  // Within the polling period (with slack for a loaded machine).
  EXPECT_TRUE(WaitFor([&] { return rec.Has(kEventStart, *pid); }, 3s));
  auto snap = monitor.Snapshot();
  auto it = std::find_if(snap.begin(), snap.end(), [&](const Process& p) { return p.PID == *pid; });
  ASSERT_NE(it, snap.end());
  EXPECT_EQ(it->ProcessName, "sleep");
  EXPECT_EQ(it->ParentPID, getpid());
  kill(*pid, SIGKILL);
  waitpid(*pid, nullptr, 0);
  EXPECT_TRUE(WaitFor([&] { return rec.Has(kEventExit, *pid); }, 3s));
  monitor.Stop();
  EXPECT_TRUE(WaitFor([&] { return !monitor.Running(); }, 3s));
  cancel();
}

TEST(MonitorTest, RefreshDiffsTablesAndEventsFollowTheRules) {
  std::vector<Process> listing = {{10, 1, "", "/opt/game/bin/game"}, {11, 10, "helper", ""}};
  std::atomic<int> lists{0};
  Monitor monitor(
      1h,
      [&](const Context&) -> Result<std::vector<Process>> {
        ++lists;
        return listing;
      },
      nullptr);
  Recorder rec;
  monitor.Subscribe([&](const Event& e) { rec(e); });
  ASSERT_FALSE(monitor.Refresh(Context::Background()));
  EXPECT_EQ(rec.Size(), 2u);
  auto snap = monitor.Snapshot();
  auto game = std::find_if(snap.begin(), snap.end(), [](const Process& p) { return p.PID == 10; });
  ASSERT_NE(game, snap.end());
  EXPECT_EQ(game->ProcessName, "game");
  ASSERT_FALSE(monitor.Refresh(Context::Background()));
  EXPECT_EQ(rec.Size(), 2u);  // same processes, no events

  monitor.ApplyEvent({kEventExit, 99, {}});  // unknown: not published
  EXPECT_EQ(rec.Size(), 2u);
  monitor.ApplyEvent({kEventStart, 10, {10, 1, "", "/opt/game/bin/game2"}});  // known: not again
  EXPECT_EQ(rec.Size(), 2u);
  monitor.ApplyEvent({kEventExit, 10, {}});
  ASSERT_EQ(rec.Size(), 3u);
  EXPECT_EQ(rec.events.back().Proc.ExecutablePath, "/opt/game/bin/game2");
  EXPECT_EQ(rec.events.back().Proc.ProcessName, "game2");

  // Start twice: the second only refreshes.
  ASSERT_FALSE(monitor.Start(Context::Background()));
  const int before = lists.load();
  ASSERT_FALSE(monitor.Start(Context::Background()));
  EXPECT_EQ(lists.load(), before + 1);
  monitor.Stop();
}

TEST(MonitorTest, AFailedListingKeepsTheTable) {
  bool fail = false;
  Monitor monitor(
      1h,
      [&](const Context&) -> Result<std::vector<Process>> {
        if (fail) return Fail(errors::New("listing broke"));
        return std::vector<Process>{{5, 1, "a", "/x/a"}};
      },
      nullptr);
  ASSERT_FALSE(monitor.Refresh(Context::Background()));
  fail = true;
  EXPECT_EQ(monitor.Start(Context::Background()).message(), "listing broke");
  EXPECT_FALSE(monitor.Running());
  EXPECT_EQ(monitor.Snapshot().size(), 1u);
}

TEST(MonitorTest, WatcherRestartsWithBackoffAndThrottledReports) {
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> delays;
  std::vector<EventWatcherHealthReport> reports;
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  auto restore_wait = internal::SetRetryWait([&](const Context&, std::chrono::nanoseconds d) {
    std::lock_guard lock(mu);
    delays.push_back(d);
    return delays.size() < 7;
  });
  auto restore_reporter = SetEventWatcherHealthReporter([&](const EventWatcherHealthReport& r) {
    std::lock_guard lock(mu);
    reports.push_back(r);
  });
  std::atomic<int> runs{0};
  {
    Monitor monitor(
        1h, [](const Context&) { return Result<std::vector<Process>>(); },
        [&](const Context&, const std::function<void(const Event&)>&) -> Error {
          return ++runs % 2 ? errors::New("WMI call timed out") : errors::New("Out of memory");
        });
    ASSERT_FALSE(monitor.Start(ctx));
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard lock(mu);
          return delays.size() == 7;
        },
        60s));
    monitor.Stop();
  }
  internal::SetRetryWait(restore_wait);
  restore_reporter();
  std::lock_guard lock(mu);
  const std::vector<std::chrono::nanoseconds> want = {1s, 2s, 4s, 8s, 16s, 30s, 30s};
  EXPECT_EQ(delays, want);
  ASSERT_EQ(reports.size(), 2u);  // one per class within 10 minutes
  EXPECT_EQ(reports[0].ErrorClass, "timeout");
  EXPECT_EQ(reports[0].RetryCount, 1);
  EXPECT_TRUE(reports[0].StoppedWithError);
  EXPECT_EQ(reports[1].ErrorClass, "memory_insufficient");

  // Each restart is logged with its delay as a duration text (the last seven
  // such records of the ring are this run's).
  std::vector<std::string> logged_delays;
  for (const logging::Log& r : logging::RecentRecords()) {
    if (r.message != "process event watcher stopped, retrying") continue;
    EXPECT_EQ(r.level, logging::Level::kWarn);
    auto delay = r.fields.find("retry_delay");
    ASSERT_NE(delay, r.fields.end());
    ASSERT_TRUE(std::holds_alternative<std::string>(delay->second));
    logged_delays.push_back(std::get<std::string>(delay->second));
  }
  ASSERT_GE(logged_delays.size(), 7u);
  logged_delays.erase(logged_delays.begin(), logged_delays.end() - 7);
  EXPECT_EQ(logged_delays, (std::vector<std::string>{"1s", "2s", "4s", "8s", "16s", "30s", "30s"}));
}

TEST(MonitorTest, ClassesDelaysAndTelemetryFields) {
  EXPECT_EQ(ClassifyEventWatcherHealthError(nullptr), "stopped_without_error");
  EXPECT_EQ(ClassifyEventWatcherHealthError(errors::New("调用已取消")), "call_cancelled");
  EXPECT_EQ(ClassifyEventWatcherHealthError(errors::New("x 0x80043001")), "timeout");
  EXPECT_EQ(ClassifyEventWatcherHealthError(errors::New("Execute WMI notification query")),
            "exec_query_failed");
  EXPECT_EQ(ClassifyEventWatcherHealthError(errors::New("boom")), "other");
  EXPECT_EQ(EventWatcherRetryDelay(5), 30s);
  EXPECT_EQ(EventWatcherRetryDelay(50), 30s);

  EventWatcherHealthReport r;
  std::string text;
  for (int i = 0; i < 300; ++i) text += "é";
  r.ErrorMessage = text;
  r.RetryDelay = 1500ms;
  auto args = APMArgs(r);
  EXPECT_EQ(std::get<std::string>(args["error_class"]), "unknown");
  EXPECT_EQ(std::get<std::string>(args["error_message"]).size(), 480u);  // 240 two-byte points
  EXPECT_EQ(std::get<std::int64_t>(args["retry_delay_ms"]), 1500);
  EXPECT_EQ(std::get<std::string>(args["watcher"]), "process_events");
  EXPECT_FALSE(std::get<bool>(args["stopped_with_error"]));
}

TEST(MonitorTest, PIDExists) {
  EXPECT_TRUE(PIDExists(getpid()));
  EXPECT_TRUE(PIDExists(1));  // also when it may not be signalled
  EXPECT_FALSE(PIDExists(0));
  EXPECT_FALSE(PIDExists(-1));
  execx::Cmd cmd = execx::Command("/bin/true");
  auto pid = cmd.Start();
  ASSERT_TRUE(pid.has_value());
  waitpid(*pid, nullptr, 0);
  EXPECT_FALSE(PIDExists(*pid));
}

}  // namespace
}  // namespace lumora::platform::processwatch
