/*
 * Runs the bundle, plist, icon and network-path functions against real folders below a fresh
 * temporary directory. The fixture installs process-wide hooks that send the icon cache into that
 * directory and count conversions, so a test can tell a cache hit from a new conversion. Tests
 * that need a timeout take the current hooks, replace one step with a function that blocks until
 * its context ends, and shorten the limit to 20 ms. Most checks look for a part of the error
 * message together with its error class.
 */
#include "gamemgr/gamemgr/local_bundle.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/time.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>

#include "platform/bundle/testing/bundle_fixture.h"
#include "platform/localimage/localimage.h"

namespace lumora::gamemgr {
namespace {

namespace fs = std::filesystem;
namespace bt = platform::bundle::testing;

class LocalBundleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lumora-localbundle-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // On macOS /tmp is itself a symbolic link. The tests compare paths as text, so the resolved
    // form is used from the start.
    dir_ = fs::canonical(tmpl).string();
    // Only the name is set here; the folder does not exist yet, which CacheFiles tolerates.
    cache_ = dir_ + "/caches/" + kLocalGameIconCacheFolder;
    internal::BundleHooks h;
    h.icon_cache_root = [this] { return cache_; };
    // Counts, then calls the default conversion directly instead of through the hook, so it does
    // not call itself. The icns_to_png hook and the time limit still apply below it.
    h.convert_icon = [this](const std::string& icon, const std::string& target) {
      ++conversions_;
      return ConvertMacOSAppIconToPNGFile(icon, target);
    };
    internal::SetBundleHooks(h);
  }
  void TearDown() override {
    // The installed functions capture this fixture, so they are removed before it is destroyed.
    internal::SetBundleHooks({});
    fs::remove_all(dir_);
  }

  // The executable file is named Game in each bundle, while CFBundleExecutable comes from `extra`.
  // A test can therefore let the two disagree or leave the key out.
  std::string Bundle(const std::string& name, bt::PlistStrings extra, bool binary = false) {
    const std::string path = dir_ + "/" + name;
    bt::BundleLayout layout;
    layout.executable = "Game";
    layout.binary_plist = binary;
    layout.extra_strings = std::move(extra);
    EXPECT_FALSE(bt::MakeBundle(path, layout));
    return path;
  }

  std::vector<std::string> CacheFiles() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code overload a missing folder gives an empty range instead of an exception.
    // Names are not filtered, so a leftover temporary file would show up as well.
    for (const auto& e : fs::directory_iterator(cache_, ec)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string dir_;
  std::string cache_;
  std::atomic<int> conversions_{0};
};

struct stat Stat(const std::string& path) {
  // Zeroed first: if stat fails, the expectation is recorded and the caller gets a mode that is
  // neither file nor directory.
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(LocalBundleTest, BundlesAreDirectoriesNamedDotApp) {
  fs::create_directories(dir_ + "/Big.APP");
  std::ofstream(dir_ + "/file.app") << "x";
  fs::create_directories(dir_ + "/plain");
  EXPECT_TRUE(IsMacOSAppBundle(dir_ + "/Big.APP", Stat(dir_ + "/Big.APP")));
  EXPECT_FALSE(IsMacOSAppBundle(dir_ + "/file.app", Stat(dir_ + "/file.app")));
  EXPECT_FALSE(IsMacOSAppBundle(dir_ + "/plain", Stat(dir_ + "/plain")));
}

TEST_F(LocalBundleTest, ExecutableComesFromXmlOrThroughTheBinaryFallback) {
  // The binary list makes the XML reader fail, so the second round reaches the value only through
  // the fallback lookup. Both must trim " Game " to "Game", or the path below would not match.
  for (const bool binary : {false, true}) {
    const std::string b =
        Bundle(binary ? "Bin.app" : "Xml.app", {{"CFBundleExecutable", " Game "}}, binary);
    Result<std::string> exe = LocalGameLaunchExecutablePath(b, Stat(b));
    ASSERT_TRUE(exe) << exe.error().message();
    EXPECT_EQ(*exe, b + "/Contents/MacOS/Game");
  }
}

TEST_F(LocalBundleTest, BadExecutableNamesAndMissingPartsAreRefused) {
  // Joined to Contents/MacOS, "../Game" would lead out of that folder, so the name must be refused
  // before a path is built from it.
  const std::string slash = Bundle("Slash.app", {{"CFBundleExecutable", "../Game"}});
  Result<std::string> got = MacOSAppBundleExecutableName(slash);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("invalid macOS app bundle executable name: ../Game"),
            std::string::npos);
  EXPECT_TRUE(errors::Is(got.error(), api_errors::ErrInvalidArguments));
  // Two blanks trim to nothing and count as no usable name; a backslash is refused just like a
  // slash.
  EXPECT_FALSE(MacOSAppBundleExecutableName(Bundle("Blank.app", {{"CFBundleExecutable", "  "}})));
  EXPECT_FALSE(MacOSAppBundleExecutableName(Bundle("Back.app", {{"CFBundleExecutable", "a\\b"}})));

  // The list names Other, but the fixture created only Game: the name is valid and the file behind
  // it is missing, hence code 102 rather than an invalid argument.
  const std::string missing = Bundle("Missing.app", {{"CFBundleExecutable", "Other"}});
  Result<std::string> exe = LocalGameLaunchExecutablePath(missing, Stat(missing));
  ASSERT_FALSE(exe);
  EXPECT_TRUE(errors::Is(exe.error(), ErrGameFilesCorrupted));
  EXPECT_EQ(api_errors::GetCode(exe.error()), 102);
  EXPECT_NE(exe.error().message().find("local game app bundle executable not found: "),
            std::string::npos);

  const std::string noexec = Bundle("NoExec.app", {{"CFBundleExecutable", "Game"}});
  // Mode 0644 has no execute bit for owner, group or others; the file still exists, so this
  // reaches a different error from the missing one.
  fs::permissions(noexec + "/Contents/MacOS/Game", fs::perms(0644));
  exe = LocalGameLaunchExecutablePath(noexec, Stat(noexec));
  ASSERT_FALSE(exe);
  EXPECT_NE(exe.error().message().find("is not executable"), std::string::npos);

  fs::create_directories(dir_ + "/folder");
  exe = LocalGameLaunchExecutablePath(dir_ + "/folder", Stat(dir_ + "/folder"));
  ASSERT_FALSE(exe);
  EXPECT_NE(exe.error().message().find("local game executable is a directory"), std::string::npos);

  // No key at all: the fallback finds nothing either.
  const std::string nokey = Bundle("NoKey.app", {});
  got = MacOSAppBundleExecutableName(nokey);
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("CFBundleExecutable not found: " + nokey),
            std::string::npos);
}

TEST_F(LocalBundleTest, InfoPlistSizeLimitIsFourMiB) {
  const std::string plist = dir_ + "/Info.plist";
  const std::string head =
      "<plist><dict><key>CFBundleExecutable</key><string>Game</string></dict></plist>";
  // Blanks fill the list up to exactly 4194304 bytes, which is still accepted. The single byte
  // appended below makes 4194305 and must be refused.
  std::string body = head + std::string(kMaxInfoPlistBytes - head.size(), ' ');
  std::ofstream(plist, std::ios::binary) << body;
  Result<std::string> read = ReadMacOSAppBundleInfoPlist(plist);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->size(), 4194304u);
  std::ofstream(plist, std::ios::binary | std::ios::app) << " ";
  read = ReadMacOSAppBundleInfoPlist(plist);
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("local game app bundle Info.plist is too large: " + plist),
            std::string::npos);
  fs::create_directories(dir_ + "/dir.plist");
  read = ReadMacOSAppBundleInfoPlist(dir_ + "/dir.plist");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message().find("is not a regular file"), std::string::npos);
  read = ReadMacOSAppBundleInfoPlist(dir_ + "/none.plist");
  ASSERT_FALSE(read);
  EXPECT_TRUE(errors::Is(read.error(), ErrGameFilesCorrupted));
}

TEST_F(LocalBundleTest, XmlReaderTakesOnlyTopLevelStringsRightAfterTheKey) {
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\"><plist version=\"1.0\"><dict>"
      "<key>Nested</key><dict><key>K</key><string>inner</string></dict>"
      "<key>K</key><integer>3</integer>"
      "<key>A</key><array><string>x</string></array>"
      "<key>Name</key><string> Value &amp; more </string>"
      "<key>K</key><string>outer</string>"
      "</dict></plist>";
  // K occurs three times: inside a nested dictionary, before an integer, and before a string. Only
  // the last is both in the outermost dictionary and directly followed by a <string>, so "outer"
  // is expected.
  auto get = [&](std::string_view key) { return ReadXMLPlistStringValue(xml, key); };
  ASSERT_TRUE(get("K"));
  EXPECT_EQ(get("K")->value_or("?"), "outer");
  EXPECT_EQ(get("Name")->value_or("?"), "Value & more");
  // The reader must not look into the array for the string "x": the element right after the key is
  // not a <string>.
  EXPECT_FALSE(get("A")->has_value());
  EXPECT_FALSE(get("Missing")->has_value());
  // Two kinds of nothing: unreadable bytes give an error, while empty input succeeds and holds no
  // value.
  EXPECT_FALSE(ReadXMLPlistStringValue("bplist00\x01\x02garbage", "K"));
  EXPECT_FALSE(ReadXMLPlistStringValue("", "K")->has_value());
}

TEST_F(LocalBundleTest, FallbackLookupThatRunsOutOfTimeSaysSo) {
  internal::BundleHooks h = internal::GetBundleHooks();
  h.tool_time_limit = std::chrono::milliseconds(20);
  h.plist_value = [](const Context& ctx, const std::string&,
                     const std::string&) -> Result<std::string> {
    // Blocks until the 20 ms limit ends the context, then reports that context's error, from which
    // the lookup has to make its own timeout message.
    ctx.Wait();
    return Fail(ctx.Err());
  };
  internal::SetBundleHooks(h);
  const std::string b = Bundle("Slow.app", {}, true);
  Result<std::string> got = MacOSAppBundleExecutableName(b);
  ASSERT_FALSE(got);
  EXPECT_NE(
      got.error().message().find("local game app bundle CFBundleExecutable lookup timed out: " + b +
                                 "/Contents/Info.plist"),
      std::string::npos)
      << got.error().message();
  // The empty bytes hold no XML value, so the slow fallback runs again; here the timeout is
  // swallowed and gives "" instead of an error.
  EXPECT_EQ(MacOSAppBundlePlistString(b + "/Contents/Info.plist", "", "CFBundleIconFile"), "");
}

TEST_F(LocalBundleTest, IcnsIconIsConvertedOnceIntoTheCache) {
  const std::string b =
      Bundle("Icon.app", {{"CFBundleExecutable", "Game"}, {"CFBundleIconFile", "Game"}});
  // The icon key says "Game" without an extension, so the search has to add .icns. The colour 10,
  // 200, 30 reads back as hexadecimal 0A, C8, 1E.
  ASSERT_FALSE(bt::WriteIcns(b + "/Contents/Resources/Game.icns", 10, 200, 30));
  const std::string first = MacOSAppBundleIconPath(b);
  ASSERT_FALSE(first.empty());
  EXPECT_TRUE(std::regex_match(first, std::regex(cache_ + "/[0-9a-f]{64}\\.png"))) << first;
  EXPECT_EQ(platform::localimage::AverageColor(first), "#0AC81E");
  EXPECT_EQ(MacOSAppBundleIconPath(b), first);
  // Still one after two requests: the second was answered from the cache file.
  EXPECT_EQ(conversions_.load(), 1);

  // A newer modification time: a new cache file; the old one stays.
  const std::string icon = b + "/Contents/Resources/Game.icns";
  // The second element is the modification time. Path and size stay the same, so this alone must
  // change the hash in the file name.
  struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimes(icon.c_str(), times), 0);
  const std::string second = MacOSAppBundleIconPath(b);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_EQ(conversions_.load(), 2);
  EXPECT_EQ(CacheFiles().size(), 2u);
}

TEST_F(LocalBundleTest, FailedConversionLeavesNoTemporaryAndNoCacheFile) {
  const std::string b = Bundle("Broken.app", {{"CFBundleExecutable", "Game"}});
  fs::create_directories(b + "/Contents/Resources");
  std::ofstream(b + "/Contents/Resources/Broken.icns") << "not an icon";
  EXPECT_EQ(MacOSAppBundleIconPath(b), "");
  // Without this count the test would also pass if the icon were never found, since that gives ""
  // too.
  EXPECT_EQ(conversions_.load(), 1);
  EXPECT_TRUE(CacheFiles().empty());
  // A later request tries again.
  EXPECT_EQ(MacOSAppBundleIconPath(b), "");
  EXPECT_EQ(conversions_.load(), 2);

  const std::string icon = b + "/Contents/Resources/Broken.icns";
  // A direct call, so the error that the icon functions hide becomes visible; it bypasses the
  // counting hook.
  Error err = ConvertMacOSAppIconToPNGFile(icon, cache_ + "/x.png");
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.message().starts_with("convert macOS app icon failed: ")) << err.message();
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(LocalBundleTest, ConversionThatRunsOutOfTimeSaysSoAndLeavesNothing) {
  internal::BundleHooks h = internal::GetBundleHooks();
  h.tool_time_limit = std::chrono::milliseconds(20);
  h.icns_to_png = [](const Context& ctx, const std::string&, const std::string& out) -> Error {
    // Leaves a half-written temporary file behind on purpose; the conversion must remove it after
    // the timeout and must not rename it to the target.
    std::ofstream(out) << "partial";
    ctx.Wait();
    return ctx.Err();
  };
  internal::SetBundleHooks(h);
  // The folder exists beforehand, so the partial file can be written and an empty listing
  // afterwards proves its removal.
  fs::create_directories(cache_);
  const std::string icon = dir_ + "/a.icns";
  ASSERT_FALSE(bt::WriteIcns(icon, 1, 2, 3));
  Error err = ConvertMacOSAppIconToPNGFile(icon, cache_ + "/x.png");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "convert macOS app icon timed out: " + icon);
  EXPECT_TRUE(CacheFiles().empty());
}

TEST_F(LocalBundleTest, IconCandidatesFollowTheKeysThenTheUsualNames) {
  // A name with an extension is tried only as it stands; a name differing
  // only in case is dropped; then <bundle>.icns, AppIcon.icns, app.icns.
  const std::string b = Bundle("Foo.app", {{"CFBundleExecutable", "Game"},
                                           {"CFBundleIconFile", "Main.png"},
                                           {"CFBundleIconName", "main.PNG"}});
  fs::create_directories(b + "/Contents/Resources");
  ASSERT_FALSE(bt::WriteIcns(b + "/Contents/Resources/AppIcon.icns", 5, 5, 5));
  ASSERT_FALSE(bt::WriteIcns(b + "/Contents/Resources/Foo.icns", 7, 7, 7));
  const std::string got = MacOSAppBundleIconPath(b);
  // Main.png does not exist yet, so both keys lead nowhere, and Foo.icns (7, 7, 7) wins over
  // AppIcon.icns (5, 5, 5).
  EXPECT_EQ(platform::localimage::AverageColor(got), "#070707");
  // These bytes are no real PNG. The path comes back all the same, because such files are passed
  // on by extension without being decoded.
  std::ofstream(b + "/Contents/Resources/Main.png") << "png bytes";
  EXPECT_EQ(MacOSAppBundleIconPath(b), b + "/Contents/Resources/Main.png");
  // Only other .icns files in name order.
  const std::string c = Bundle("Bar.app", {{"CFBundleExecutable", "Game"}});
  // Written before bb.icns, so creation order would give 9, 9, 9; the expected 3, 3, 3 shows the
  // order by name.
  ASSERT_FALSE(bt::WriteIcns(c + "/Contents/Resources/zz.icns", 9, 9, 9));
  ASSERT_FALSE(bt::WriteIcns(c + "/Contents/Resources/bb.icns", 3, 3, 3));
  EXPECT_EQ(platform::localimage::AverageColor(MacOSAppBundleIconPath(c)), "#030303");
  EXPECT_EQ(MacOSAppBundleIconPath(dir_ + "/Bar"), "");
}

TEST_F(LocalBundleTest, NetworkPathsAreRefused) {
  // Once the C++ escapes are read, the second entry is \\srv\share. The last three are device
  // forms that lead to a network share through UNC or Mup, in mixed case.
  for (const char* p : {"//srv/g", "\\\\srv\\share", " //srv/g ", "\\\\?\\UNC\\srv\\x",
                        "\\Device\\Mup\\srv", "\\??\\unc\\srv"}) {
    Error err = RejectRemoteLocalExecutablePath(p);
    ASSERT_TRUE(err) << p;
    EXPECT_TRUE(errors::Is(err, api_errors::ErrInvalidArguments));
    EXPECT_NE(err.message().find("local game executable must not be a network path: "),
              std::string::npos);
  }
  // Two leading backslashes alone do not decide: the \\?\C:\x and \\.\pipe forms name local
  // devices and pass.
  for (const char* p : {"/Applications/Foo.app", "\\\\?\\C:\\x", "\\\\.\\pipe", "/", "a"}) {
    EXPECT_FALSE(RejectRemoteLocalExecutablePath(p)) << p;
  }
  EXPECT_FALSE(RejectRemoteLocalExecutablePathTarget(dir_));
  // An error here comes from the failed resolution of a missing path, not from the network check.
  EXPECT_TRUE(RejectRemoteLocalExecutablePathTarget(dir_ + "/missing"));
}

}  // namespace
}  // namespace lumora::gamemgr
