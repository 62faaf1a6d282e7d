/*
 * Exercises the data root against a temporary HOME, covering the region's product folder, the user
 * database and the executable folder. The fixture swaps HOME for the whole process, so each test
 * may change or unset it freely and the old value returns afterwards. The fallback is tested
 * twice: through an injected failing lookup, and in a forked child that really runs as a user
 * without an entry. Log records serve as evidence that the fallback was reported.
 */
#include "core/version/version.h"

#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/procself/procself.h"

namespace lumora::core::version {
namespace {

namespace fs = std::filesystem;
// Must equal the text logged by RoamingAppDataDir() exactly, since records are found by comparing
// it.
constexpr char kFallbackMessage[] = "failed to get user config dir, fallback to exec dir";

// Runs each test under a fresh temporary HOME and puts the old one back.
class VersionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) saved_home_ = h;
    std::string tmpl = (fs::temp_directory_path() / "lumora-version-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so tmpl holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    home_ = tmpl;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(home_);
  }

  static buildinfo::BuildInfo WithRegion(std::string region) {
    buildinfo::BuildInfo info = buildinfo::Compiled();
    info.region = std::move(region);
    return info;
  }

  // The placeholder differs from the empty string that AppDataDir() returns when the executable's
  // folder is unknown, so such a comparison fails instead of passing by accident.
  static std::string ExecDataDir() {
    Result<std::string> dir = procself::ExecutableDir();
    return dir ? (fs::path(*dir) / "data").string() : "<no exec dir>";
  }

  // Records from earlier calls may be included, so a caller that needs an exact number compares
  // against a count taken beforehand.
  static int CountFallbackRecords() {
    int n = 0;
    for (const logging::Log& r : logging::RecentRecords()) {
      if (r.message == kFallbackMessage) ++n;
    }
    return n;
  }

  // Empty optional means HOME was unset, which TearDown restores differently from a HOME set to an
  // empty string.
  std::optional<std::string> saved_home_;
  std::string home_;
};

TEST_F(VersionTest, DataRootIsTheProductFolderInApplicationSupportByRegion) {
  struct Case {
    std::string region;
    std::string product_dir;
  };
  const Case cases[] = {{"cn", "Lumora"}, {"global", "LumoraGlobal"}};
  for (const Case& c : cases) {
    buildinfo::testing::ScopedBuildInfo build(WithRegion(c.region));
    const std::string want = home_ + "/Library/Application Support/" + c.product_dir;
    EXPECT_EQ(ProductDirName(), c.product_dir);
    EXPECT_EQ(AppDataDir(), want) << c.region;
    EXPECT_EQ(RoamingAppDataDir(), want) << c.region;
  }
  EXPECT_FALSE(fs::exists(home_ + "/Library")) << "computing the root must create nothing";

  // A trailing separator in HOME does not double up.
  setenv("HOME", (home_ + "/").c_str(), 1);
  buildinfo::testing::ScopedBuildInfo cn(WithRegion("cn"));
  EXPECT_EQ(AppDataDir(), home_ + "/Library/Application Support/Lumora");
}

TEST_F(VersionTest, EmptyHomeVariableFallsBackToTheUserDatabase) {
  setenv("HOME", "", 1);
  // The expected value is read straight from the user database, independently of HomeDir().
  const passwd* pw = getpwuid(getuid());
  if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] == '\0') {
    GTEST_SKIP() << "this user has no home directory in the user database";
  }
  Result<std::string> home = HomeDir();
  ASSERT_TRUE(home.has_value()) << home.error().message();
  EXPECT_EQ(*home, pw->pw_dir);
}

TEST_F(VersionTest, WithoutAHomeTheRootFallsBackToTheExecutableFolderAndLogs) {
  unsetenv("HOME");
  const Error lookup_error = errors::New("no home for this user");
  // The lambda refers to lookup_error, which is declared earlier and so outlives the override.
  // Returning that same error lets the check at the end find it by identity in the log record.
  testing::ScopedHomeDirLookup no_home([&] { return Result<std::string>(Fail(lookup_error)); });

  const int before = CountFallbackRecords();
  EXPECT_EQ(AppDataDir(), ExecDataDir());
  EXPECT_EQ(RoamingAppDataDir(), ExecDataDir());
  EXPECT_EQ(CountFallbackRecords(), before + 2) << "one record per call";

  const auto records = logging::RecentRecords();
  // Searches from the newest record backwards, so the record examined is the latest one.
  auto last = std::find_if(records.rbegin(), records.rend(),
                           [](const logging::Log& r) { return r.message == kFallbackMessage; });
  ASSERT_NE(last, records.rend());
  EXPECT_EQ(last->level, logging::Level::kError);
  EXPECT_EQ(last->name, "");
  EXPECT_TRUE(errors::Is(last->error, lookup_error)) << last->error.message();
}

// The same fall-back without any seam: a child process drops to a user id that
// the user database does not know and has no HOME. Needs root to change user.
TEST_F(VersionTest, AUserWithoutHomeGetsTheExecutableFolder) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to switch to a user without an entry";
  // 0 stands for "none found"; it cannot clash with a candidate, as those run from 54321 to 54399.
  uid_t nobody = 0;
  for (uid_t candidate = 54321; candidate < 54400; ++candidate) {
    if (getpwuid(candidate) == nullptr) {
      nobody = candidate;
      break;
    }
  }
  ASSERT_NE(nobody, 0u);
  const std::string want = ExecDataDir();  // also fixes the path before the switch

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  // The child leaves through _exit on each path, so it never returns into the test runner or runs
  // the exit handlers inherited from the parent. Its result travels as the pipe's bytes plus the
  // exit code, where 5 means the write to the pipe failed or was short.
  if (pid == 0) {
    close(fds[0]);
    unsetenv("HOME");
    // The group goes first: once the user id is no longer root, the process may not change its
    // group.
    if (setgid(nobody) != 0 || setuid(nobody) != 0) _exit(3);
    if (HomeDir().has_value()) _exit(4);
    const std::string got = AppDataDir();
    const bool logged = CountFallbackRecords() > 0;
    if (write(fds[1], got.data(), got.size()) != static_cast<ssize_t>(got.size())) _exit(5);
    _exit(logged ? 0 : 6);
  }
  // The parent must drop its own write end, or the read loop below would never see end of file
  // after the child exits.
  close(fds[1]);
  std::string got;
  char buf[512];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, n);
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The exit code is meaningful only for a child that exited normally, not for one ended by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no user switch, 4: home found, 6: not logged";
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace lumora::core::version
