/*
 * Runs the process functions mostly against real processes: a test starts shells or copies of the
 * sleep program in a directory named after its own pid, pauses briefly, then lists, finds or kills
 * them and checks what remains. Each started process leads its own process group, so tearing down
 * its wrapper also ends what it spawned. Two forced-close tests use fake processes made of
 * callbacks instead, and the parsing tests work on plain text.
 */
#include "platform/procx/procx.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/execx/command.h"

namespace lumora::platform::procx {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A child started by the test and killed and reaped at the end.
class Child {
 public:
  // Leading a new process group makes the child's pid the group id too, which the destructor
  // relies on. If the start fails, the test carries on with pid_ at 0 and the destructor has
  // nothing to do.
  Child(const std::string& program, std::vector<std::string> args) {
    execx::Cmd cmd = execx::Command(program, std::move(args));
    cmd.SetNewProcessGroup(true);
    auto pid = cmd.Start();
    EXPECT_TRUE(pid.has_value()) << (pid ? "" : pid.error().message());
    pid_ = pid.value_or(0);
  }
  ~Child() {
    // Needed because kill(0) would signal the test's own process group.
    if (pid_ <= 0) return;
    // The negative id reaches the whole group, grandchildren included. It must come before Reap,
    // whose waitpid blocks until the child has ended.
    kill(-pid_, SIGKILL);
    Reap();
  }
  void Reap() {
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
  int pid() const { return pid_; }

 private:
  int pid_ = 0;
  bool reaped_ = false;
};

// A copy of /bin/sleep at `path`, so the test owns a distinctive executable.
std::string CopySleep(const fs::path& path) {
  fs::create_directories(path.parent_path());
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  return path.string();
}

fs::path TestDir(const std::string& name) {
  return fs::path(::testing::TempDir()) / (name + "_" + std::to_string(getpid()));
}

// Polls every 10 ms for up to 3000 rounds, about 30 s. It suits processes that are not children of
// the test, which waitpid cannot wait for.
bool WaitGone(int pid) {
  for (int i = 0; i < 3000; ++i) {
    auto st = internal::ReadProcStat(pid);
    // The outer result is a failed read, which counts as "not known yet" and is retried; the inner
    // empty value means gone. A zombie counts as gone, since reaping it is up to its parent.
    if (st && (!*st || (*st)->state == 'Z')) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(ProcxListTest, ListsAChildWithItsExeParentAndWholeHugeCommandLine) {
  const std::string huge(100 * 1024, 'x');
  // The no-op after the sleep carries the huge word and keeps the shell waiting, so the shell's
  // own command line stays visible.
  Child child("/bin/sh", {"-c", "sleep 300; : " + huge});
  // Until exec, a forked child still shows the test's executable and command line.
  std::this_thread::sleep_for(100ms);
  auto all = List();
  ASSERT_TRUE(all.has_value()) << all.error().message();
  auto it =
      std::find_if(all->begin(), all->end(), [&](const Info& i) { return i.PID == child.pid(); });
  ASSERT_NE(it, all->end());
  EXPECT_EQ(it->PPID, getpid());
  // Only the ending is checked, because /bin/sh is often a link and /proc/PID/exe names its
  // target.
  EXPECT_TRUE(it->Exe.ends_with("sh")) << it->Exe;
  // Uncut, the joined text would be 24 + 102400 = 102424 bytes; the listing must stop at exactly
  // 65536.
  EXPECT_EQ(it->Cmdline.size(), kMaxCmdlineBytes);
  EXPECT_TRUE(it->Cmdline.starts_with("/bin/sh -c sleep 300")) << it->Cmdline.substr(0, 40);
}

TEST(ProcxFindTest, ByExeNameTrimsAndIgnoresCase) {
  // A name no other test's program has (tests run side by side).
  const std::string pid = std::to_string(getpid());
  const std::string exe = CopySleep(TestDir("find") / ("Procx_Find_" + pid));
  Child child(exe, {"300"});
  std::this_thread::sleep_for(100ms);
  auto found = FindByExeName("  procx_find_" + pid + " \t");
  ASSERT_TRUE(found.has_value());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].PID, child.pid());
  EXPECT_EQ((*found)[0].Exe, exe);
  EXPECT_EQ(FindByExeName(" \t ").error().message(), "empty executable name");
}

TEST(ProcxFindTest, ByExePrefixIsASubstringTestOfTheExecutableOrTheCommandLine) {
  const fs::path dir = TestDir("prefix");
  const std::string inside = CopySleep(dir / "engine" / "emu");
  // This directory is the first one's name plus "x", so it contains that name as text without
  // lying under it.
  const std::string sibling = CopySleep(fs::path(dir.string() + "x") / "emu");
  Child a(inside, {"300"});
  Child b(sibling, {"300"});
  // Mentions the directory on its command line only (the shell's $0; it
  // waits for its sleep).
  Child c("/bin/sh", {"-c", "/bin/sleep 300; :", (dir / "engine").string()});
  Child elsewhere("/bin/sleep", {"300"});
  std::this_thread::sleep_for(100ms);
  // Dereferences the result unchecked, so callers assert success first.
  const auto pids = [](const Result<std::vector<Info>>& found) {
    std::set<int> out;
    for (const Info& p : *found) out.insert(p.PID);
    return out;
  };
  auto found = FindByExePrefix(dir.string());
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(pids(found), (std::set<int>{a.pid(), b.pid(), c.pid()}));
  // Not a prefix: any part of the path will do; but case counts.
  found = FindByExePrefix("/engine/emu");
  ASSERT_TRUE(found.has_value());
  // Checks single pids rather than the whole set, as this short text could also match unrelated
  // processes on the machine.
  EXPECT_EQ(pids(found).count(a.pid()), 1u);
  EXPECT_EQ(pids(found).count(b.pid()), 0u);
  std::string upper = dir.string();
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  found = FindByExePrefix(upper);
  ASSERT_TRUE(found.has_value());
  EXPECT_TRUE(pids(found).empty());
}

TEST(ProcxKillTest, KillTreeKillsEveryMember) {
  const fs::path pids = TestDir("tree") / "pids";
  // The shells append: start from an empty directory, whatever an earlier run
  // with this pid left.
  fs::remove_all(pids.parent_path());
  fs::create_directories(pids.parent_path());
  // The outer shell backgrounds an inner shell, which backgrounds a sleep; each appends the pid it
  // started. The file thus ends up with two pids, a child and a grandchild of root.
  Child root("/bin/sh", {"-c", "sh -c 'sleep 300 & echo $! >> " + pids.string() +
                                   "; sleep 300' & echo $! >> " + pids.string() + "; sleep 300"});
  // Each pid is written only after its process was forked; a line counts once
  // it is complete.
  std::vector<int> members;
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (members.size() < 2 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(20ms);
    members.clear();
    std::ifstream in(pids);
    // Reaching end of file inside a line means its newline is not there yet; taking it could turn
    // a half-written 12345 into 123.
    for (std::string line; std::getline(in, line) && !in.eof();) {
      members.push_back(std::atoi(line.c_str()));
    }
  }
  ASSERT_EQ(members.size(), 2u);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(KillTree(root.pid()));
  // Root is the test's own child and stays a zombie until reaped here.
  root.Reap();
  for (const int pid : members) EXPECT_TRUE(WaitGone(pid)) << pid;
  EXPECT_FALSE(KillTree(0));
  EXPECT_FALSE(KillTree(-3));
  EXPECT_FALSE(Kill(0));
  fs::remove_all(pids.parent_path());
}

TEST(ProcxTest, ExeFromCmdlineAndPathPrefix) {
  struct Case {
    const char* cmdline;
    const char* exe;
  } cases[] = {
      {"\"/Applications/My Game.app/Contents/MacOS/game\" -x",
       "/Applications/My Game.app/Contents/MacOS/game"},
      {"/Applications/My Game.app/Contents/MacOS/game -x", "/Applications/My"},
      {"\"relative/x\" a", ""},
      {"\"\"", ""},
      {"\"/unterminated", ""},
      {"  ", ""},
      {"sleep 3", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ExeFromCmdline(c.cmdline), c.exe) << c.cmdline;
  EXPECT_TRUE(HasPathPrefix("/a/b", "/a/b"));
  EXPECT_TRUE(HasPathPrefix("/a/b/c", "/a/b/"));
  EXPECT_TRUE(HasPathPrefix("\\a\\b\\c", "/a/b"));
  // The match must end at a path separator: "/a/bc" starts with the characters of "/a/b" but is a
  // different name.
  EXPECT_FALSE(HasPathPrefix("/a/bc", "/a/b"));
  // Dropping the trailing "/" leaves an empty prefix, which matches nothing.
  EXPECT_FALSE(HasPathPrefix("/a/b", "/"));
  EXPECT_FALSE(HasPathPrefix("/A/b", "/a"));
}

TEST(ProcxTest, QueryProcessDetailGivesTheName) {
  const std::string exe = CopySleep(TestDir("detail") / "detailgame");
  Child child(exe, {"300"});
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(QueryProcessDetail(child.pid()).ProcessName, "detailgame");
  EXPECT_EQ(QueryProcessDetail(-1).ProcessName, "");
  EXPECT_EQ(QueryProcessDetail(-1).PID, -1);
}

TEST(ProcxForceCloseTest, CapturesATreeUnderTheDirectoryAndKillsIt) {
  const fs::path dir = TestDir("force");
  fs::create_directories(dir / "bin");
  const std::string game = (dir / "bin" / "game").string();
  fs::copy_file("/bin/sh", game, fs::copy_options::overwrite_existing);
  // The game's helper runs from elsewhere but is its descendant.
  Child launcher(game, {"-c", "/bin/sleep 300 & /bin/sleep 300"});
  Child outside("/bin/sleep", {"300"});
  std::this_thread::sleep_for(150ms);
  auto targets = ObserveForceCloseTargets({dir.string()});
  ASSERT_TRUE(targets.has_value()) << targets.error().message();
  EXPECT_TRUE(HasRootCandidates(**targets));
  EXPECT_FALSE((*targets)->Exited().value());
  const auto start = std::chrono::steady_clock::now();
  Error err = (*targets)->Kill(Context::Background());
  EXPECT_FALSE(err) << err.message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The launcher has not been reaped yet, so a zombie must count as exited.
  EXPECT_TRUE((*targets)->Exited().value());
  auto left = FindByExePrefix(dir.string());
  EXPECT_TRUE(left.has_value() && left->empty());
  EXPECT_EQ(kill(outside.pid(), 0), 0);
  (*targets)->Close();
  EXPECT_EQ((*targets)->Exited().error().message(), "process exit observation is closed");
  EXPECT_EQ((*targets)->Kill(Context::Background()).message(),
            "process exit observation is closed");

  auto none = ObserveForceCloseTargets({(dir / "nothing").string()});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(HasRootCandidates(**none));
  // A capture without processes is no error and counts as exited.
  EXPECT_TRUE((*none)->Exited().value());
}

TEST(ProcxForceCloseTest, SurvivorAfterKillGivesIncomplete) {
  // Its kill reports success while exited stays false, so Kill has to use up its whole wait.
  internal::ObservedProcess stuck;
  stuck.info.PID = 424242;
  stuck.exited = [] { return Result<bool>(false); };
  stuck.kill = [] { return Error(); };
  auto targets = internal::MakeObserver({stuck}, true);
  const auto start = std::chrono::steady_clock::now();
  Error err = targets->Kill(Context::Background());
  EXPECT_TRUE(errors::Is(err, ErrForceKillTreeIncomplete));
  EXPECT_EQ(err.message(), "force-close process tree did not fully exit");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 450ms);
}

TEST(ProcxForceCloseTest, ConsolidateDropsRepeatsAndClosedOnes) {
  auto proc = [](int pid, int ppid, bool exited) {
    internal::ObservedProcess p;
    p.info.PID = pid;
    p.info.PPID = ppid;
    // Deriving the start time from the pid makes pid 2 carry 20 in both captures, hence the same
    // process.
    p.created = pid * 10;
    p.exited = [exited] { return Result<bool>(exited); };
    p.kill = [] { return Error(); };
    return p;
  };
  auto a = internal::MakeObserver({proc(2, 1, false), proc(1, 0, false)}, false);
  auto b = internal::MakeObserver({proc(3, 1, false), proc(2, 1, false), proc(9, 1, true)}, true);
  auto closed = internal::MakeObserver({proc(7, 0, false)}, false);
  closed->Close();
  auto merged = ConsolidateForceCloseTargets({a, nullptr, b, closed});
  ASSERT_EQ(merged.size(), 1u);
  // One source with root candidates is enough: a has none, b does.
  EXPECT_TRUE(HasRootCandidates(*merged[0]));
  EXPECT_FALSE(a->Exited().has_value());  // merged sources are closed
  // Descendants 2 and 3 before their parent 1; the exited 9 and the repeated 2 dropped.
  auto again = ConsolidateForceCloseTargets({merged[0]});
  ASSERT_EQ(again.size(), 1u);
  // An empty capture would report true, so this shows that processes survived the second merge.
  EXPECT_FALSE(again[0]->Exited().value());
}

}  // namespace
}  // namespace lumora::platform::procx

namespace lumora::platform::procx {
namespace {

TEST(ProcStatTest, ParsesStateAndStartTicks) {
  char state = 0;
  unsigned long long ticks = 0;
  // The name itself holds blanks and parentheses, so fields count from the last ")": Z is field 3
  // and 12345 is field 22.
  std::string text =
      "42 (a (b) c) Z 1 42 42 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 12345 1000 10 "
      "18446744073709551615\n";
  ASSERT_TRUE(ParseProcStat(text, &state, &ticks));
  EXPECT_EQ(state, 'Z');
  EXPECT_EQ(ticks, 12345u);
  // Stops at field 5, short of the start ticks.
  EXPECT_FALSE(ParseProcStat("42 (x) S 1 2", &state, &ticks));
  EXPECT_FALSE(ParseProcStat("no paren", &state, &ticks));
}

TEST(ProcStatTest, OwnProcessRunsAndStartedBeforeNow) {
  auto stat = ReadProcStat(static_cast<int>(::getpid()));
  ASSERT_TRUE(stat.has_value()) << stat.error().message();
  // The process is running while it reads its own entry.
  EXPECT_EQ(stat->state, 'R');
  // The boot time is in whole seconds, so the computed start may fall slightly late.
  EXPECT_LE(stat->start_time, std::chrono::system_clock::now() + std::chrono::seconds(1));
  EXPECT_GT(stat->start_time.time_since_epoch().count(), 0);
}

// The id, 1073741808, lies above the largest pid Linux allows, 4194304. Unlike the internal
// reader, which returns an empty value, this one fails for a missing process.
TEST(ProcStatTest, GoneProcessFails) { EXPECT_FALSE(ReadProcStat(0x3ffffff0).has_value()); }

}  // namespace
}  // namespace lumora::platform::procx
