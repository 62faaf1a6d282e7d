/*
 * Checks the name rules on plain strings, and the folder scan, launching and uninstalling on real
 * temporary folders. The fixture's recording opener stands in for the system's, so nothing is
 * started and the tests read back which targets were handed over.
 */
#include "stores/wegame/wegame.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/execx/testing/recording_opener.h"

namespace lumora::stores::wegame {
namespace {

namespace fs = std::filesystem;
using platform::execx::testing::RecordingOpener;

class WeGameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Named after the running test, so tests do not share a folder.
    dir_ =
        fs::path(::testing::TempDir()) /
        ("wegame-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void Touch(const fs::path& p) {
    // Lets callers name nested files, such as "rail_files/icon.png", without making the folders
    // first.
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
  }

  // The lambda holds `this`, so the client must not outlive the fixture.
  Client WithOpener() {
    return Client({WithOpenURL([this](std::string_view t) { return opener_.OpenPath(t); })});
  }

  fs::path dir_;
  RecordingOpener opener_;
};

TEST_F(WeGameTest, LaunchOpensTheStartLinkWithTheTrimmedEncodedID) {
  Client c = WithOpener();
  ASSERT_TRUE(c.LaunchGame(Context::Background(), " 1234 ").ok());
  ASSERT_TRUE(c.LaunchGame(Context::Background(), "12 34&x").ok());
  EXPECT_EQ(opener_.paths(),
            (std::vector<std::string>{"wegame://action=StartFor&game_id=1234",
                                      "wegame://action=StartFor&game_id=12+34%26x"}));
}

TEST_F(WeGameTest, LaunchErrors) {
  Client c = WithOpener();
  EXPECT_EQ(c.LaunchGame(Context::Background(), "  ").message(), "empty wegame game id");
  opener_.SetPathError(errors::New("open failed"));
  EXPECT_EQ(c.LaunchGame(Context::Background(), "1").message(), "open failed");
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(c.LaunchGame(ctx, "1"), context::ErrCanceled));
  // A null opener replaces the default one, so the launch fails instead of reaching the system.
  Client nil({WithOpenURL(nullptr)});
  EXPECT_EQ(nil.LaunchGame(Context::Background(), "1").message(),
            "wegame open url function is nil");
  // Only the "open failed" launch reached the recorder; the blank id, the cancelled context and
  // the null opener stopped before it.
  EXPECT_EQ(opener_.paths().size(), 1u);
}

TEST_F(WeGameTest, FindsTheFirstUninstallerByName) {
  Touch(dir_ / "游戏卸载.exe");
  Touch(dir_ / "卸载.exe");
  Touch(dir_ / "uninstall.exe");
  // Sorts before the others but is a folder, so it is passed over. "卸载.exe" then wins over
  // "游戏卸载.exe" because its first UTF-8 byte is E5 against E6.
  fs::create_directories(dir_ / "a卸载.exe");
  Result<std::string> got = FindUninstallExecutable(" " + dir_.string() + " ");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (dir_ / "卸载.exe").string());
}

TEST_F(WeGameTest, NoUninstallerGivesTheUserMessage) {
  Touch(dir_ / "uninstall.exe");
  Result<std::string> got = FindUninstallExecutable(dir_.string());
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "卸载失败，请手动卸载该游戏");
  EXPECT_EQ(FindUninstallExecutable(" ").error().message(), "empty wegame install dir");
  Result<std::string> missing = FindUninstallExecutable((dir_ / "missing").string());
  ASSERT_FALSE(missing.has_value());
  // A folder that cannot be read keeps its path error instead of the message for the user.
  EXPECT_NE(errors::As<errors::PathError>(missing.error()), nullptr);
}

// The uninstaller is found as WeGame lays it out and its path handed to the
// opener; a folder without one keeps the user-facing error.
TEST_F(WeGameTest, UninstallOpensTheFoldersUninstaller) {
  Client c = WithOpener();
  EXPECT_EQ(c.UninstallGame(Context::Background(), dir_.string()).message(),
            "卸载失败，请手动卸载该游戏");
  EXPECT_TRUE(opener_.paths().empty());
  // The extension matches in any case, and the path is handed over with its own spelling.
  Touch(dir_ / "Game卸载.EXE");
  Touch(dir_ / "readme.txt");
  const Error err = c.UninstallGame(Context::Background(), " " + dir_.string() + " ");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(opener_.paths(), std::vector<std::string>{(dir_ / "Game卸载.EXE").string()});

  opener_.SetPathError(errors::New("open failed"));
  EXPECT_EQ(c.UninstallGame(Context::Background(), dir_.string()).message(), "open failed");
  Client nil({WithOpenURL(nullptr)});
  // The uninstaller exists here, so the call gets as far as the opener check.
  EXPECT_EQ(nil.UninstallGame(Context::Background(), dir_.string()).message(),
            "wegame open url function is nil");
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  EXPECT_TRUE(errors::Is(c.UninstallGame(ctx, dir_.string()), context::ErrCanceled));
}

TEST(WeGameNamesTest, UninstallerNames) {
  EXPECT_TRUE(IsUninstallExecutablePath("/games/x/游戏卸载.exe"));
  EXPECT_TRUE(IsUninstallExecutablePath("卸载.EXE"));
  // The last element is "b 卸载 .Exe"; blanks before the extension are trimmed too.
  EXPECT_TRUE(IsUninstallExecutablePath(" a/b 卸载 .Exe "));
  EXPECT_FALSE(IsUninstallExecutablePath("uninstall.exe"));
  EXPECT_FALSE(IsUninstallExecutablePath("卸载.exe.bak"));
  EXPECT_FALSE(IsUninstallExecutablePath("卸载"));
  EXPECT_EQ(internal::ParseUninstallExecutableTitle("游戏卸载.exe"), "游戏");
  EXPECT_EQ(internal::ParseUninstallExecutableTitle("卸载.exe"), "");
  EXPECT_EQ(internal::ParseUninstallExecutableTitle(" Big Game 卸载.exe"), "Big Game");
}

TEST(WeGameNamesTest, GameIDsAndTitlesFromFolderNames) {
  EXPECT_EQ(internal::ParseGameIDFromDirName("Some Game (1001) "), "1001");
  EXPECT_EQ(internal::InferTitle("Some Game (1001) ", "1001"), "Some Game");
  EXPECT_EQ(internal::ParseGameIDFromDirName("(1001)"), "1001");
  // Cutting the id would leave nothing, so the folder name stays as the title.
  EXPECT_EQ(internal::InferTitle("(1001)", "1001"), "(1001)");
  EXPECT_EQ(internal::ParseGameIDFromDirName("Some Game"), "");
  EXPECT_EQ(internal::ParseGameIDFromDirName("Some Game (10a1)"), "");
}

TEST_F(WeGameTest, DefaultClientScansNothing) {
  Result<std::vector<Game>> games = ListInstalledGames(Context::Background());
  ASSERT_TRUE(games.has_value());
  EXPECT_TRUE(games->empty());
}

TEST_F(WeGameTest, ScanOfGameFolders) {
  const fs::path rail = dir_ / "rail_apps";
  // The trailing blank is ignored for the id and titles but must survive in `InstallDir`.
  fs::create_directories(rail / "Some Game (1001) ");
  Touch(rail / "Some Game (1001) " / "游戏卸载.exe");
  Touch(rail / "Some Game (1001) " / "卸载.exe");
  // Created in the reverse order of preference: game_icon.png must win over icon.png.
  Touch(rail / "Third (1004)" / "rail_files/icon.png");
  Touch(rail / "Third (1004)" / "rail_files/game_icon.png");
  fs::create_directories(rail / "(1002)");
  Touch(rail / "(1002)" / "icon.ico");
  Touch(rail / "(1002)" / "icon.png");
  // Same id as "Some Game" and later by name, so it is dropped.
  fs::create_directories(rail / "Zdup (1001)");
  fs::create_directories(rail / "No Id");
  // A file, so its id does not count.
  Touch(rail / "File (1003)");
  // The second path is the first with blanks and a slash, the third is empty and the last does not
  // exist; none may add games or fail the scan.
  Client c({WithRailAppsDirs(
      {rail.string(), " " + rail.string() + "/ ", "", (dir_ / "missing").string()})});
  Result<std::vector<Game>> games = c.ListInstalledGames(Context::Background());
  ASSERT_TRUE(games.has_value());
  ASSERT_EQ(games->size(), 3u);
  // Games come in byte order of folder name: '(' before 'S' before 'T'.
  const Game& a = (*games)[0];
  EXPECT_EQ(a.ID, "1002");
  EXPECT_EQ(a.Name, "(1002)");
  EXPECT_EQ(a.IconPath, (rail / "(1002)" / "icon.ico").string());
  EXPECT_EQ(a.MatchNames, std::vector<std::string>{"(1002)"});
  const Game& b = (*games)[1];
  EXPECT_EQ(b.ID, "1001");
  // "卸载.exe" sorts first but has no title, so the name comes from "游戏卸载.exe".
  EXPECT_EQ(b.Name, "游戏");
  EXPECT_EQ(b.InstallDir, (rail / "Some Game (1001) ").string());
  EXPECT_EQ(b.MatchNames, (std::vector<std::string>{"游戏", "Some Game", "Some Game (1001)"}));
  const Game& t = (*games)[2];
  EXPECT_EQ(t.ID, "1004");
  EXPECT_EQ(t.Name, "Third");
  EXPECT_EQ(t.IconPath, (rail / "Third (1004)" / "rail_files/game_icon.png").string());
}

}  // namespace
}  // namespace lumora::stores::wegame
