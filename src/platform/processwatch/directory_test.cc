/*
 * Tests directory stopping against real process trees and against fake process lists. GameTree
 * starts shells from a copy of /bin/sh in a temporary directory, so the manager, given null
 * functions, has real processes to find, kill and wait for. Where a kill must be counted or must
 * fail, the test passes its own kill function. The remaining tests check the path rules on fixed
 * strings and call the home directory check from several threads.
 */
#include "platform/processwatch/directory.h"

#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/execx/command.h"
#include "testing/subprocess/subprocess.h"

namespace lumora::platform::processwatch {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The PID keeps test processes running at the same time apart; within one process the same name
// gives the same directory.
fs::path TestDir(const std::string& name) {
  return fs::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()));
}

// A tree started from a copy of /bin/sh inside `dir`: the shell and two
// sleeping children. The constructor returns once the whole tree runs: the
// outer shell, its /bin/sleep child, and the inner game shell whose own child
// has become sleep (until exec, a forked child still shows the game's path).
class GameTree {
 public:
  explicit GameTree(const fs::path& dir) {
    fs::create_directories(dir / "bin");
    const std::string game = (dir / "bin" / "game").string();
    fs::copy_file("/bin/sh", game, fs::copy_options::overwrite_existing);
    // The outer shell puts one sleep in the background and runs the inner shell in front. The game
    // path goes into the script unquoted, so it must hold no blanks or shell characters.
    execx::Cmd cmd = execx::Command(game, {"-c", "/bin/sleep 300 & " + game + " -c 'sleep 300'"});
    // With a group of its own, the tree can be killed whole by the destructor without the signal
    // reaching the test process.
    cmd.SetNewProcessGroup(true);
    pid_ = cmd.Start().value_or(0);
    EXPECT_GT(pid_, 0);
    // Reap the shell when it dies, as an owner of the child would.
    reaper_ = std::thread([pid = pid_] { waitpid(pid, nullptr, 0); });
    // TreeComplete compares paths exactly, so symbolic links in the temporary directory's path are
    // resolved first.
    const fs::path exe = fs::weakly_canonical(game);
    EXPECT_TRUE(subprocess::WaitUntil([&] { return TreeComplete(exe); }, 30s))
        << "the game tree did not start";
  }
  // The negative PID signals the whole group, including sleeps whose parent has already died. The
  // kill must come before the join: the reaper returns only when the outer shell ends, which could
  // otherwise take 300 seconds.
  ~GameTree() {
    kill(-pid_, SIGKILL);
    reaper_.join();
  }
  int pid() const { return pid_; }

 private:
  // Compares the file name alone, because the inner shell finds its sleep through PATH and the
  // directory may differ.
  static bool IsSleep(const Process& p) { return fs::path(p.ExecutablePath).filename() == "sleep"; }
  // Judges one listing in two passes, as the inner shell's PID must be known before its child can
  // be looked for. Exactly one child may show the game path: just after the fork the background
  // sleep shows it too, which makes two and means the tree is not ready.
  bool TreeComplete(const fs::path& exe) const {
    auto listed = List(Context::Background());
    if (!listed) return false;
    bool outer = false, outer_sleep = false;
    std::vector<int> inner;
    for (const Process& p : *listed) {
      if (p.PID == pid_) outer = fs::path(p.ExecutablePath) == exe;
      if (p.ParentPID != pid_) continue;
      if (IsSleep(p)) outer_sleep = true;
      if (fs::path(p.ExecutablePath) == exe) inner.push_back(p.PID);
    }
    if (!outer || !outer_sleep || inner.size() != 1) return false;
    for (const Process& p : *listed) {
      if (p.ParentPID == inner[0] && IsSleep(p)) return true;
    }
    return false;
  }

  int pid_ = 0;
  std::thread reaper_;
};

TEST(DirectoryStopTest, KillsTheTreesOfADirectoryAndWaitsForThem) {
  const fs::path dir = TestDir("stopdir");
  GameTree tree(dir);
  // Polls every 100 ms and gives up only after 60 s: success means every
  // process was gone before the manager returned.
  DirectoryManager manager(nullptr, nullptr, nullptr, nullptr, 100ms, 60s);
  auto before = manager.ProcessesInDirectory(Context::Background(), dir.string());
  ASSERT_TRUE(before.has_value());
  EXPECT_EQ(before->size(), 2u);  // the shell and the inner game shell; /bin/sleep is elsewhere
  auto running =
      manager.RunningInDirectories(Context::Background(), {dir.string(), "/", "relative"});
  ASSERT_TRUE(running.has_value());
  // The root and the relative path are left out of the answer instead of being reported as false.
  EXPECT_EQ(running->size(), 1u);
  EXPECT_TRUE(running->at(dir.string()));
  Error err = manager.StopProcessesInDirectory(Context::Background(), dir.string());
  EXPECT_FALSE(err) << err.message();
  EXPECT_TRUE(manager.ProcessesInDirectory(Context::Background(), dir.string())->empty());
}

// The fake kill reports success but ends nothing, so the tree outlives the 300 ms limit.
TEST(DirectoryStopTest, ASurvivorGivesProcessesRemain) {
  const fs::path dir = TestDir("survivor");
  GameTree tree(dir);
  int kills = 0;
  DirectoryManager manager(
      nullptr, nullptr,
      [&](int) {
        ++kills;
        return Error();
      },
      nullptr, 20ms, 300ms);
  const auto start = std::chrono::steady_clock::now();
  Error err = manager.StopProcessesInDirectory(Context::Background(), dir.string());
  // The bound lies 50 ms under the limit, to leave room for timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  // The inner shell's parent is also in the directory, so only the outer shell is a root. The
  // count also shows that the kill is not repeated at later polls.
  EXPECT_EQ(kills, 1);  // one root
  EXPECT_TRUE(errors::Is(err, ErrProcessesRemain));
  const auto* stop = errors::As<DirectoryStopError>(err);
  ASSERT_NE(stop, nullptr);
  EXPECT_FALSE(stop->kill_error());
  EXPECT_EQ(err.message(), "processes remain in directory: \"" + dir.string() + "\"");

  // A failing kill stops checking at once and is carried.
  DirectoryManager failing(
      nullptr, nullptr, [](int) { return errors::New("denied"); }, nullptr, 20ms, 10s);
  const auto again = std::chrono::steady_clock::now();
  err = failing.StopProcessesInDirectory(Context::Background(), dir.string());
  // Far below this manager's 10 s limit, so a pass cannot come from having waited it out.
  EXPECT_LT(std::chrono::steady_clock::now() - again, 5s);
  EXPECT_EQ(err.message(),
            "processes remain in directory: \"" + dir.string() + "\"; stop error: denied");
}

TEST(DirectoryStopTest, UnsafeDirectoriesAreRefusedAndNothingIsKilled) {
  const char* home = std::getenv("HOME");
  // Besides plain system paths, this covers a trailing slash, other letter case, surrounding
  // quotes, blanks, a drive root and a bare network share.
  std::vector<std::string> unsafe = {"/",
                                     "",
                                     "  ",
                                     "relative/dir",
                                     ".",
                                     "/usr",
                                     "/usr/",
                                     "/Applications",
                                     "/applications",
                                     "/Users",
                                     "/home",
                                     "/Volumes/Games",
                                     "/proc",
                                     "\"/\"",
                                     "C:\\",
                                     "\\\\srv\\share"};
  if (home && *home) unsafe.push_back(home);
  int kills = 0;
  DirectoryManager manager(
      [](const Context&) -> Result<std::vector<Process>> {
        // The fake process lies under "/" and "/usr", so a missing refusal of either would show up
        // as a kill.
        return std::vector<Process>{{7, 1, "x", "/usr/bin/x"}};
      },
      nullptr,
      [&](int) {
        ++kills;
        return Error();
      },
      nullptr, 1ms, 1ms);
  for (const std::string& d : unsafe) {
    Error err = manager.StopProcessesInDirectory(Context::Background(), d);
    EXPECT_TRUE(errors::Is(err, ErrUnsafeDirectory)) << d;
    EXPECT_TRUE(err.message().starts_with("unsafe process directory: \"")) << err.message();
  }
  EXPECT_EQ(kills, 0);
}

TEST(DirectoryStopTest, ThisProcessIsNeverCountedOrKilled) {
  const int self = getpid();
  std::vector<int> killed;
  DirectoryManager manager(
      [&](const Context&) -> Result<std::vector<Process>> {
        // The only process in the directory is this one. Counting it would make the stop run into
        // its 50 ms limit and return an error.
        return std::vector<Process>{{self, 1, "me", "/opt/games/x/me"}};
      },
      nullptr,
      [&](int pid) {
        killed.push_back(pid);
        return Error();
      },
      nullptr, 1ms, 50ms);
  EXPECT_FALSE(manager.StopProcessesInDirectory(Context::Background(), "/opt/games/x"));
  EXPECT_TRUE(killed.empty());
  EXPECT_FALSE(
      manager.RunningInDirectories(Context::Background(), {"/opt/games/x"})->at("/opt/games/x"));
}

TEST(DirectoryPathsTest, InsideEqualSafeAndRoots) {
  EXPECT_TRUE(ExecutableInDirectory("/a/b/c/game", "/a/b"));
  // Whole path components must match: "/a/bc" begins with the text "/a/b" but is another
  // directory.
  EXPECT_FALSE(ExecutableInDirectory("/a/bc/game", "/a/b"));
  EXPECT_FALSE(ExecutableInDirectory("/a/b", "/a/b"));
  EXPECT_TRUE(ExecutableInDirectory("D:\\Games\\X\\x.EXE", "d:/games/x/"));
  // The directory matches as in the line before; only the .dll ending makes the answer false.
  EXPECT_FALSE(ExecutableInDirectory("D:\\Games\\X\\x.dll", "d:/games/x"));
  EXPECT_TRUE(ExecutablePathsEqual("/a/./b/../b/c", "\"/a/b/c\""));
  EXPECT_FALSE(ExecutablePathsEqual("/a/B", "/a/b"));
  EXPECT_TRUE(ExecutablePathsEqual("C:\\X\\Y.exe", "c:/x/y.exe"));
  EXPECT_TRUE(DirectoryIsSafe("/opt/games/x"));
  EXPECT_TRUE(DirectoryIsSafe("D:\\Games"));
  EXPECT_TRUE(DirectoryIsSafe("\\\\srv\\share\\games"));
  EXPECT_TRUE(LooksLikeWindowsPath("c:foo"));
  EXPECT_FALSE(LooksLikeWindowsPath("/a:b"));
  EXPECT_EQ(internal::NormalizeWindowsPath("//?/UNC/Srv/Share/a/../b"), "\\\\srv\\share\\b");
  // A drive letter without a slash stays relative: "foo\.." cancels out, leaving "c:bar" and not
  // "c:\bar".
  EXPECT_EQ(internal::NormalizeWindowsPath("C:foo\\..\\bar"), "c:bar");
  // 5 and 9 are roots because their parents, 1 and 2, are not in the list; 6 has its parent 5
  // there, and PID 0 is dropped.
  EXPECT_EQ(RootPIDs({{5, 1, "", ""}, {6, 5, "", ""}, {9, 2, "", ""}, {0, 0, "", ""}}),
            (std::vector<int>{5, 9}));
}

// The home folder check reads the user's record from the system; tasks call
// it at the same time, and each must get the answer one call alone gets.
TEST(DirectoryPathsTest, TheHomeCheckFromManyThreadsAnswersAsOneCall) {
  // getpwuid returns storage that later calls may overwrite, so the path is copied into dirs
  // before any check runs.
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::vector<std::string> dirs = {pw->pw_dir, std::string(pw->pw_dir) + "/", "/opt/games/x",
                                         "/usr/bin"};
  std::vector<bool> alone;
  for (const std::string& d : dirs) alone.push_back(DirectoryIsSafe(d));
  EXPECT_FALSE(alone[0]);
  EXPECT_FALSE(alone[1]);
  EXPECT_TRUE(alone[2]);
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each of the 8 threads asks about each of the 4 directories 250 times, 8000 calls in all.
      for (int i = 0; i < 1000; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) % dirs.size();
        if (DirectoryIsSafe(dirs[at]) != alone[at]) mismatches.fetch_add(1);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace lumora::platform::processwatch
