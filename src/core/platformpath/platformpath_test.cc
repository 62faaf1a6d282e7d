/*
 * Checks the layout at three levels: Resolve on literal inputs, CleanJoin on a table, and Current
 * with CurrentChecked on a replaced environment. For the last group the fixture points HOME at a
 * fresh temporary directory before each test and puts the earlier value back afterwards, while
 * scoped overrides inside a block change the region, the server or the home look-up. HOME belongs
 * to the whole process, so a test that depends on it must use the fixture.
 */
#include "core/platformpath/platformpath.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "core/buildinfo/buildinfo.h"
#include "core/version/version.h"

namespace lumora::core::platformpath {
namespace {

namespace fs = std::filesystem;

// Starts from the compiled-in values, so fields other than region and server stay as this build
// has them.
buildinfo::BuildInfo Build(std::string region, std::string server) {
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = std::move(region);
  b.server = std::move(server);
  return b;
}

// A fresh empty directory used as $HOME for the duration of a test.
class PlatformPathHomeTest : public ::testing::Test {
 protected:
  // Saves the old HOME before overwriting it; in the other order TearDown would put back the
  // temporary path.
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumora_platformpath_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    if (const char* old = std::getenv("HOME")) old_home_ = old;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    fs::remove_all(home_);
  }

  std::string home_;
  // Empty when HOME was not set at all, which differs from HOME set to empty text; TearDown unsets
  // the variable in the first case.
  std::optional<std::string> old_home_;
};

TEST(PlatformPathResolveTest, FullMacLayoutForOneHome) {
  LayoutInputs in{.OS = "darwin",
                  .DataRoot = "/Users/a/Library/Application Support/Lumora",
                  .RoamingDataRoot = "/Users/a/Library/Application Support/Lumora",
                  .HomeDir = "/Users/a",
                  .ExecDir = "/Applications/Lumora.app/Contents/MacOS",
                  .AppName = "Lumora",
                  .SupportName = "support",
                  .GamesName = "games",
                  .MiniappName = "miniapp",
                  .Staging = false};
  const std::string d = "/Users/a/Library/Application Support/Lumora";
  const std::string c = "/Users/a/Library/Caches/Lumora";
  const std::string l = "/Users/a/Library/Logs/Lumora";
  const std::string e = d + "/support/android_emulator";
  // Designated initializers must follow the declaration order of Paths. A field left out here
  // would be an empty string and fail the comparison, so a new path has to be added to this record
  // too.
  Paths want{
      .AppName = "Lumora",
      .LauncherDir = d + "/launcher",
      .SupportDir = d + "/support",
      .GamesDir = d + "/games",
      .MiniappDir = d + "/miniapp",
      .CacheDir = c,
      .RunDir = c + "/run",
      .LogDir = l,
      .CrashDir = l + "/crashes",
      .EngineResDir = "/Users/a/Library/Application Support/Lumora Vorariz Orave/petrel_engine_res",
      .EmulatorDir = e,
      .EmulatorCurrentDir = e + "/current",
      .EmulatorVersionsDir = e + "/versions",
      .EmulatorHomeDir = e,
      .EmulatorAVDDir = e + "/avd",
      .EmulatorMetaDir = e + "/meta",
      .EmulatorArchiveDir = c + "/android_emulator/archives",
      .EmulatorStagingDir = c + "/android_emulator/staging",
      .IPCDir = c + "/run/ipc",
      .LockFile = c + "/run/locks/lumora.lock",
      .MainLogFile = l + "/main.log",
      .SDKLogFile = l + "/lumsdk.log",
      .RuRiLogFile = l + "/ruri.log",
      .TrackerLogFile = l + "/tracker.log",
      .PendingEventsFile = c + "/pending_events.dat",
      .PendingAPMEventsFile = c + "/pending_apm_events.dat",
      .PendingABEventsFile = c + "/pending_ab_events.dat",
  };
  EXPECT_EQ(Resolve(in), want);

  // Staging, another OS text and a trailing slash on the roots change nothing.
  in.Staging = true;
  in.OS = "linux";
  in.HomeDir = "/Users/a/";
  in.DataRoot = d + "/";
  EXPECT_EQ(Resolve(in), want);

  // Blank directory names fall back to the fixed ones; other names are used.
  in.SupportName = " \t";
  in.GamesName = "";
  in.MiniappName = "mini";
  Paths got = Resolve(in);
  EXPECT_EQ(got.SupportDir, d + "/support");
  EXPECT_EQ(got.GamesDir, d + "/games");
  EXPECT_EQ(got.MiniappDir, d + "/mini");
}

TEST(PlatformPathCleanJoinTest, Table) {
  struct Case {
    std::initializer_list<std::string_view> parts;
    std::string want;
  };
  // Cleaning works on the joined text, not part by part. "a" and "../../b" join to "a/../../b",
  // where the first ".." cancels "a" and the second is kept, giving "../b". "/", ".." and "x" join
  // to "//../x", whose ".." is dropped at the root, giving "/x".
  const Case cases[] = {
      {{}, ""},
      {{"", "", ""}, ""},
      {{"/a", "b"}, "/a/b"},
      {{"", "a", "", "b"}, "a/b"},
      {{"/a/", "/b/"}, "/a/b"},
      {{"/a//b", ".", "c"}, "/a/b/c"},
      {{"/a/b", "..", "c"}, "/a/c"},
      {{"/", "..", "x"}, "/x"},
      {{"a", ".."}, "."},
      {{"..", "a"}, "../a"},
      {{"a", "../../b"}, "../b"},
      {{"/"}, "/"},
      {{"Application Support", "x y"}, "Application Support/x y"},
  };
  for (const Case& c : cases) {
    std::string shown;
    // The brackets make empty parts and the borders between parts visible in a failure message.
    for (auto p : c.parts) shown += "[" + std::string(p) + "]";
    EXPECT_EQ(CleanJoin("darwin", c.parts), c.want) << shown;
  }
}

TEST_F(PlatformPathHomeTest, CurrentFollowsRegionAndIgnoresServer) {
  // Declared outside the blocks because the staging and global cases compare their layouts with
  // this one.
  Paths cn;
  {
    buildinfo::testing::ScopedBuildInfo build(Build("cn", "prod"));
    cn = Current();
    EXPECT_EQ(cn.AppName, "Lumora");
    EXPECT_EQ(cn.CacheDir, home_ + "/Library/Caches/Lumora");
    EXPECT_EQ(cn.IPCDir, home_ + "/Library/Caches/Lumora/run/ipc");
    EXPECT_EQ(cn.LockFile, home_ + "/Library/Caches/Lumora/run/locks/lumora.lock");
    EXPECT_EQ(cn.MainLogFile, home_ + "/Library/Logs/Lumora/main.log");
    // The data root follows the replaced HOME as well, not just the entries built from the home
    // directory.
    EXPECT_EQ(cn.SupportDir, home_ + "/Library/Application Support/Lumora/support");
    EXPECT_EQ(cn.EmulatorHomeDir, cn.EmulatorDir);
    EXPECT_EQ(Current(), cn);  // nothing is kept between calls, so equal records

    auto checked = CurrentChecked();
    // The streamed message is evaluated only when the assertion fails, so error() is not called on
    // a success.
    ASSERT_TRUE(checked) << checked.error().message();
    EXPECT_EQ(*checked, cn);
  }
  {
    buildinfo::testing::ScopedBuildInfo build(Build("cn", "staging"));
    // The server reaches the inputs as the Staging flag but changes no path, so the whole record
    // must equal the cn one.
    EXPECT_EQ(Current(), cn);
    EXPECT_TRUE(CurrentInputs().Staging);
  }
  {
    buildinfo::testing::ScopedBuildInfo build(Build("global", "prod"));
    Paths global = Current();
    EXPECT_EQ(global.AppName, "LumoraGlobal");
    EXPECT_EQ(global.LauncherDir, home_ + "/Library/Application Support/LumoraGlobal/launcher");
    EXPECT_EQ(global.CacheDir, home_ + "/Library/Caches/LumoraGlobal");
    EXPECT_EQ(global.LogDir, home_ + "/Library/Logs/LumoraGlobal");
    // This path holds a fixed product folder instead of the app name, so both regions share it.
    EXPECT_EQ(global.EngineResDir, cn.EngineResDir);
  }
  // The layout is computed only: the home directory is still empty.
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(PlatformPathHomeTest, CheckedLayoutRefusesUnrootedHome) {
  {
    // Makes the look-up itself fail; the HOME that the fixture has set does not come into play.
    version::testing::ScopedHomeDirLookup no_home(
        [] { return Result<std::string>(Fail(errors::New("no passwd entry"))); });
    // The unchecked record loses its root...
    Paths p = Current();
    // CleanJoin skips the empty home part, so the text starts at "Library" with no slash before
    // it.
    EXPECT_EQ(p.IPCDir, "Library/Caches/Lumora/run/ipc");
    // ...so start-up's checked call fails instead.
    auto checked = CurrentChecked();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "cannot find home directory: no passwd entry");
  }
  {
    // This look-up succeeds, so the call gets past the first check and is stopped by the test for
    // a leading slash.
    version::testing::ScopedHomeDirLookup relative([] { return Result<std::string>("rel/home"); });
    auto checked = CurrentChecked();
    ASSERT_FALSE(checked);
    // The home and data root errors share this wording; the home check runs first, so it is the
    // one that answers here.
    EXPECT_NE(checked.error().message().find("not an absolute path"), std::string::npos);
  }
}

}  // namespace
}  // namespace lumora::core::platformpath
