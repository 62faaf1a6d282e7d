#include "gamemgr/process_reports/process_reports.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "track/sls/sls.h"
#include "track/track/track.h"

namespace lumora::gamemgr::process_reports {
namespace {

namespace process_group = platform::process_group;
using json = nlohmann::json;
using process_group::ProcessEventType;
using namespace std::chrono_literals;

// A process group that exists only for its handle.
class FakeGroup final : public process_group::ProcessGroup {
 public:
  std::uintptr_t Handle() override { return 0; }
  Result<bool> HasProcess(int) override { return false; }
  void SetEventCallback(process_group::EventCallback) override {}
  Error Start() override { return nullptr; }
  Error Stop() override { return nullptr; }
  Error Wait() override { return nullptr; }
};

// The fake platform and telemetry behind the hooks.
struct Probe {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> pids;  // the group's snapshot
  std::map<int, std::string> titles;
  int polls = 0;  // snapshots taken
  std::vector<track::Fields> uploads;
  bool disabled = false;

  void SetTitle(int pid, std::string t) {
    std::lock_guard lock(mu);
    titles[pid] = std::move(t);
  }
  void SetPids(std::vector<int> p) {
    std::lock_guard lock(mu);
    pids = std::move(p);
  }
  bool WaitPolls(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 30s, [&] { return polls >= n; });
  }
  std::vector<track::Fields> Uploads() {
    std::lock_guard lock(mu);
    return uploads;
  }
};

// Stops the watcher and waits until its task has ended (each Stop waits at
// most about a second).
bool StopAndWait(WindowChangeWatcher& w) {
  for (int i = 0; i < 60 && !w.Done(); ++i) w.Stop(Context());
  return w.Done();
}

std::string Text(const track::Fields& f, const std::string& key) {
  auto it = f.find(key);
  if (it == f.end()) return "<missing>";
  const auto* s = std::get_if<std::string>(&it->second);
  return s ? *s : "<not text>";
}

class ProcessReportsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = CurrentHooks();
    Hooks& h = CurrentHooks();
    h.clock = &clock_;
    h.snapshot_pids = [this](process_group::ProcessGroup&) {
      std::lock_guard lock(probe_.mu);
      ++probe_.polls;
      probe_.cv.notify_all();
      return probe_.pids;
    };
    h.query_detail = [this](int pid) {
      std::lock_guard lock(probe_.mu);
      platform::procx::ProcessDetail d;
      d.PID = pid;
      d.ProcessName = "proc" + std::to_string(pid);
      auto it = probe_.titles.find(pid);
      if (it != probe_.titles.end()) {
        d.HasWindow = true;
        d.WindowTitle = it->second;
      }
      d.MemoryMB = 12.5;
      return d;
    };
    h.apm_disabled = [this] {
      std::lock_guard lock(probe_.mu);
      return probe_.disabled;
    };
    h.upload = [this](const track::Fields& f) {
      std::lock_guard lock(probe_.mu);
      probe_.uploads.push_back(f);
      probe_.cv.notify_all();
    };
  }
  void TearDown() override { CurrentHooks() = saved_; }

  // Advances one poll period and waits until that poll has run to its end.
  void Poll(int n) {
    ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
    clock_.Advance(30s);
    ASSERT_TRUE(probe_.WaitPolls(n));
    ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  }

  Hooks saved_;
  core::clock::ManualClock clock_;
  Probe probe_;
  std::shared_ptr<FakeGroup> group_ = std::make_shared<FakeGroup>();
};

TEST_F(ProcessReportsTest, TitleChangesCompareBothTablesOnly) {
  EXPECT_TRUE(CollectWindowTitleChanges(std::nullopt, Titles{{1, "a"}}).empty());
  EXPECT_TRUE(CollectWindowTitleChanges(Titles{{1, "a"}}, std::nullopt).empty());
  const Titles before = {{5, ""}, {3, "x"}, {9, "gone"}, {7, "same"}};
  const Titles after = {{5, "now"}, {3, "y"}, {7, "same"}, {11, "new"}};
  EXPECT_EQ(CollectWindowTitleChanges(before, after), (std::vector<int>{3, 5}));
}

TEST_F(ProcessReportsTest, TitlesOfThePids) {
  probe_.SetTitle(1, "one");
  probe_.SetTitle(2, "two");
  EXPECT_EQ(CollectCurrentWindowTitles({2, 1, 3, 2}), (Titles{{1, "one"}, {2, "two"}, {3, ""}}));
}

TEST_F(ProcessReportsTest, EventFieldsCarryTheProcessDetails) {
  probe_.SetTitle(20, "Main window");
  track::Fields f = BuildGameProcessChangeArgs(123, "session-1", "new_process", 20, {10, 20});
  EXPECT_EQ(Text(f, "game_id"), "123");
  EXPECT_EQ(Text(f, "play_session_id"), "session-1");
  EXPECT_EQ(Text(f, "trigger_type"), "new_process");
  EXPECT_EQ(json::parse(Text(f, "trigger_process")),
            json::parse(R"({"pid":20,"process_name":"proc20","signer_name":"","has_window":true,
                            "window_title":"Main window","memory_mb":12.5})"));
  json processes = json::parse(Text(f, "processes"));
  ASSERT_EQ(processes.size(), 2u);
  EXPECT_EQ(processes[0]["pid"], 10);
  EXPECT_EQ(processes[0]["has_window"], false);
  EXPECT_EQ(processes[1]["window_title"], "Main window");
}

TEST_F(ProcessReportsTest, ProcessEventsAreReportedWithTheirTriggerType) {
  ReportGameProcessChange(7, "s", ProcessEventType::kNewProcess, 1, {1});
  ReportGameProcessChange(7, "s", ProcessEventType::kExitProcess, 1, {});
  ReportGameProcessChange(7, "s", ProcessEventType::kAbnormalExit, 1, {});
  ReportGameProcessChange(7, "s", static_cast<ProcessEventType>(42), 1, {});
  std::vector<track::Fields> got = probe_.Uploads();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(Text(got[0], "trigger_type"), "new_process");
  EXPECT_EQ(Text(got[1], "trigger_type"), "exit_process");
  EXPECT_EQ(Text(got[2], "trigger_type"), "abnormal_exit");
  EXPECT_EQ(Text(got[3], "trigger_type"), "unknown");
  EXPECT_EQ(Text(got[1], "processes"), "[]");
}

TEST_F(ProcessReportsTest, SwitchedOffRemotelyNothingIsSent) {
  probe_.disabled = true;
  ReportGameProcessChange(7, "s", ProcessEventType::kNewProcess, 1, {1});
  ReportWindowTitleChange(7, "s", 1, {1});
  EXPECT_TRUE(probe_.Uploads().empty());
}

TEST_F(ProcessReportsTest, FailureInsideAReportNeverReachesTheCaller) {
  CurrentHooks().query_detail = [](int) -> platform::procx::ProcessDetail {
    throw std::runtime_error("detail broke");
  };
  ReportGameProcessChange(7, "s", ProcessEventType::kNewProcess, 1, {1});
  ReportWindowTitleChange(7, "s", 1, {1});
  EXPECT_TRUE(probe_.Uploads().empty());
}

TEST_F(ProcessReportsTest, DefaultUploadQueuesTheTrackEvent) {
  CurrentHooks().upload = saved_.upload;
  CurrentHooks().query_detail = saved_.query_detail;
  ReportGameProcessChange(99, "track-session", ProcessEventType::kNewProcess, ::getpid(),
                          {::getpid()});
  bool found = false;
  for (const track::APMEvent& e : track::RecentAPMEvents()) {
    if (e.name != "gameProcessChange" || Text(e.fields, "play_session_id") != "track-session") {
      continue;
    }
    found = true;
    json trigger = json::parse(Text(e.fields, "trigger_process"));
    EXPECT_EQ(trigger["pid"], ::getpid());
    // This platform's detail: the pid and the name only.
    EXPECT_FALSE(trigger["process_name"].get<std::string>().empty());
    EXPECT_EQ(trigger["window_title"], "");
  }
  EXPECT_TRUE(found);
  // What goes to the log service: the details nested in "action_args", an
  // object and a list, not quoted texts.
  bool sent = false;
  for (const track::EventPtr& e : track::RecentAPMLogEvents()) {
    if (e->fields.at("action") != "gameProcessChange") continue;
    json args = json::parse(e->fields.at("action_args"));
    if (args["play_session_id"] != "track-session") continue;
    sent = true;
    EXPECT_EQ(args["game_id"], "99");
    ASSERT_TRUE(args["trigger_process"].is_object()) << args.dump();
    EXPECT_EQ(args["trigger_process"]["pid"], ::getpid());
    ASSERT_TRUE(args["processes"].is_array()) << args.dump();
    ASSERT_EQ(args["processes"].size(), 1u);
    EXPECT_EQ(args["processes"][0]["pid"], ::getpid());
  }
  EXPECT_TRUE(sent);
}

TEST_F(ProcessReportsTest, WatcherReportsChangedTitlesAtTheNextPoll) {
  probe_.SetPids({10, 20});
  probe_.SetTitle(10, "");
  probe_.SetTitle(20, "start");
  auto w = StartWindowChangeWatcher(5, "play-1", group_);
  EXPECT_EQ(w->TitlesForTesting(), (Titles{{10, ""}, {20, "start"}}));

  // Empty to non-empty is a change; a pid new at this poll is not.
  probe_.SetTitle(10, "Loading");
  probe_.SetPids({10, 20, 30});
  probe_.SetTitle(30, "new one");
  Poll(2);
  std::vector<track::Fields> got = probe_.Uploads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(Text(got[0], "trigger_type"), "window_change");
  EXPECT_EQ(Text(got[0], "game_id"), "5");
  EXPECT_EQ(Text(got[0], "play_session_id"), "play-1");
  EXPECT_EQ(json::parse(Text(got[0], "trigger_process"))["pid"], 10);
  EXPECT_EQ(json::parse(Text(got[0], "processes")).size(), 3u);

  // Two changes at one poll: two reports, the lower pid first, full pid list.
  probe_.SetTitle(30, "changed");
  probe_.SetTitle(20, "changed too");
  Poll(3);
  got = probe_.Uploads();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(json::parse(Text(got[1], "trigger_process"))["pid"], 20);
  EXPECT_EQ(json::parse(Text(got[2], "trigger_process"))["pid"], 30);
  EXPECT_EQ(json::parse(Text(got[2], "processes")).size(), 3u);

  // Nothing changed: nothing reported.
  Poll(4);
  EXPECT_EQ(probe_.Uploads().size(), 3u);

  EXPECT_TRUE(StopAndWait(*w));
}

TEST_F(ProcessReportsTest, NewProcessEventKeepsTheTitleSeenThen) {
  probe_.SetPids({10});
  auto w = StartWindowChangeWatcher(5, "play-2", group_);
  probe_.SetTitle(40, "at event");
  w->NoteProcessEvent(ProcessEventType::kNewProcess, 40, {10, 40});
  // Seeding keeps a known pid's title; bad pids are ignored.
  w->SeedTitle(40, "other");
  w->SeedTitle(0, "zero");
  w->SeedTitle(-3, "neg");
  EXPECT_EQ(w->TitlesForTesting(), (Titles{{10, ""}, {40, "at event"}}));

  probe_.SetPids({10, 40});
  probe_.SetTitle(40, "changed before poll");
  Poll(2);
  std::vector<track::Fields> got = probe_.Uploads();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(json::parse(Text(got[0], "trigger_process"))["pid"], 40);

  w->NoteProcessEvent(ProcessEventType::kExitProcess, 40, {});
  w->NoteProcessEvent(ProcessEventType::kAbnormalExit, 10, {});
  EXPECT_EQ(w->TitlesForTesting(), Titles{});
  EXPECT_TRUE(StopAndWait(*w));
}

TEST_F(ProcessReportsTest, SwitchedOffPollsGoOnAndSendNothing) {
  probe_.disabled = true;
  probe_.SetPids({10});
  probe_.SetTitle(10, "a");
  auto w = StartWindowChangeWatcher(5, "play-3", group_);
  probe_.SetTitle(10, "b");
  Poll(2);
  probe_.SetTitle(10, "c");
  Poll(3);
  EXPECT_TRUE(probe_.Uploads().empty());
  EXPECT_TRUE(StopAndWait(*w));
}

TEST_F(ProcessReportsTest, StopWaitsAtMostASecondForABusyReport) {
  std::mutex block_mu;
  std::condition_variable block_cv;
  bool release = false, entered = false;
  CurrentHooks().upload = [&](const track::Fields&) {
    std::unique_lock lock(block_mu);
    entered = true;
    block_cv.notify_all();
    block_cv.wait(lock, [&] { return release; });
  };
  probe_.SetPids({10});
  probe_.SetTitle(10, "a");
  auto w = StartWindowChangeWatcher(5, "play-4", group_);
  probe_.SetTitle(10, "b");
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  clock_.Advance(30s);
  {
    std::unique_lock lock(block_mu);
    ASSERT_TRUE(block_cv.wait_for(lock, 30s, [&] { return entered; }));
  }
  // An ended context: at once.
  auto [ended, cancel] = context::WithCancel(Context());
  cancel();
  w->Stop(ended);
  EXPECT_FALSE(w->Done());
  // The bound is the point: about 1 s, well under 10 s.
  const auto t0 = std::chrono::steady_clock::now();
  w->Stop(Context());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(w->Done());
  {
    std::lock_guard lock(block_mu);
    release = true;
  }
  block_cv.notify_all();
  // Once the report ends the task sees the stop and ends.
  EXPECT_TRUE(StopAndWait(*w));
}

TEST_F(ProcessReportsTest, OnePlayingGameHasAtMostOneWatcher) {
  int started = 0;
  CurrentHooks().start_watcher = [&](std::uint64_t app_id, const std::string& session,
                                     std::shared_ptr<process_group::ProcessGroup> g) {
    ++started;
    return StartWindowChangeWatcher(app_id, session, std::move(g));
  };
  PlayingGameWatch watch;
  std::shared_ptr<process_group::ProcessGroup> no_group;
  // No process group: no watcher.
  StartPlayingGameWatcher(watch, no_group, 5, "s");
  EXPECT_EQ(started, 0);
  StopPlayingGameWatcher(watch, Context());  // none: nothing happens

  StartPlayingGameWatcher(watch, group_, 5, "s");
  StartPlayingGameWatcher(watch, group_, 5, "s");
  EXPECT_EQ(started, 1);
  std::shared_ptr<WindowChangeWatcher> w = watch.watcher;
  ASSERT_NE(w, nullptr);
  probe_.SetTitle(50, "t");
  NotePlayingGameEvent(watch, ProcessEventType::kNewProcess, 50, {50});
  EXPECT_EQ(w->TitlesForTesting()->count(50), 1u);

  StopPlayingGameWatcher(watch, Context());
  EXPECT_EQ(watch.watcher, nullptr);
  EXPECT_TRUE(StopAndWait(*w));
  // A later start makes a new watcher.
  StartPlayingGameWatcher(watch, group_, 5, "s2");
  EXPECT_EQ(started, 2);
  std::shared_ptr<WindowChangeWatcher> w2 = watch.watcher;
  EXPECT_NE(w2, w);
  StopPlayingGameWatcher(watch, Context());
  EXPECT_TRUE(StopAndWait(*w2));
}

TEST_F(ProcessReportsTest, ThisPlatformsGroupNeverReportsATitleChange) {
  CurrentHooks().snapshot_pids = saved_.snapshot_pids;
  CurrentHooks().query_detail = saved_.query_detail;
  auto w = StartWindowChangeWatcher(5, "play-5", group_);
  EXPECT_EQ(w->TitlesForTesting(), Titles{});
  ASSERT_TRUE(clock_.WaitForSleepers(1, 30s));
  clock_.Advance(30s);
  clock_.Advance(30s);
  EXPECT_TRUE(StopAndWait(*w));
  EXPECT_TRUE(probe_.Uploads().empty());
}

}  // namespace
}  // namespace lumora::gamemgr::process_reports
