/*
 * Checks which installed bundle is chosen and what happens when it is opened, on bundles built in
 * a temporary folder. The path helpers are tested on plain strings. The other tests share a
 * fixture that takes its options from the start-up factory and points them at the temporary tree;
 * most of them also swap the opener for one that records its calls. The build override has to be
 * in place before the options are made, because the factory reads the build at that moment. A
 * failed open still returns success, so it is observed through the log ring.
 */
#include "app/redirect.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/apphooks/apphooks.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "platform/bundle/testing/bundle_fixture.h"

namespace lumora::app {
namespace {

namespace fs = std::filesystem;
using platform::bundle::testing::BundleLayout;
using platform::bundle::testing::FakeOpen;
using platform::bundle::testing::MakeBundle;

// The identifiers expected for the regions cn and global. A fixture bundle has to carry exactly
// the one of the overridden build's region to count as valid.
constexpr char kCnId[] = "com.lumora.launcher";
constexpr char kGlobalId[] = "com.lumglobal.pc";

// A layout that passes every check in region cn. Tests copy it and change one field, so that a
// rejection has a single cause.
BundleLayout Valid() { return {.identifier = kCnId, .executable = "Lumora"}; }

std::string Upper(std::string s) {
  // The lambda takes unsigned char because std::toupper is undefined for negative values, which a
  // plain char can hold.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}

buildinfo::BuildInfo Build(std::string region, std::string server, std::string prerelease) {
  // Starts from the compiled values, so the fields not set here stay those of the test build.
  buildinfo::BuildInfo b = buildinfo::Compiled();
  b.region = std::move(region);
  b.server = std::move(server);
  b.prerelease = std::move(prerelease);
  return b;
}

// The newest ring record with this message, or null.
std::optional<logging::Log> LastRecord(std::string_view message) {
  std::vector<logging::Log> records = logging::RecentRecords();
  // Walks backwards so that the latest of several equal messages wins; more than one test here
  // logs the same warning.
  for (auto it = records.rbegin(); it != records.rend(); ++it) {
    if (it->message == message) return *it;
  }
  return std::nullopt;
}

TEST(RedirectPaths, BundlePathWithinDirectoryAndCandidates) {
  struct BundleCase {
    std::string exe;
    std::string want;
  };
  // The outermost ".app" element wins, so "/opt/Tools.APP/Lumora.app/..." gives "/opt/Tools.APP".
  // A name that is only ".app" counts, while "app" without the dot does not.
  const BundleCase bundles[] = {
      {"/Volumes/Lumora/Lumora.app/Contents/MacOS/Lumora", "/Volumes/Lumora/Lumora.app"},
      {"/Volumes//Lumora/./Lumora.app/Contents/../Contents/MacOS/Lumora",
       "/Volumes/Lumora/Lumora.app"},
      {"/opt/Tools.APP/Lumora.app/Contents/MacOS/Lumora", "/opt/Tools.APP"},
      {"/x/.app/Contents/MacOS/Lumora", "/x/.app"},
      {"/x/app/Contents/MacOS/Lumora", ""},
      {"/Users/u/Downloads/lumora", ""},
      {"", ""},
  };
  for (const BundleCase& c : bundles) EXPECT_EQ(GetMacOSAppBundlePath(c.exe), c.want) << c.exe;

  struct WithinCase {
    std::string path;
    std::string dir;
    bool want;
  };
  // Cleaning comes before comparing: "/Applications/../Volumes/Lumora.app" becomes
  // "/Volumes/Lumora.app" and is outside. "/ApplicationsOld" shares only leading characters, so a
  // match has to end at a path separator.
  const WithinCase within[] = {
      {"/Applications/Lumora.app", "/Applications", true},
      {"/applications/games/Lumora.app", "/Applications", true},
      {"/Applications", "/Applications/", true},
      {"/Applications/../Volumes/Lumora.app", "/Applications", false},
      {"/ApplicationsOld/Lumora.app", "/Applications", false},
      {"/Volumes/Lumora/Applications/Lumora.app", "/Applications", false},
  };
  for (const WithinCase& c : within) {
    EXPECT_EQ(IsPathWithinDirectory(c.path, c.dir), c.want) << c.path << " in " << c.dir;
  }

  using List = std::vector<std::string>;
  EXPECT_EQ(GetMacOSInstalledAppBundleCandidates("/Applications/Lumora.app"),
            (List{"/Applications/Lumora.app", "/Applications/Lumora 2.app",
                  "/Applications/Lumora 3.app"}));
  // Only the last extension is split off: "My.Game.app" becomes "My.Game" + " 2" + ".app".
  EXPECT_EQ(GetMacOSInstalledAppBundleCandidates("/Applications/My.Game.app"),
            (List{"/Applications/My.Game.app", "/Applications/My.Game 2.app",
                  "/Applications/My.Game 3.app"}));
  EXPECT_EQ(GetMacOSInstalledAppBundleCandidates("/Applications/Lumora"),
            (List{"/Applications/Lumora", "/Applications/Lumora 2", "/Applications/Lumora 3"}));
}

// A fixture tree in a temporary folder: "<root>/Applications" stands for the
// applications folder, "<root>/Volumes/..." for a mounted disk image.
class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name into this buffer, so it has to be a writable array.
    char tmpl[] = "/tmp/lumora-redirect-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolves links in the temporary path, since the tests compare whole path strings.
    root_ = fs::canonical(tmpl).string();
    apps_ = root_ + "/Applications";
    outside_exe_ = root_ + "/Volumes/Lumora/Lumora.app/Contents/MacOS/Lumora";
    // The warnings under test stay in the ring without filling the output.
    saved_level_ = logging::Global().level();
    logging::Global().SetLevel(logging::Level::kError);
  }
  void TearDown() override {
    logging::Global().SetLevel(saved_level_);
    fs::remove_all(root_);
  }

  void Install(const std::string& name, const BundleLayout& layout) {
    // A fatal assertion leaves only this helper, not the calling test; a caller that has to stop
    // wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_FALSE(MakeBundle(apps_ + "/" + name, layout));
  }

  // Options as start-up makes them, on the fixture tree, with a recording
  // opener.
  MacOSInstalledAppRedirectOptions Options(const std::string& exe) {
    MacOSInstalledAppRedirectOptions o = NewMacOSInstalledAppRedirectOptions(exe, apps_);
    // Captures the fixture, so the options must not outlive the test. The result is read when the
    // opener is called, not when the options are made.
    o.open_app_bundle = [this](const std::string& bundle) {
      opened_.push_back(bundle);
      return open_result_;
    };
    return o;
  }

  std::string root_;
  std::string apps_;
  std::string outside_exe_;
  std::vector<std::string> opened_;
  // What the recording opener returns; the default value means success.
  Error open_result_;
  // GoogleTest runs TearDown even after a fatal failure in SetUp, so this initial value is the
  // level set if the real one was never read.
  logging::Level saved_level_ = logging::Level::kInfo;
};

// Runs each case through the target lookup and then through the full call. The record of opened
// bundles is not cleared in between, so a lookup that opened something would fail the case too.
TEST_F(RedirectTest, OnlyAValidInstalledBundleIsOpened) {
  buildinfo::testing::ScopedBuildInfo release(Build("cn", "prod", "rel"));
  struct Installed {
    std::string name;
    BundleLayout layout;
  };
  struct Case {
    std::string label;
    std::vector<Installed> installed;
    std::string exe;   // "<root>", "<apps>" and "<APPS>" (upper case) stand for folders
    std::string want;  // bundle name below the applications folder; "" for none
  };
  BundleLayout wrong_id = Valid();
  wrong_id.identifier = "com.example.other";
  BundleLayout no_exe = Valid();
  no_exe.executable = "";
  BundleLayout no_plist = Valid();
  no_plist.info_plist = false;
  BundleLayout no_id = Valid();
  no_id.identifier = "";
  BundleLayout binary = Valid();
  // Unlike the layouts around it this one stays valid: the second case expects it to be opened, so
  // identifiers must be readable from binary property lists as well.
  binary.binary_plist = true;
  BundleLayout other_exe = Valid();
  other_exe.executable = "LumoraGlobal";

  const std::string outside = "<root>/Volumes/Lumora/Lumora.app/Contents/MacOS/Lumora";
  // "Lumora 4.app" is valid but never opened, because the candidates end at 3. In "running the
  // installed copy" the location of the running bundle alone prevents the redirect, although a
  // valid "Lumora 2.app" exists.
  const Case cases[] = {
      {"installed copy", {{"Lumora.app", Valid()}}, outside, "Lumora.app"},
      {"first valid numbered copy",
       {{"Lumora.app", wrong_id}, {"Lumora 2.app", binary}, {"Lumora 3.app", Valid()}},
       outside,
       "Lumora 2.app"},
      {"incomplete or foreign copies",
       {{"Lumora.app", no_exe},
        {"Lumora 2.app", no_plist},
        {"Lumora 3.app", no_id},
        {"Lumora 4.app", Valid()}},
       outside,
       ""},
      {"wrong program name", {{"Lumora.app", other_exe}}, outside, ""},
      {"nothing installed", {}, outside, ""},
      {"running the installed copy",
       {{"Lumora 2.app", Valid()}},
       "<apps>/Lumora.app/Contents/MacOS/Lumora",
       ""},
      {"running below the folder, other case",
       {{"Lumora.app", Valid()}},
       "<APPS>/Games/lumora.APP/Contents/MacOS/Lumora",
       ""},
      {"bare binary", {{"Lumora.app", Valid()}}, "<root>/Downloads/lumora", ""},
      {"bundle named in upper case",
       {{"Lumora.app", Valid()}},
       "<root>/Volumes/Tools.APP/Contents/MacOS/Lumora",
       "Lumora.app"},
      {"sibling folder with a longer name",
       {{"Lumora.app", Valid()}},
       "<apps>Old/Lumora.app/Contents/MacOS/Lumora",
       "Lumora.app"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Removes the bundles of the previous case, which would otherwise still be candidates.
    fs::remove_all(apps_);
    for (const Installed& i : c.installed) Install(i.name, i.layout);
    // All three placeholders are six characters long, so the rest starts at index 6:
    // "<apps>Old/Lumora.app/..." becomes "<root>/ApplicationsOld/Lumora.app/...". The running
    // executable is never created; only its path matters.
    const std::string prefix = c.exe.substr(0, 6);
    const std::string exe = (prefix == "<root>"   ? root_
                             : prefix == "<apps>" ? apps_
                                                  : Upper(apps_)) +
                            c.exe.substr(6);
    opened_.clear();

    EXPECT_EQ(GetMacOSInstalledAppRedirectTarget(Options(exe)),
              c.want.empty() ? "" : apps_ + "/" + c.want);
    Error err = RedirectToMacOSInstalledAppIfNeededWithOptions(Options(exe));
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_TRUE(opened_.empty());
    } else {
      EXPECT_TRUE(errors::Is(err, apphooks::ErrInstalledAppRelaunchRequested));
      EXPECT_EQ(opened_, std::vector<std::string>{apps_ + "/" + c.want});
    }
  }
}

// Copies for both regions are installed at once, so ignoring the region would open the wrong one.
// The global copy exists only under its numbered name, which also makes the search pass over a
// missing first candidate.
TEST_F(RedirectTest, OnlyReleaseBuildsOfTheRightRegionRedirect) {
  Install("Lumora.app", Valid());
  Install("LumoraGlobal 2.app", {.identifier = kGlobalId, .executable = "LumoraGlobal"});
  struct Case {
    buildinfo::BuildInfo build;
    std::string want;  // opened bundle name; "" for none
  };
  const Case cases[] = {
      {Build("cn", "prod", "rel"), "Lumora.app"},
      {Build("global", "prod", "rel"), "LumoraGlobal 2.app"},
      {Build("cn", "prod", "devel"), ""},
      {Build("global", "prod", "devel"), ""},
      {Build("cn", "staging", "rel"), ""},
      {Build("global", "staging", "beta"), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.build.region + "/" + c.build.server + "/" + c.build.prerelease);
    // Lasts for one iteration and has to precede the Options call below, which reads the
    // overridden build.
    buildinfo::testing::ScopedBuildInfo scoped(c.build);
    opened_.clear();
    Error err = RedirectToMacOSInstalledAppIfNeededWithOptions(Options(outside_exe_));
    EXPECT_EQ(errors::Is(err, apphooks::ErrInstalledAppRelaunchRequested), !c.want.empty());
    EXPECT_EQ(opened_, c.want.empty() ? std::vector<std::string>{}
                                      : std::vector<std::string>{apps_ + "/" + c.want});
  }
  // Other systems never redirect.
  buildinfo::testing::ScopedBuildInfo release(Build("cn", "prod", "rel"));
  MacOSInstalledAppRedirectOptions linux_options = Options(outside_exe_);
  // Everything else equals the first case above, which does redirect, so the empty target comes
  // from the system name alone.
  linux_options.goos = "linux";
  EXPECT_EQ(GetMacOSInstalledAppRedirectTarget(linux_options), "");
}

TEST_F(RedirectTest, AFailedOpenIsLoggedAndStartUpGoesOn) {
  buildinfo::testing::ScopedBuildInfo release(Build("cn", "prod", "rel"));
  Install("Lumora.app", Valid());
  const Error failure = errors::New("open refused");
  // Wrapped once, so the check on the logged record has to find the original error through the
  // chain.
  open_result_ = errors::Wrap(failure, "open -n");

  EXPECT_FALSE(RedirectToMacOSInstalledAppIfNeededWithOptions(Options(outside_exe_)));
  // Shows that the opener was reached: the success above comes from a failed open, not from a
  // missing target.
  EXPECT_EQ(opened_.size(), 1u);
  std::optional<logging::Log> record =
      LastRecord("macOS installed app redirect: open installed app failed");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->level, logging::Level::kWarn);
  EXPECT_TRUE(errors::Is(record->error, failure));
}

// The real operations end to end: libplist reads the identifiers, and the
// installed copy's own program is started as a new instance and waited for.
TEST_F(RedirectTest, StartUpOptionsStartTheInstalledCopy) {
  buildinfo::testing::ScopedBuildInfo release(Build("cn", "prod", "rel"));
  // Each copy's program leaves a mark of its own, written whole.
  const auto program = [this](const std::string& name) {
    const std::string mark = root_ + "/ran-" + name;
    // The script writes a temporary file and renames it, so once the mark exists its content is
    // complete; the polling loop below relies on this.
    return "#!/bin/sh\n{ echo \"argc=$#\"; echo \"pwd=$(pwd)\"; } > '" + mark + ".tmp' && mv '" +
           mark + ".tmp' '" + mark + "'\n";
  };
  // Comes first in candidate order and has a runnable program, so choosing it by mistake would
  // leave "ran-foreign" behind.
  BundleLayout foreign = {.identifier = "com.example.other",
                          .executable = "Lumora",
                          .program = program("foreign"),
                          .extra_strings = {{"CFBundleExecutable", "Lumora"}}};
  Install("Lumora.app", foreign);
  BundleLayout second = Valid();
  second.program = program("second");
  second.extra_strings = {{"CFBundleExecutable", "Lumora"}};
  Install("Lumora 2.app", second);
  {
    // The macOS opener's seam is not what runs here.
    FakeOpen open(root_ + "/tools");
    Error err = RedirectToMacOSInstalledAppIfNeededWithOptions(
        NewMacOSInstalledAppRedirectOptions(outside_exe_, apps_));
    EXPECT_TRUE(errors::Is(err, apphooks::ErrInstalledAppRelaunchRequested)) << err.message();
    EXPECT_TRUE(open.Calls().empty());
  }
  const std::string mark = root_ + "/ran-second";
  bool ran = false;
  // The redirect waits only until the program has started, so its mark may appear later. Polls up
  // to 1000 times at 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !(ran = fs::exists(mark)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(ran);
  std::ifstream in(mark);
  std::stringstream text;
  text << in.rdbuf();
  // The new instance gets no arguments and runs in the root folder, not in this process's working
  // directory.
  EXPECT_EQ(text.str(), "argc=0\npwd=/\n");
  EXPECT_FALSE(fs::exists(root_ + "/ran-foreign"));
  {
    // An installed copy whose program cannot start: logged, start-up goes on.
    second.program_executable = false;
    ASSERT_NO_FATAL_FAILURE(Install("Lumora 2.app", second));
    // The program file exists but lacks execute permission. The bundle therefore still passes
    // validation, and the failure shows up only when it is started.
    EXPECT_FALSE(RedirectToMacOSInstalledAppIfNeededWithOptions(
        NewMacOSInstalledAppRedirectOptions(outside_exe_, apps_)));
    std::optional<logging::Log> record =
        LastRecord("macOS installed app redirect: open installed app failed");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->level, logging::Level::kWarn);
    const std::string bundle = apps_ + "/Lumora 2.app";
    EXPECT_EQ(record->error.message(), "open -n " + bundle + ": fork/exec " + bundle +
                                           "/Contents/MacOS/Lumora: Permission denied");
  }
  {
    // This test program is a bare binary: start-up's own call opens nothing.
    FakeOpen open(root_ + "/self");
    EXPECT_FALSE(RedirectToMacOSInstalledAppIfNeeded());
    EXPECT_TRUE(open.Calls().empty());
  }
}

}  // namespace
}  // namespace lumora::app
