/*
 * Launches real app bundles built around a copy of a stub program and checks how they are opened,
 * matched to a pid, found terminated and ended, through both the C++ functions and the C
 * interface. The fixture builds bundles in a temporary folder, passes the stub an output path in
 * its environment, waits for that file to appear and kills the recorded pids at the end. The last
 * two tests script the launch answers with a RecordingOpener instead, so they need no bundle on
 * disk.
 */
#include "platform/execx/app_bundle.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/execx/command.h"
#include "platform/execx/testing/recording_opener.h"

namespace lumora::platform::execx {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Polls `done` for up to 10 s.
template <typename F>
bool Eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(milliseconds(10));
  }
  // One more look after the last sleep, so that a condition that came true during it still counts.
  return done();
}

// A pid that resolves to no application counts as gone, and so does one that is still found but
// marked terminated.
bool Gone(int pid) {
  const auto app = internal::FindRunningApplication(pid);
  return !app || app->terminated;
}

class AppBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char tmpl[] = "/tmp/lumora-app-bundle-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // /tmp is itself a symbolic link on macOS; the resolved form keeps link differences out of the
    // bundle paths, except where a test makes a link on purpose.
    dir_ = fs::canonical(tmpl);
  }
  void TearDown() override {
    // A failed ASSERT can end a test while its --stay stub is still running, so the recorded pids
    // are killed here whatever the test did.
    for (int pid : started_) kill(pid, SIGKILL);
    fs::remove_all(dir_);
  }

  // A bundle whose program is a copy of the stub.
  std::string MakeApp(const std::string& name, const std::string& identifier) {
    const fs::path bundle = dir_ / name;
    EXPECT_FALSE(bundle::testing::WriteInfoPlist(
        (bundle / "Contents/Info.plist").string(),
        {{"CFBundleExecutable", "stub"}, {"CFBundleIdentifier", identifier}}));
    fs::create_directories(bundle / "Contents/MacOS");
    // The file name must stay equal to the CFBundleExecutable entry written above.
    fs::copy_file(LUMORA_APP_STUB, bundle / "Contents/MacOS/stub");
    return bundle.string();
  }

  // Opens `bundle` with the system opener; the stub stays until signalled.
  LaunchedApp Open(const std::string& bundle, const fs::path& out, bool stay = true) {
    std::vector<std::string> args;
    if (stay) args.push_back("--stay");
    Result<LaunchedApp> app =
        OpenAppBundle(DefaultOpener(), bundle, args, {"LUMORA_STUB_OUT=" + out.string()});
    EXPECT_TRUE(app) << app.error().message();
    // Callers must check for a pid above 0 before using the result.
    if (!app) return {};
    // Recorded before the wait below, so that TearDown also kills a stub whose output file never
    // appears.
    started_.push_back(app->pid);
    EXPECT_TRUE(Eventually([&] { return fs::exists(out); }));
    return *app;
  }

  fs::path dir_;
  std::vector<int> started_;
};

TEST_F(AppBundleTest, OpensWithArgumentsAndEnvironmentThroughTheCInterface) {
  const std::string bundle = MakeApp("Env.app", "com.example.env");
  const fs::path out = dir_ / "env.out";
  const std::string out_entry = "LUMORA_STUB_OUT=" + out.string();
  // The null entry and the invalid UTF-8 in "bad\xff" are to be dropped without ending the list:
  // of these five, the stub should see --stay, "two words" and last.
  const char* args[] = {"--stay", nullptr, "two words", "bad\xff", "last"};
  // Entries split at the first "=", so A gets "b=c"; a name without "=" gets an empty value, and
  // the later TWICE wins. The output path comes last on purpose: the stub gets it only if the odd
  // entries and the null before it do not cut the list short.
  const char* env[] = {"A=b=c",   "=skipped", "",      "EMPTY",
                       "TWICE=1", "TWICE=2",  nullptr, out_entry.c_str()};
  int pid = -1;
  // Bogus non-null values, so that the checks below prove the call wrote both outputs itself.
  char* id = reinterpret_cast<char*>(1);
  char* error = reinterpret_cast<char*>(1);
  // The counts 5 and 8 include the null entries; a null does not terminate either array.
  ASSERT_EQ(lumora_macos_open_app_bundle(bundle.c_str(), args, 5, env, 8, &pid, &id, &error), 1);
  started_.push_back(pid);
  EXPECT_GT(pid, 0);
  EXPECT_EQ(error, nullptr);
  ASSERT_NE(id, nullptr);
  EXPECT_STREQ(id, "com.example.env");
  // The identifier belongs to the caller, who releases it with free.
  free(id);
  ASSERT_TRUE(Eventually([&] { return fs::exists(out); }));

  const std::vector<std::string> lines = Lines(out);
  EXPECT_TRUE(Has(lines, "env=A=b=c"));
  EXPECT_TRUE(Has(lines, "env=EMPTY="));
  EXPECT_TRUE(Has(lines, "env=TWICE=2"));
  EXPECT_FALSE(Has(lines, "env=TWICE=1"));
  // The app starts in the root folder, not in this test's working directory.
  EXPECT_TRUE(Has(lines, "cwd=/"));
  std::vector<std::string> got_args;
  for (const std::string& l : lines) {
    if (l.starts_with("arg=")) got_args.push_back(l.substr(4));
  }
  EXPECT_EQ(got_args, (std::vector<std::string>{"--stay", "two words", "last"}));
  // The inherited environment stays under the requested entries.
  if (const char* path = getenv("PATH")) {
    EXPECT_TRUE(Has(lines, std::string("env=PATH=") + path));
  }

  // The stub runs but has no window to bring forward (activate_test.cc has
  // one with a window).
  EXPECT_EQ(lumora_epic_activate_application(pid), 0);
  // 0 means still running and 1 terminated. With an empty identifier the match rests on the bundle
  // path alone.
  EXPECT_EQ(lumora_macos_app_bundle_is_terminated(pid, bundle.c_str(), "", &error), 0);
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(lumora_macos_terminate_app_bundle(pid, bundle.c_str(), "", 0, &error), 1);
  EXPECT_TRUE(Eventually([&] { return Gone(pid); }));
  EXPECT_EQ(lumora_macos_app_bundle_is_terminated(pid, bundle.c_str(), "", &error), 1);
  // Ending an app that has already gone counts as success, and the error output may be null.
  EXPECT_EQ(lumora_macos_terminate_app_bundle(pid, bundle.c_str(), "", 1, nullptr), 1);
  EXPECT_EQ(lumora_epic_activate_application(pid), 0);
}

TEST_F(AppBundleTest, COpenFailuresLeaveOutputsEmpty) {
  // Start values that differ from the expected 0 and null, so that a failed call is seen to reset
  // its outputs.
  int pid = -1;
  char* id = reinterpret_cast<char*>(1);
  char* error = nullptr;
  EXPECT_EQ(lumora_macos_open_app_bundle(nullptr, nullptr, 0, nullptr, 0, &pid, &id, &error), 0);
  EXPECT_EQ(pid, 0);
  EXPECT_EQ(id, nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "empty macOS app bundle path");
  free(error);

  // A bundle without a program: the failure text comes back, nothing runs.
  const std::string broken = (dir_ / "Broken.app").string();
  ASSERT_FALSE(bundle::testing::WriteInfoPlist(broken + "/Contents/Info.plist",
                                               {{"CFBundleIdentifier", "x"}}));
  // The pid and identifier outputs are optional: null is accepted for both.
  EXPECT_EQ(lumora_macos_open_app_bundle(broken.c_str(), nullptr, 0, nullptr, 0, nullptr, nullptr,
                                         &error),
            0);
  ASSERT_NE(error, nullptr);
  EXPECT_NE(std::string(error).find("Broken.app"), std::string::npos) << error;
  free(error);
}

TEST_F(AppBundleTest, AnotherBundlesPidIsAMismatchAndIsLeftAlone) {
  // Both bundles carry the same identifier, so only the path can tell them apart.
  const std::string mine = MakeApp("Mine.app", "com.example.same");
  const std::string other = MakeApp("Other.app", "com.example.same");
  const LaunchedApp app = Open(mine, dir_ / "mine.out");
  ASSERT_GT(app.pid, 0);

  // While the other bundle exists at its path, a matching identifier must not make up for the
  // wrong path.
  for (const std::string& id : {std::string(), std::string("com.example.same")}) {
    Result<bool> terminated = AppBundleIsTerminated(app.pid, other, id);
    ASSERT_FALSE(terminated);
    EXPECT_EQ(terminated.error().message(), "macOS app bundle mismatch");
    for (bool force : {false, true}) {
      EXPECT_EQ(TerminateAppBundle(app.pid, other, id, force).message(),
                "macOS app bundle mismatch");
    }
  }
  // A process that is no bundle's application (this test) is a mismatch too.
  EXPECT_EQ(TerminateAppBundle(getpid(), mine, "com.example.same", true).message(),
            "macOS app bundle mismatch");
  // Termination takes effect asynchronously, so a request sent by mistake gets time to show before
  // the check.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_FALSE(Gone(app.pid));

  // The same bundle through a symbolic link and a trailing slash matches.
  fs::create_symlink(mine, dir_ / "Link.app");
  // The link has to be resolved and the slash ignored for this path to equal the one the app was
  // opened from.
  Result<bool> terminated = AppBundleIsTerminated(app.pid, (dir_ / "Link.app/").string(), "");
  ASSERT_TRUE(terminated) << terminated.error().message();
  EXPECT_FALSE(*terminated);
  EXPECT_FALSE(TerminateAppBundle(app.pid, (dir_ / "Link.app").string(), "", true));
  EXPECT_TRUE(Eventually([&] { return Gone(app.pid); }));
}

TEST_F(AppBundleTest, MovedBundleIsDecidedByIdentifier) {
  const std::string old_path = MakeApp("Old.app", "com.example.moved");
  const LaunchedApp app = Open(old_path, dir_ / "moved.out");
  ASSERT_GT(app.pid, 0);
  EXPECT_EQ(app.bundle_identifier, "com.example.moved");
  fs::rename(old_path, dir_ / "New.app");

  // The path the app was opened from no longer exists, so the identifier decides: a different one
  // is refused, and so is an empty one, which gives nothing to compare.
  EXPECT_EQ(TerminateAppBundle(app.pid, old_path, "com.example.other", false).message(),
            "macOS app bundle mismatch");
  EXPECT_EQ(TerminateAppBundle(app.pid, old_path, "", false).message(),
            "macOS app bundle mismatch");
  EXPECT_FALSE(TerminateAppBundle(app.pid, old_path, "com.example.moved", false));
  EXPECT_TRUE(Eventually([&] { return Gone(app.pid); }));
}

TEST_F(AppBundleTest, ExitedAppIsNotLeftAsAZombieOfThisProcess) {
  const std::string bundle = MakeApp("Quick.app", "com.example.quick");
  // Without --stay the stub exits by itself.
  const LaunchedApp app = Open(bundle, dir_ / "quick.out", /*stay=*/false);
  ASSERT_GT(app.pid, 0);
  // Not a child of this process: nothing here has to reap it.
  errno = 0;
  EXPECT_EQ(waitpid(app.pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
  // An error answer is retried like a "still running" one; only a definite true ends the wait.
  ASSERT_TRUE(Eventually([&] {
    Result<bool> t = AppBundleIsTerminated(app.pid, bundle, "");
    return t && *t;
  }));
  EXPECT_FALSE(TerminateAppBundle(app.pid, bundle, "", false));
  EXPECT_FALSE(ActivateApplication(app.pid));
}

TEST_F(AppBundleTest, LateLaunchIsForceTerminated) {
  // A real child plays the late app, since waitpid can then tell exactly how it died. The sleep is
  // long enough that it does not end by itself while the launch is being timed out.
  Cmd late = Command("/bin/sleep", {"300"});
  Result<int> child = late.Start();
  ASSERT_TRUE(child);

  testing::RecordingOpener opener;
  std::thread completer;
  // The launch completes only once OpenAppBundle has given up waiting (the
  // limit only keeps a broken OpenAppBundle from hanging the test).
  std::promise<void> gave_up;
  std::shared_future<void> release = gave_up.get_future().share();
  opener.SetLaunchHandler([&](const AppLaunchRequest&, LaunchDone done) {
    completer = std::thread([done = std::move(done), pid = *child, release] {
      release.wait_for(std::chrono::seconds(60));
      done(LaunchedApp{pid, "com.example.late"});
    });
  });
  Result<LaunchedApp> app =
      OpenAppBundle(opener, "/nowhere/Late.app", {"a", "b\xc3"}, {"A=b=c", "B"}, milliseconds(50));
  // Must come before the join: the completer thread waits for this, and without it the join would
  // last until the 60 s limit.
  gave_up.set_value();
  // Joined before the first ASSERT, because returning from the test with a joinable thread would
  // terminate the process. The thread is not joinable if the handler never ran.
  if (completer.joinable()) completer.join();
  ASSERT_FALSE(app);
  EXPECT_EQ(app.error().message(), "open macOS app bundle timed out");

  int status = 0;
  // Start leaves reaping to its caller. Had nobody killed the child, this would return after the
  // sleep with a normal exit and the next check would fail.
  ASSERT_EQ(waitpid(*child, &status, 0), *child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  const std::vector<AppLaunchRequest> launches = opener.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].bundle, "/nowhere/Late.app");
  // "b\xc3" ends in the middle of a UTF-8 sequence and is dropped before the request reaches the
  // opener.
  EXPECT_EQ(launches[0].args, std::vector<std::string>{"a"});
  EXPECT_EQ(launches[0].env, (std::map<std::string, std::string>{{"A", "b=c"}, {"B", ""}}));
}

// A success without a usable pid becomes an error, an error without text gets a general message,
// and an error with text passes through unchanged.
TEST(OpenAppBundleResults, OpenerAnswersAreMapped) {
  struct Case {
    Result<LaunchedApp> answer;
    std::string error;
  };
  const Case cases[] = {
      {LaunchedApp{0, "x"}, "open macOS app bundle did not return a running application"},
      {Fail(errors::New("")), "macOS app bundle operation failed"},
      {Fail(errors::New("no such app")), "no such app"},
      {LaunchedApp{4242, "x"}, ""},
  };
  for (const Case& c : cases) {
    testing::RecordingOpener opener;
    opener.SetLaunchResult(c.answer);
    Result<LaunchedApp> got = OpenAppBundle(opener, "/a/B.app", {}, {});
    // Success is written as an empty string, to match the table's last row.
    EXPECT_EQ(got ? std::string() : got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace lumora::platform::execx
