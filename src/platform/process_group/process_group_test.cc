/*
 * Runs real commands in process groups and checks how a group is stopped, waited for and asked
 * about its members. The scripts run under `/bin/sh -c`, so the shell is the leader and its
 * background jobs are further members. What happens inside a group is seen from outside through
 * small files in the test's temporary directory, whose names carry this process's id. The last two
 * tests start no process and check the event texts and the free `RequestStop`.
 */
#include "platform/process_group/process_group.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testing/subprocess/subprocess.h"

namespace lumora::platform::process_group {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<ProcessGroup> MakeGroup(const std::string& script) {
  auto group = New(execx::Command("/bin/sh", {"-c", script}));
  EXPECT_TRUE(group.has_value());
  return std::move(*group);
}

TEST(ProcessGroupTest, StopEndsEveryMemberEvenOneIgnoringTerm) {
  // In the first script `exec` turns the leader itself into a sleeper. In the second the shell
  // stays the leader and ignores SIGTERM; ignored signals are inherited, so its sleepers ignore it
  // too and a polite stop would not end them.
  for (const char* script :
       {"sleep 300 & exec sleep 300", "trap '' TERM; sleep 300 & sleep 300 & wait"}) {
    SCOPED_TRACE(script);
    auto group = MakeGroup(script);
    // An `Error` is true when it holds a failure, so ASSERT_FALSE here means success.
    ASSERT_FALSE(group->Start());
    // Gives the shell time to set its trap and fork; a stop that came sooner could meet a group
    // with one member.
    std::this_thread::sleep_for(100ms);
    // The leader's pid names the group; find it through HasProcess.
    const pid_t self = getpid();
    auto own = group->HasProcess(self);
    ASSERT_TRUE(own.has_value());
    EXPECT_FALSE(*own);
    // `Stop` has no time limit, so it runs on its own thread and the 20 s bound marks a stuck one.
    // The sleepers last 300 s, so their natural end cannot pass for a stop.
    auto stopped = std::async(std::launch::async, [&] { return group->Stop(); });
    ASSERT_EQ(stopped.wait_for(20s), std::future_status::ready);
    EXPECT_FALSE(stopped.get());
    // Stop again after the group is gone: nothing to signal, success.
    EXPECT_FALSE(group->Stop());
    EXPECT_FALSE(RequestStop(*group));
  }
}

TEST(ProcessGroupTest, WaitOutlivesTheLeaderAndReportsNoStatus) {
  const std::string marker = ::testing::TempDir() + "/pg_child_" + std::to_string(getpid());
  // The leader exits with 3 at once while the subshell lives 0.6 s longer. A `Wait` that ended
  // with the leader would leave `word` empty below.
  auto group = MakeGroup("(sleep 0.6; echo done > '" + marker + "') & exit 3");
  ASSERT_FALSE(group->Start());
  EXPECT_FALSE(group->Wait());
  std::ifstream in(marker);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "done");  // Wait returned only after the member had finished
  unlink(marker.c_str());
}

TEST(ProcessGroupTest, BeforeStartEverythingFailsWithEinval) {
  auto group = MakeGroup("exit 0");
  EXPECT_EQ(errors::ErrnoOf(group->Wait()), EINVAL);
  EXPECT_EQ(errors::ErrnoOf(group->Stop()), EINVAL);
  EXPECT_EQ(errors::ErrnoOf(RequestStop(*group)), EINVAL);
  // Unlike the three calls above, this one answers "no" before the start instead of failing.
  auto has = group->HasProcess(getpid());
  ASSERT_TRUE(has.has_value());
  EXPECT_FALSE(*has);
}

TEST(ProcessGroupTest, FailedStartLeavesNothing) {
  auto group = New(execx::Command("/nonexistent/program"));
  ASSERT_TRUE(group.has_value());
  // The missing program shows up here, not in `New`. The group then still counts as not started,
  // hence EINVAL from `Wait`.
  EXPECT_TRUE((*group)->Start());
  EXPECT_EQ(errors::ErrnoOf((*group)->Wait()), EINVAL);
}

TEST(ProcessGroupTest, HasProcessKnowsMembersAndNotMovedOnes) {
  const std::string pidfile = ::testing::TempDir() + "/pg_pids_" + std::to_string(getpid());
  auto remove_pidfiles = [&] {
    unlink((pidfile + ".a").c_str());
    unlink((pidfile + ".b").c_str());
  };
  remove_pidfiles();  // a left-over file from an earlier run with this pid would be read first
  // A shell run with -c has no job control, so its background jobs stay in its own group. `setsid`
  // then takes one of them out under the same pid, the one `$!` wrote.
  auto group = MakeGroup("sleep 300 & echo $! > '" + pidfile +
                         ".a'; "
                         "setsid sleep 300 & echo $! > '" +
                         pidfile + ".b'; exec sleep 300");
  ASSERT_FALSE(group->Start());
  // A pid counts once its line is complete.
  auto read_pid = [&](const std::string& path) {
    int pid = 0;
    subprocess::WaitUntil(
        [&] {
          std::ifstream in(path);
          std::string line;
          // Reaching end of file means the newline is not there yet: "12" could be the first half
          // of "1234\n".
          if (!std::getline(in, line) || in.eof()) return false;
          pid = std::atoi(line.c_str());
          return pid > 0;
        },
        30s);
    return pid;
  };
  const int member = read_pid(pidfile + ".a");
  const int moved = read_pid(pidfile + ".b");
  ASSERT_GT(member, 0);
  ASSERT_GT(moved, 0);
  // $! is written as soon as the child is forked; it leaves the group only
  // when setsid has run in it.
  ASSERT_TRUE(subprocess::WaitUntil([&] { return getsid(moved) == moved; }, 30s));
  EXPECT_TRUE(group->HasProcess(member).value());
  EXPECT_FALSE(group->HasProcess(moved).value());
  // POSIX calls give 0 and negative pids special meanings, such as a whole group, so they must not
  // be taken for members.
  EXPECT_FALSE(group->HasProcess(0).value());
  EXPECT_FALSE(group->HasProcess(-5).value());
  EXPECT_FALSE(group->Stop());
  EXPECT_EQ(kill(moved, 0), 0);  // another session: not signalled
  // `Stop` did not reach this one, so it would otherwise sleep on for the rest of its 300 s.
  kill(moved, SIGKILL);
  remove_pidfiles();
}

TEST(ProcessGroupTest, EventTypeTexts) {
  EXPECT_EQ(String(ProcessEventType::kNewProcess), "new_process");
  EXPECT_EQ(String(ProcessEventType::kExitProcess), "exit_process");
  EXPECT_EQ(String(ProcessEventType::kAbnormalExit), "abnormal_exit");
  EXPECT_EQ(String(static_cast<ProcessEventType>(0)), "unknown");
}

// Implements `ProcessGroup` without `StoppableGroup`, so the free `RequestStop` finds no operation
// to call.
class PlainGroup final : public ProcessGroup {
 public:
  std::uintptr_t Handle() override { return 0; }
  Result<bool> HasProcess(int) override { return false; }
  void SetEventCallback(EventCallback) override {}
  Error Start() override { return nullptr; }
  Error Stop() override { return nullptr; }
  Error Wait() override { return nullptr; }
};

TEST(ProcessGroupTest, RequestStopNeedsTheOptionalOperation) {
  PlainGroup plain;
  EXPECT_TRUE(errors::Is(RequestStop(plain), ErrNoRequestStop));
  EXPECT_EQ(RequestStop(plain).message(), "process group does not support non-waiting termination");
}

}  // namespace
}  // namespace lumora::platform::process_group
