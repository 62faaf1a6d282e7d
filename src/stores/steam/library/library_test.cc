/*
 * Builds a small Steam tree on disk, runs the library scanner over it and checks the games, icons
 * and images that come back. The fixture points HOME at a new folder for each test, and the
 * process-wide scanner takes that folder's Steam directory as its discovered root, so the tests
 * rely on HOME being looked up at each scan. Helpers write the manifests, the library-folder list
 * and a binary appinfo.vdf. Files go in before the first scan, because the library-folder list
 * stays cached once it is read. The last two tests call the internal helpers directly.
 */
#include "stores/steam/library/library.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include "testing/log_capture/log_capture.h"

#include "stores/steam/libraryfolders/libraryfolders.h"
#include "stores/steam/vdf/testing/appinfo_builder.h"

namespace lumora::stores::steam::library {
namespace {

namespace fs = std::filesystem;
using vdf::testing::AppInfoBuilder;

// Forty hex digits, the only length the icon-hash check accepts; tests cut it to 39 or add a "g"
// to get a refused one.
const std::string kHash(40, 'c');

// A temporary HOME holding the discovered Steam root.
class ScannerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the running test, so tests do not share files, and it is emptied
    // first in case an interrupted run left some behind.
    home_ = fs::path(::testing::TempDir()) /
            ("steam-home-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(home_);
    root_ = home_ / "Library/Application Support/Steam";
    fs::create_directories(root_ / "steamapps");
    ::setenv("HOME", home_.c_str(), 1);
    // A repeated test's home is the same folder: the library-folder list
    // cached by its earlier run would answer instead of this run's file.
    libraryfolders::internal::ClearCacheForTesting();
  }
  void TearDown() override {
    fs::remove_all(home_);
    libraryfolders::internal::ClearCacheForTesting();
  }

  // Creates the parent folders, so a test can name a deep path at once. Binary mode keeps the
  // bytes of appinfo.vdf as built, and the stream closes on return, so a following scan sees the
  // whole file.
  static void WriteFile(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
  }

  // Values go in unescaped, so they must hold no quote or backslash. An empty size leaves the
  // "SizeOnDisk" line out altogether, which is a different case from "0", while empty flags still
  // write a "StateFlags" line with an empty value.
  static void WriteManifest(const fs::path& library, const std::string& id, const std::string& name,
                            const std::string& installdir, const std::string& flags,
                            const std::string& size = "") {
    std::string text = "\"AppState\"\n{\n\t\"appid\"\t\t\"" + id + "\"\n\t\"name\"\t\t\"" + name +
                       "\"\n\t\"StateFlags\"\t\t\"" + flags + "\"\n\t\"installdir\"\t\t\"" +
                       installdir + "\"\n";
    if (!size.empty()) text += "\t\"SizeOnDisk\"\t\t\"" + size + "\"\n";
    WriteFile(library / "steamapps" / ("appmanifest_" + id + ".acf"), text + "}\n");
  }

  // Numbers the entries from "0" in the order given, which is the order of the libraries after the
  // root. The nested "apps" block is there so that the parser has to step over it.
  void WriteLibraryFolders(const std::vector<std::string>& paths) {
    std::string text = "\"libraryfolders\"\n{\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
      text += "\t\"" + std::to_string(i) + "\"\n\t{\n\t\t\"path\"\t\t\"" + paths[i] +
              "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"1\"\t\t\"2\"\n\t\t}\n\t}\n";
    }
    WriteFile(root_ / "steamapps/libraryfolders.vdf", text + "}\n");
  }

  void WriteAppInfo(AppInfoBuilder& b) { WriteFile(root_ / "appcache/appinfo.vdf", b.Build()); }

  Result<std::vector<Game>> List() { return library::ListInstalledGames(Context::Background()); }

  fs::path home_;
  fs::path root_;
};

// Keeps the scan's order, so comparing the result checks order and duplicates as well as
// membership.
std::vector<std::string> IDs(const std::vector<Game>& games) {
  std::vector<std::string> out;
  for (const Game& g : games) out.push_back(g.ID);
  return out;
}

// Files of Steam's folders that are not what Steam writes there: a FIFO (an
// open that waits for a writer for ever), a 64 MiB file. Each is skipped with
// a WARN and the scan lists the sound manifests at once. A manifest that is
// a link is read where it leads.
TEST_F(ScannerTest, FifosHugeFilesAndLinksAreSkippedAndTheListAnswers) {
  WriteManifest(root_, "10", "Listed", "listed", "4", "1");
  WriteManifest(root_, "11", "Linked", "linked", "4", "1");
  fs::rename(root_ / "steamapps/appmanifest_11.acf", home_ / "elsewhere.acf");
  fs::create_symlink(home_ / "elsewhere.acf", root_ / "steamapps/appmanifest_11.acf");
  fs::create_directories(root_ / "appcache");
  for (const char* fifo :
       {"steamapps/appmanifest_15.acf", "steamapps/libraryfolders.vdf", "appcache/appinfo.vdf"}) {
    // Nothing ever opens these FIFOs for writing, so a plain blocking open for reading would not
    // return.
    ASSERT_EQ(::mkfifo((root_ / fifo).c_str(), 0600), 0) << fifo;
  }
  {
    std::ofstream big(root_ / "steamapps/appmanifest_16.acf", std::ios::binary);
    big << "\"AppState\"\n{\n\t\"appid\"\t\t\"16\"\n";
  }
  // Grows the file with zero bytes to 64 << 20 = 67108864 bytes. Its start still reads as a
  // manifest for app 16, so only the size stands against it.
  fs::resize_file(root_ / "steamapps/appmanifest_16.acf", std::uint64_t{64} << 20);

  // Set up before the scan starts, so that its first warning is captured too.
  log_capture::ScopedCapture log("filex");
  auto scan = std::async(std::launch::async, [&] { return List(); });
  ASSERT_EQ(scan.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the scan hangs";
  Result<std::vector<Game>> games = scan.get();
  ASSERT_TRUE(games) << games.error().message();
  EXPECT_EQ(IDs(*games), (std::vector<std::string>{"10", "11"}));
  for (const char* skipped :
       {"appmanifest_15.acf", "appmanifest_16.acf", "libraryfolders.vdf", "appinfo.vdf"}) {
    bool named = false;
    for (const logging::Log& r : log->Records()) {
      auto path = r.fields.find("path");
      // The added slash makes the whole file name match, not just the end of a longer one.
      if (path != r.fields.end() &&
          std::get<std::string>(path->second).ends_with(std::string("/") + skipped)) {
        named = true;
      }
    }
    EXPECT_TRUE(named) << skipped;
  }
}

// App 10 drops out for its size of 0 although its flags are the same as 13's. App 11 has flags
// 1026 = 1024 + 2, without the 4 that is present in 4 and in 6 = 4 + 2. A missing size (12), or
// empty flags with a size that is no number (14), does not keep an app out.
TEST_F(ScannerTest, InstalledStateFollowsFlagsAndSize) {
  WriteManifest(root_, "10", "Zero Size", "zero", "4", "0");
  WriteManifest(root_, "11", "Updating", "upd", "1026", "100");
  WriteManifest(root_, "12", "No Size", "nosize", "6");
  WriteManifest(root_, "13", "Sized", "sized", "4", "100");
  WriteManifest(root_, "14", "No Flags", "noflags", "", "-");
  Result<std::vector<Game>> games = List();
  ASSERT_TRUE(games.has_value());
  EXPECT_EQ(IDs(*games), (std::vector<std::string>{"12", "13", "14"}));
  EXPECT_EQ((*games)[0].InstallDir, (root_ / "steamapps/common/nosize").string());
  EXPECT_EQ((*games)[0].Name, "No Size");
  EXPECT_EQ((*games)[0].MatchNames, (std::vector<std::string>{"No Size", "nosize"}));
}

// The localized name comes first, then the manifest's, then the one from appinfo.vdf, then the
// install folder; the English name is not used when a Chinese one exists. App 22 has a sound
// manifest and is left out for its type alone, while "Game" and "demo" pass in either letter case.
TEST_F(ScannerTest, LocalizedNameAndMatchNamesOrder) {
  AppInfoBuilder b;
  // Each End closes one level: here the localized names, then "common", then the app itself. One
  // too few would leave the app's object open.
  b.AddApp(20, b.Int("appid", 20) + b.Obj("common") + b.Str("name", "Info Name") +
                   b.Str("type", "Game") + b.Obj("name_localized") + b.Str("schinese", "中文名") +
                   b.Str("english", "English") + b.End() + b.End() + b.End());
  b.AddApp(21, b.Int("appid", 21) + b.Obj("common") + b.Str("name", "same") +
                   b.Str("type", "demo") + b.End() + b.End());
  b.AddApp(22, b.Int("appid", 22) + b.Obj("common") + b.Str("name", "Tool") +
                   b.Str("type", "Tool") + b.End() + b.End());
  WriteAppInfo(b);
  WriteManifest(root_, "20", "Manifest Name", "InstallFolder", "4", "1");
  WriteManifest(root_, "21", "SAME", "Same", "4", "1");
  WriteManifest(root_, "22", "Tool", "tool", "4", "1");
  Result<std::vector<Game>> games = List();
  ASSERT_TRUE(games.has_value());
  ASSERT_EQ(IDs(*games), (std::vector<std::string>{"20", "21"}));
  EXPECT_EQ((*games)[0].Name, "中文名");
  EXPECT_EQ((*games)[0].MatchNames,
            (std::vector<std::string>{"中文名", "Manifest Name", "Info Name", "InstallFolder"}));
  EXPECT_EQ((*games)[1].Name, "same");
  // "same", "SAME" and "Same" differ only in case, so they fold into one entry that keeps the
  // first spelling.
  EXPECT_EQ((*games)[1].MatchNames, (std::vector<std::string>{"same"}));
}

// The list names the root itself and one library in two spellings, and each is scanned once. App
// 30 has a manifest in both places; the root is read first, so its manifest gives the name.
TEST_F(ScannerTest, LibrariesAreScannedOnceAndTheEarlierManifestWins) {
  const fs::path lib = home_ / "Games/Library";
  std::string upper = lib.string();
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  WriteLibraryFolders({root_.string(), lib.string(), upper});
  WriteManifest(root_, "30", "In Root", "a", "4", "1");
  WriteManifest(lib, "30", "In Library", "b", "4", "1");
  WriteManifest(lib, "31", "Only Library", "c", "4", "1");
  Result<std::vector<Game>> games = List();
  ASSERT_TRUE(games.has_value());
  ASSERT_EQ(IDs(*games), (std::vector<std::string>{"30", "31"}));
  EXPECT_EQ((*games)[0].Name, "In Root");
  EXPECT_EQ((*games)[1].InstallDir, (lib / "steamapps/common/c").string());
}

// From "steamapps/common", "../../.." climbs past the root, and "." is the common folder itself,
// which is not strictly inside; both are left out. "ok/../fine" cleans to "fine" and stays, and
// the reported path is the cleaned one.
TEST_F(ScannerTest, InstallDirOutsideTheLibraryIsLeftOut) {
  WriteManifest(root_, "40", "Climbs", "../../..", "4", "1");
  WriteManifest(root_, "41", "Common Itself", ".", "4", "1");
  WriteManifest(root_, "42", "Inside", "ok/../fine", "4", "1");
  WriteManifest(root_, "43", "Absolute", "/etc", "4", "1");
  Result<std::vector<Game>> games = List();
  ASSERT_TRUE(games.has_value());
  ASSERT_EQ(IDs(*games), (std::vector<std::string>{"42", "43"}));
  EXPECT_EQ((*games)[0].InstallDir, (root_ / "steamapps/common/fine").string());
  // Joined like any path: still inside.
  EXPECT_EQ((*games)[1].InstallDir, (root_ / "steamapps/common/etc").string());
}

// A game folder that is a link (a game moved to another disk and linked
// back) is listed under its joined path, wherever the link leads.
TEST_F(ScannerTest, InstallDirThatIsALinkIsListedUnderItsJoinedPath) {
  const fs::path common = root_ / "steamapps/common";
  const fs::path outside = root_.parent_path() / (root_.filename().string() + "-outside");
  fs::create_directories(common / "real");
  fs::create_directories(outside);
  // The target lies beside the Steam root, so a check on resolved paths would drop this game; only
  // the joined path counts.
  fs::create_symlink(outside, common / "moved");          // leads out
  fs::create_symlink(common / "real", common / "alias");  // stays inside
  WriteManifest(root_, "50", "Moved", "moved", "4", "1");
  WriteManifest(root_, "51", "Alias", "alias", "4", "1");
  Result<std::vector<Game>> games = List();
  fs::remove_all(outside);
  ASSERT_TRUE(games.has_value());
  ASSERT_EQ(IDs(*games), (std::vector<std::string>{"50", "51"}));
  EXPECT_EQ((*games)[0].InstallDir, (common / "moved").string());
  EXPECT_EQ((*games)[1].InstallDir, (common / "alias").string());
}

// The client icon in "steam/games" is tried before the app's own icon in the library cache. App 52
// has a client icon hash of 39 digits and an icon hash that ends in "g". Both are refused, even
// though a file with the 39-digit name exists in its cache folder.
TEST_F(ScannerTest, IconsFromTheClientIconOrTheLibraryCache) {
  AppInfoBuilder b;
  b.AddApp(50,
           b.Int("appid", 50) + b.Obj("common") + b.Str("clienticon", kHash) + b.End() + b.End());
  b.AddApp(51, b.Int("appid", 51) + b.Obj("common") + b.Str("clienticon", kHash) +
                   b.Str("icon", std::string(40, 'd')) + b.End() + b.End());
  b.AddApp(52, b.Int("appid", 52) + b.Obj("common") + b.Str("clienticon", std::string(39, 'e')) +
                   b.Str("icon", std::string(39, 'e') + "g") + b.End() + b.End());
  WriteAppInfo(b);
  WriteFile(root_ / "steam/games" / (kHash + ".ico"), "ico");
  WriteFile(root_ / "appcache/librarycache/51" / (std::string(40, 'd') + ".png"), "png");
  WriteFile(root_ / "appcache/librarycache/52" / (std::string(39, 'e') + ".ico"), "ico");
  WriteManifest(root_, "50", "A", "a", "4", "1");
  WriteManifest(root_, "51", "B", "b", "4", "1");
  WriteManifest(root_, "52", "C", "c", "4", "1");
  Result<std::vector<Game>> games = List();
  ASSERT_TRUE(games.has_value());
  ASSERT_EQ(games->size(), 3u);
  EXPECT_EQ((*games)[0].IconPath, (root_ / "steam/games" / (kHash + ".ico")).string());
  // 51's client icon is the same hash, so its own library-cache icon waits.
  EXPECT_EQ((*games)[1].IconPath, (root_ / "steam/games" / (kHash + ".ico")).string());
  EXPECT_EQ((*games)[2].IconPath, "");
  // With the shared client icon gone, 50 has nothing left and 51 falls back to its cached PNG.
  // This needs the icon files to be looked up again at each scan.
  fs::remove(root_ / "steam/games" / (kHash + ".ico"));
  games = List();
  ASSERT_TRUE(games.has_value());
  EXPECT_EQ((*games)[0].IconPath, "");
  EXPECT_EQ((*games)[1].IconPath,
            (root_ / "appcache/librarycache/51" / (std::string(40, 'd') + ".png")).string());
}

// Without usable app info there is no type to filter by and no better name, so the manifest alone
// decides and its name is shown.
TEST_F(ScannerTest, DamagedAppInfoStillListsGamesByTheirManifests) {
  WriteFile(root_ / "appcache/appinfo.vdf", "garbage that is long enough");
  WriteManifest(root_, "60", "Listed", "l", "4", "1");
  Result<std::vector<Game>> games = List();
  ASSERT_TRUE(games.has_value());
  ASSERT_EQ(IDs(*games), std::vector<std::string>{"60"});
  EXPECT_EQ((*games)[0].Name, "Listed");
}

TEST_F(ScannerTest, CancelledScanFailsWithTheContextsError) {
  WriteManifest(root_, "60", "Listed", "l", "4", "1");
  // Cancelled before the scan begins, so the error must win although a listable game is there. The
  // asset lookup fails too, even with a well-formed id.
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  Result<std::vector<Game>> games = library::ListInstalledGames(ctx);
  ASSERT_FALSE(games.has_value());
  EXPECT_TRUE(errors::Is(games.error(), context::ErrCanceled));
  EXPECT_FALSE(library::ResolveGameAssets(ctx, "60").has_value());
}

// An empty HOME counts like a missing one. Having no roots is not an error: the scan succeeds with
// an empty list.
TEST_F(ScannerTest, NoHomeMeansNoRoot) {
  ::setenv("HOME", "", 1);
  EXPECT_TRUE(Scanner().Roots().empty());
  Result<std::vector<Game>> games = List();
  ASSERT_TRUE(games.has_value());
  EXPECT_TRUE(games->empty());
}

TEST_F(ScannerTest, ResolveGameAssetsChecksTheID) {
  for (const char* id : {"57a", "", "  ", "-1"}) {
    Result<GameAssets> got = library::ResolveGameAssets(Context::Background(), id);
    ASSERT_FALSE(got.has_value()) << id;
    EXPECT_TRUE(errors::Is(got.error(), ErrInvalidSteamGameID));
    EXPECT_EQ(got.error().message(), "invalid steam game id");
  }
  // Blanks around an id are trimmed before the digit check, so this one is valid. An app nobody
  // knows gives empty paths, not an error.
  Result<GameAssets> unknown = library::ResolveGameAssets(Context::Background(), " 999 ");
  ASSERT_TRUE(unknown.has_value());
  EXPECT_EQ(unknown->IconPath, "");
  EXPECT_EQ(unknown->CoverImagePath, "");
}

// The hero image becomes the background, the capsule the vertical cover and the header the plain
// cover. The hero's path is written with a backslash, which is taken as a folder separator.
TEST_F(ScannerTest, ResolveGameAssetsFindsTheLibraryImages) {
  AppInfoBuilder b;
  b.AddApp(70, b.Int("appid", 70) + b.Obj("common") + b.Obj("header_image") +
                   b.Str("schinese", "header_cn.jpg") + b.End() + b.Obj("library_assets_full") +
                   b.Obj("library_header") + b.Obj("image") + b.Str("english", "header.jpg") +
                   b.End() + b.Obj("image2x") + b.Str("english", "header_2x.jpg") + b.End() +
                   b.End() + b.Obj("library_hero") + b.Obj("image") +
                   b.Str("english", "sub\\hero.jpg") + b.End() + b.End() +
                   b.Obj("library_capsule") + b.Obj("image") + b.Str("english", "capsule.jpg") +
                   b.End() + b.End() + b.End() + b.End() + b.End());
  WriteAppInfo(b);
  const fs::path cache = root_ / "appcache/librarycache/70";
  // Only the fallback header exists at first. The two preferred header names are listed in
  // appinfo.vdf without files, so the lookup has to pass over them.
  WriteFile(cache / "header_cn.jpg", "x");
  WriteFile(cache / "sub/hero.jpg", "x");
  WriteFile(cache / "capsule.jpg", "x");
  Result<GameAssets> got = library::ResolveGameAssets(Context::Background(), "70");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->IconPath, "");
  EXPECT_EQ(got->BackgroundImagePath, (cache / "sub/hero.jpg").string());
  EXPECT_EQ(got->CoverVerticalImagePath, (cache / "capsule.jpg").string());
  EXPECT_EQ(got->CoverImagePath, (cache / "header_cn.jpg").string());
  // The 2x image, then the image, then the header image.
  WriteFile(cache / "header.jpg", "x");
  EXPECT_EQ(library::ResolveGameAssets(Context::Background(), "70")->CoverImagePath,
            (cache / "header.jpg").string());
  WriteFile(cache / "header_2x.jpg", "x");
  EXPECT_EQ(library::ResolveGameAssets(Context::Background(), "70")->CoverImagePath,
            (cache / "header_2x.jpg").string());
}

// The files outside the app's folder really exist, so an empty answer for them shows a refusal and
// not just a missing file.
TEST_F(ScannerTest, AssetPathsThatLeaveTheAppFolderAreRefused) {
  const fs::path cache = root_ / "appcache/librarycache/80";
  WriteFile(cache / "in.jpg", "x");
  WriteFile(root_ / "appcache/librarycache/secret.jpg", "x");
  WriteFile(root_ / "outside.jpg", "x");
  const std::string root = root_.string();
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", "in.jpg"), (cache / "in.jpg").string());
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", " .\\in.jpg "),
            (cache / "in.jpg").string());
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", "../secret.jpg"), "");
  // Starts with a harmless folder name but cleans to "../secret.jpg", so the check has to work on
  // the cleaned path.
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", "a/../../secret.jpg"), "");
  // Three steps up from "librarycache/80" reach the root, where outside.jpg lies.
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", "..\\..\\..\\outside.jpg"), "");
  // Refused for being absolute, although it leads to the very file that "in.jpg" finds.
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", (cache / "in.jpg").string()), "");
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", "C:in.jpg"), "");
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", "c:\\x\\in.jpg"), "");
  // This and the next two name a folder or nothing at all, never a file inside the app's folder.
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", ".."), "");
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", "."), "");
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", ""), "");
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "8x", "in.jpg"), "");
  EXPECT_EQ(internal::LibraryCacheAssetPath(root, "80", "missing.jpg"), "");
}

// Paths are compared without regard to case, outer blanks or a trailing slash, yet the first
// spelling is returned with its slash: "/A/b/" stands for "/a/B" too. Names fold by case and outer
// blanks, and blank entries are dropped from both lists.
TEST(UniqueTest, PathsAndNames) {
  EXPECT_EQ(internal::UniquePaths({" /A/b/ ", "/a/B", "", "/c"}),
            (std::vector<std::string>{"/A/b/", "/c"}));
  EXPECT_EQ(internal::UniqueNames({"Name", " name ", "", "Other"}),
            (std::vector<std::string>{"Name", "Other"}));
  EXPECT_TRUE(internal::IsSteamIconHash(std::string(40, 'F')));
  EXPECT_FALSE(internal::IsSteamIconHash(std::string(39, 'a')));
  EXPECT_FALSE(internal::IsSteamIconHash(std::string(39, 'a') + "g"));
}

}  // namespace
}  // namespace lumora::stores::steam::library
