/*
 * Launches real programs, mostly copies of /bin/sleep, through `StartLocalRuntimeLaunch` and
 * checks the result from outside through /proc and signals. The fixture gives each test a
 * temporary folder and a list of pids. A test adds a pid as soon as it has one and clears the list
 * once the program was stopped, so teardown kills just what a failed test left running. Some
 * states show up with a delay, so those checks poll with `Eventually` instead of reading once.
 */
#include "gamemgr/gamemgr/local_runtime_launch.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/api_errors/api_errors.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/process_group/process_group.h"
#include "platform/processwatch/monitor.h"

namespace lumora::gamemgr {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Polls every 10 ms until `done` is true or the limit has passed. The condition may be evaluated
// many times, so it has to be repeatable.
template <typename F>
bool Eventually(F done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One last try, so a condition that came true during the final sleep still counts.
  return done();
}

// The process is gone (a zombie nobody reaped yet counts as gone).
bool Gone(int pid) {
  // Signal 0 delivers nothing and just checks that the pid exists. A failure other than ESRCH,
  // such as EPERM, means there still is a process.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string st = ss.str();
  // The program name stands in parentheses and may itself hold a ')', so the last one is taken. In
  // "123 (game) Z 1" it is at index 9 and the state letter at index 11, hence the + 2. A stat file
  // that can't be read gives an empty text and so false.
  const auto close = st.rfind(')');
  return close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z';
}

// The entries come back as the kernel holds them, each ended by a NUL byte, and the text is empty
// if the file can't be read. Between fork and exec a child still shows its parent's environment,
// so callers poll for the entry they expect.
std::string Environ(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class LocalRuntimeLaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumora-local-launch-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    // The tests compare paths with /proc links and with resolved bundle paths. Resolving the
    // folder here keeps those comparisons true even where /tmp is itself a link.
    dir_ = fs::canonical(tmpl).string();
  }
  void TearDown() override {
    // Pids can be reused by the system, which is why a test empties the list after a successful
    // stop: a stale entry could hit a stranger.
    for (int pid : pids_) ::kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  // A copy of the sleep program at `path`.
  std::string Sleeper(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    // copy_file carries the permissions over as well, so the copy is executable without a chmod.
    fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
    return path;
  }
  // A bundle whose program is a sleeper.
  std::string SleeperBundle(const std::string& name) {
    const fs::path bundle = fs::path(dir_) / name;
    // An `Error` converts to true when something failed, so EXPECT_FALSE means success here and
    // below. The executable name "game" must match the file copied into Contents/MacOS.
    EXPECT_FALSE(platform::bundle::testing::WriteInfoPlist(
        (bundle / "Contents/Info.plist").string(),
        {{"CFBundleExecutable", "game"}, {"CFBundleIdentifier", "com.example.sleeper"}}));
    Sleeper((bundle / "Contents/MacOS/game").string());
    return bundle.string();
  }

  std::string dir_;
  std::vector<int> pids_;
};

TEST_F(LocalRuntimeLaunchTest, BadTargetsAreRefused) {
  // Two blanks instead of an empty string: a target of nothing but white space has to count as
  // empty too.
  auto empty = StartLocalRuntimeLaunch(Context(), "", "  ", {}, {});
  ASSERT_FALSE(empty);
  EXPECT_TRUE(errors::Is(empty.error(), api_errors::ErrInvalidArguments));

  auto remote = StartLocalRuntimeLaunch(Context(), "", "//srv/g", {}, {});
  ASSERT_FALSE(remote);
  EXPECT_TRUE(errors::Is(remote.error(), api_errors::ErrInvalidArguments));
  EXPECT_NE(remote.error().message().find("must not be a network path"), std::string::npos);

  auto missing = StartLocalRuntimeLaunch(Context(), "", dir_ + "/nothing", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(errors::Is(missing.error(), ErrGameFilesCorrupted));
  EXPECT_EQ(missing.error().message(),
            "game files corrupted, please check your game files: local game executable not found");

  fs::create_directories(dir_ + "/folder");
  auto folder = StartLocalRuntimeLaunch(Context(), "", dir_ + "/folder", {}, {});
  ASSERT_FALSE(folder);
  EXPECT_NE(folder.error().message().find("local game executable is a directory"),
            std::string::npos)
      << folder.error().message();

  // The target is a good program, so the ended context is the sole reason left for a refusal.
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  auto cancelled = StartLocalRuntimeLaunch(ctx, "", Sleeper(dir_ + "/g/game"), {"300"}, {});
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(errors::Is(cancelled.error(), context::ErrCanceled));
}

TEST_F(LocalRuntimeLaunchTest, AProgramRunsInItsOwnGroupUntilStopped) {
  const std::string exe = Sleeper(dir_ + "/games/G/bin/game");
  // The sleeper gets 300 seconds, far beyond the 30-second polling limit, so it can't end by
  // itself and pass for stopped.
  auto launch = StartLocalRuntimeLaunch(Context(), "", exe, {"300"}, {"LUMORA_TEST_ENTRY=yes"});
  ASSERT_TRUE(launch) << launch.error().message();
  const int pid = launch->WrapperPID;
  ASSERT_GT(pid, 0);
  pids_.push_back(pid);
  ASSERT_NE(launch->ProcessGroup, nullptr);
  EXPECT_TRUE(launch->BundlePath.empty());
  // A pid equal to its group id marks the group's leader. Were the group shared with the test,
  // killing it would take the test down too.
  EXPECT_EQ(::getpgid(pid), pid);
  ASSERT_TRUE(
      Eventually([&] { return Environ(pid).find("LUMORA_TEST_ENTRY=yes") != std::string::npos; }));
  // No working directory was given, so the target's own folder is expected.
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/cwd").string(),
            dir_ + "/games/G/bin");

  std::thread waiter;
  // Starts as an error so that the check after the join proves that `Wait` returned success. The
  // variable is read after `join`, which also orders the two threads' accesses.
  Error waited = errors::New("not yet");
  waiter = std::thread([&] { waited = launch->Wait(Context()); });
  ASSERT_FALSE(launch->Stop(Context()));
  waiter.join();
  EXPECT_FALSE(waited);
  // Checked once without polling, because `Stop` promises to return after the last member of the
  // group has gone.
  EXPECT_TRUE(Gone(pid));
  pids_.clear();
}

// The game inherits this process's environment, less the log service's
// credentials, and a given entry replaces an inherited one of its name.
TEST_F(LocalRuntimeLaunchTest, TheEnvironmentIsOursWithTheGivenEntriesWinning) {
  ::setenv("LUMORA_TEST_ENTRY", "inherited", 1);
  ::setenv("LUMORA_TEST_KEEP", "kept", 1);
  ::setenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET", "secret", 1);
  const std::string exe = Sleeper(dir_ + "/games/E/bin/game");
  auto launch = StartLocalRuntimeLaunch(Context(), "", exe, {"300"}, {"LUMORA_TEST_ENTRY=given"});
  ::unsetenv("LUMORA_TEST_ENTRY");
  ::unsetenv("LUMORA_TEST_KEEP");
  ::unsetenv("LUMORA_SLS_PROD_ACCESS_KEY_SECRET");
  ASSERT_TRUE(launch) << launch.error().message();
  const int pid = launch->WrapperPID;
  pids_.push_back(pid);
  std::vector<std::string> env;
  ASSERT_TRUE(Eventually([&] {
    // Each try reads the environment anew, so entries from an earlier, premature read must go.
    env.clear();
    std::stringstream in(Environ(pid));
    for (std::string e; std::getline(in, e, '\0');) env.push_back(e);
    return std::find(env.begin(), env.end(), "LUMORA_TEST_ENTRY=given") != env.end();
  }));
  // The inherited entry has to be replaced, not just followed by the new one: with two entries of
  // one name, the program's lookup could find the old value.
  EXPECT_EQ(std::count(env.begin(), env.end(), "LUMORA_TEST_ENTRY=inherited"), 0);
  EXPECT_NE(std::find(env.begin(), env.end(), "LUMORA_TEST_KEEP=kept"), env.end());
  // With start position 0, rfind can match at the very beginning only, so a result of 0 means the
  // entry starts with the prefix.
  for (const std::string& e : env) EXPECT_NE(e.rfind("LUMORA_SLS_", 0), 0u) << e;
  ASSERT_FALSE(launch->Stop(Context()));
  pids_.clear();
}

TEST_F(LocalRuntimeLaunchTest, TheWorkingDirectoryIsTheGivenOne) {
  const std::string exe = Sleeper(dir_ + "/games/W/game");
  fs::create_directories(dir_ + "/work");
  // The blanks around the path are deliberate, since the launch trims it before use.
  auto launch = StartLocalRuntimeLaunch(Context(), " " + dir_ + "/work ", exe, {"300"}, {});
  ASSERT_TRUE(launch) << launch.error().message();
  pids_.push_back(launch->WrapperPID);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(launch->WrapperPID) + "/cwd").string(),
            dir_ + "/work");
  ASSERT_FALSE(launch->Stop(Context()));
  pids_.clear();
}

TEST_F(LocalRuntimeLaunchTest, ABundleIsOpenedAsAnApplicationWithItsLinksResolved) {
  const std::string bundle = SleeperBundle("Sleeper.app");
  const std::string link = dir_ + "/Link.app";
  fs::create_directory_symlink(bundle, link);
  // The working directory names a folder the test never creates; the launch must succeed all the
  // same, because a bundle launch doesn't use it.
  auto launch = StartLocalRuntimeLaunch(Context(), "/ignored", link, {"300"}, {"LUMORA_B=1"});
  ASSERT_TRUE(launch) << launch.error().message();
  const int pid = launch->WrapperPID;
  ASSERT_GT(pid, 0);
  pids_.push_back(pid);
  EXPECT_EQ(launch->ProcessGroup, nullptr);
  EXPECT_EQ(launch->BundlePath, bundle);
  EXPECT_EQ(launch->BundleIdentifier, "com.example.sleeper");
  ASSERT_TRUE(Eventually([&] { return Environ(pid).find("LUMORA_B=1") != std::string::npos; }));

  ASSERT_FALSE(launch->Stop(Context()));
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  pids_.clear();
  EXPECT_FALSE(launch->Wait(Context()));
  // A second stop finds the application gone.
  EXPECT_FALSE(launch->Stop(Context()));
}

TEST_F(LocalRuntimeLaunchTest, ABundleWaitEndsWithItsContext) {
  const std::string bundle = SleeperBundle("Wait.app");
  auto launch = StartLocalRuntimeLaunch(Context(), "", bundle, {"300"}, {});
  ASSERT_TRUE(launch) << launch.error().message();
  pids_.push_back(launch->WrapperPID);
  auto [ctx, cancel] = context::WithCancel(Context());
  cancel();
  // Success from a bundle's `Wait` does not prove that the application ended: with an ended
  // context it returns success while the sleeper is still alive, as the next check shows.
  EXPECT_FALSE(launch->Wait(ctx));
  EXPECT_FALSE(Gone(launch->WrapperPID));
  ASSERT_FALSE(launch->Stop(Context()));
  pids_.clear();
}

}  // namespace
}  // namespace lumora::gamemgr
