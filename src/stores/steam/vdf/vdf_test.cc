/*
 * Feeds inline KeyValues text to the text readers and compares the fields they return, so no file
 * is opened. The cases go from library folders through the brace scanner to app manifests and the
 * login user. Each fixture holds a near miss, such as a numbered pair inside an apps block or a
 * key in another case, and the expected values show how the reader settles it. The cases share no
 * state beyond one constant text and can run in any order.
 */
#include "stores/steam/vdf/vdf.h"

#include <gtest/gtest.h>

namespace lumora::stores::steam::vdf {
namespace {

using ::testing::Test;

// The pairs inside "apps" look just like the numbered pair of the old layout, so a reader that
// took digits plus a value at any depth would report "123456" as a folder path.
constexpr char kCurrentLayout[] = R"("libraryfolders"
{
	"0"
	{
		"path"		"/Users/me/Library/Application Support/Steam"
		"label"		""
		"contentid"		"123"
		"totalsize"		"0"
		"apps"
		{
			"228980"		"123456"
			"440"		"999"
		}
	}
	"1"
	{
		"path"		"/Volumes/Games/SteamLibrary"
		"apps"
		{
			"570"		"1"
		}
	}
}
)";

TEST(LibraryFoldersTest, CurrentLayoutGivesExactlyTheFolderBlocks) {
  const std::vector<LibraryFolder> got = ParseLibraryFoldersWithIndices(kCurrentLayout);
  // The size is asserted, not just expected, because indexing a shorter vector below would be
  // undefined.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Index, 0u);
  EXPECT_EQ(got[0].Path, "/Users/me/Library/Application Support/Steam");
  EXPECT_EQ(got[1].Index, 1u);
  EXPECT_EQ(got[1].Path, "/Volumes/Games/SteamLibrary");
  EXPECT_EQ(ParseLibraryFolders(kCurrentLayout),
            (std::vector<std::string>{"/Users/me/Library/Application Support/Steam",
                                      "/Volumes/Games/SteamLibrary"}));
}

// A folder may also be a plain value after its number; keys that are not digits are passed over,
// though they sit at the same depth.
TEST(LibraryFoldersTest, OldLayoutGivesTheNumberedPair) {
  constexpr char kOld[] = R"("LibraryFolders"
{
	"TimeNextStatsReport"		"soon"
	"ContentStatsID"		"abc"
	"1"		"/Volumes/Old Library"
}
)";
  const std::vector<LibraryFolder> got = ParseLibraryFoldersWithIndices(kOld);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Index, 1u);
  EXPECT_EQ(got[0].Path, "/Volumes/Old Library");
}

// 4294967295 is the largest value Index can hold. Cut to 32 bits, 4294967296 would become 0 and
// 4294967297 would become 1, so both the block and the pair form are dropped instead.
TEST(LibraryFoldersTest, NumbersPastThirtyTwoBitsAreSkipped) {
  constexpr char kText[] = R"("libraryfolders"
{
	"4294967296" { "path" "/a" }
	"4294967295" { "path" "/b" }
	"4294967297" "/c"
}
)";
  const std::vector<LibraryFolder> got = ParseLibraryFoldersWithIndices(kText);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Index, 4294967295u);
  EXPECT_EQ(got[0].Path, "/b");
}

// Paths are compared without regard to case, and the first spelling is the one kept.
TEST(LibraryFoldersTest, SamePathInAnotherCaseIsOneFolder) {
  constexpr char kText[] =
      R"("libraryfolders" { "0" { "path" "/Lib/A" } "1" { "PATH" "/lib/a" } })";
  const std::vector<LibraryFolder> got = ParseLibraryFoldersWithIndices(kText);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Path, "/Lib/A");
}

// In the raw literal, \n is a backslash and the letter n; it stays those two characters and does
// not become a line break.
TEST(LibraryFoldersTest, EscapesAreUndoneAsSteamWritesThem) {
  constexpr char kText[] =
      R"("libraryfolders" { "0" { "path" "D:\\Games\\Steam" } "1" { "path" "/a \"q\" b" } )"
      R"("2" { "path" "/x\ny" } })";
  const std::vector<std::string> got = ParseLibraryFolders(kText);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], "D:\\Games\\Steam");
  EXPECT_EQ(got[1], "/a \"q\" b");
  EXPECT_EQ(got[2], "/x\\ny");
}

TEST(LibraryFoldersTest, BlockWithoutClosingBraceAddsNothing) {
  EXPECT_TRUE(ParseLibraryFolders(R"("libraryfolders" { "0" { "path" "/a" )").empty());
  EXPECT_TRUE(ParseLibraryFolders("").empty());
  EXPECT_TRUE(ParseLibraryFolders("{{{{\"").empty());
}

// The quoted brace in "a{" must not count, nor may the escaped quote end the second string early.
// A start that is not a brace gives npos, and surplus closing braces do not push the depth below
// 0, so "}}{" ends at 1.
TEST(BraceTest, ScannerSkipsBracesInStrings) {
  constexpr std::string_view kText = R"({ "a{" { "b\"}" } })";
  EXPECT_EQ(internal::MatchingBrace(kText, 0), kText.size() - 1);
  EXPECT_EQ(internal::MatchingBrace(kText, 1), std::string_view::npos);
  EXPECT_EQ(internal::BraceDepthAt(kText, kText.size()), 0);
  EXPECT_EQ(internal::BraceDepthAt("}}{", 3), 1);
}

// The four byte counts all differ, so two swapped fields would show.
TEST(AppManifestTest, ReadsTheNineKeysWhateverTheirCase) {
  constexpr char kText[] = R"("AppState"
{
	"appid"		"440"
	"Universe"		"1"
	"NAME"		"Team Fortress 2"
	"StateFlags"		"4"
	"InstallDir"		"Team Fortress 2"
	"sizeondisk"		"1234"
	"BytesToDownload"		"10"
	"BytesDownloaded"		"5"
	"BytesToStage"		"8"
	"BytesStaged"		"2"
}
)";
  const std::optional<AppManifest> m = ParseAppManifest(kText);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->AppID, "440");
  EXPECT_EQ(m->Name, "Team Fortress 2");
  EXPECT_EQ(m->InstallDirName, "Team Fortress 2");
  EXPECT_EQ(m->StateFlags, "4");
  EXPECT_EQ(m->SizeOnDisk, "1234");
  EXPECT_EQ(m->BytesToDownload, "10");
  EXPECT_EQ(m->BytesDownloaded, "5");
  EXPECT_EQ(m->BytesToStage, "8");
  EXPECT_EQ(m->BytesStaged, "2");
}

TEST(AppManifestTest, WithoutInstallDirThereIsNone) {
  EXPECT_FALSE(ParseAppManifest(R"("AppState" { "appid" "1" "name" "x" })").has_value());
  EXPECT_FALSE(ParseAppManifest("").has_value());
}

// The first match is the one in the comment line, so 7 wins over the real 8.
TEST(AppManifestTest, FirstMatchAtAnyDepthWinsAndCommentsStillMatch) {
  constexpr char kText[] = R"(// "appid" "7"
"AppState" { "appid" "8" "name" "n" "installdir" "d" })";
  const std::optional<AppManifest> m = ParseAppManifest(kText);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->AppID, "7");
}

// The mark outranks file order: the AutoLogin user comes first and still loses.
TEST(LoginUsersTest, MostRecentWinsOverAnEarlierAutoLogin) {
  constexpr char kText[] = R"("users"
{
	"76561198000000001"
	{
		"AccountName"		"first"
		"PersonaName"		"First"
		"AutoLogin"		"1"
	}
	"76561198000000002"
	{
		"AccountName"		"second"
		"PersonaName"		"Second"
		"MostRecent"		"1"
	}
}
)";
  const LoginUser u = ParseMostRecentLoginUser(kText);
  EXPECT_TRUE(u.Found);
  EXPECT_EQ(u.SteamID, "76561198000000002");
  EXPECT_EQ(u.AccountName, "second");
  EXPECT_EQ(u.PersonaName, "Second");
}

// A "MostRecent" key with the value "0" does not count as a mark.
TEST(LoginUsersTest, AutoLoginWhenNoneIsMostRecent) {
  constexpr char kText[] = R"("users" { "76561198000000001" { "AccountName" "a" "MostRecent" "0" }
"76561198000000002" { "AccountName" "b" "AutoLogin" "1" } })";
  const LoginUser u = ParseMostRecentLoginUser(kText);
  EXPECT_TRUE(u.Found);
  EXPECT_EQ(u.AccountName, "b");
}

TEST(LoginUsersTest, NeitherKeySetIsNotFound) {
  constexpr char kText[] =
      R"("users" { "76561198000000001" { "AccountName" "a" "MostRecent" "0" } })";
  const LoginUser u = ParseMostRecentLoginUser(kText);
  EXPECT_FALSE(u.Found);
  EXPECT_EQ(u.SteamID, "");
  EXPECT_EQ(u.AccountName, "");
}

}  // namespace
}  // namespace lumora::stores::steam::vdf
