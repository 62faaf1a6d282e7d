/*
 * Checks the binary app-information parser against files assembled in memory, either with
 * AppInfoBuilder or by hand where the header, table or sizes must be wrong. The tests follow the
 * parser's two levels of failure: a fault in the file's frame must return an error with an exact
 * message, while a fault inside one record must leave that app with its id and the later apps
 * intact. The closing tests feed in cut and damaged data and read a file from disk.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "core/errors/error.h"
#include "stores/steam/vdf/testing/appinfo_builder.h"
#include "stores/steam/vdf/vdf.h"

namespace lumora::stores::steam::vdf {
namespace {

using testing::AppInfoBuilder;

// Besides picking out the fields, this pins the clean-up rules: the name is trimmed, "ClientIcon"
// and "SChinese" match in lower case, and "name" under "extended" does not overwrite the one under
// "common".
TEST(AppInfoTest, ReadsTheCommonStringsOfEachApp) {
  AppInfoBuilder b;
  b.AddApp(440, b.Int("appid", 440) + b.Obj("common") + b.Str("name", " Team Fortress 2 ") +
                    b.Str("type", "Game") + b.Str("ClientIcon", "abc") +
                    b.Str("clienticns", "def") + b.Str("icon", "ghi") + b.Obj("name_localized") +
                    b.Str("SChinese", "军团要塞2") + b.Str("french", "") + b.End() +
                    b.Obj("header_image") + b.Str("english", "header.jpg") + b.Str("german", "") +
                    b.End() + b.Obj("library_assets_full") + b.Obj("library_hero") +
                    b.Obj("image") + b.Str("English", "hero.jpg") + b.End() + b.Obj("image2x") +
                    b.Str("english", "hero_2x.jpg") + b.End() + b.Obj("other") +
                    b.Str("english", "x") + b.End() + b.End() + b.End() + b.End() +
                    b.Obj("extended") + b.Str("name", "not this") + b.End() + b.End());
  Result<AppInfos> got = ParseAppInfo(b.Build());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 1u);
  const AppInfo& a = got->at("440");
  EXPECT_EQ(a.AppID, "440");
  EXPECT_EQ(a.Name, "Team Fortress 2");
  EXPECT_EQ(a.Type, "Game");
  EXPECT_EQ(a.ClientIcon, "abc");
  EXPECT_EQ(a.ClientICNS, "def");
  EXPECT_EQ(a.Icon, "ghi");
  // The empty French name stays in the map, but the empty German header image below is dropped.
  EXPECT_EQ(a.LocalizedNames,
            (std::map<std::string, std::string>{{"schinese", "军团要塞2"}, {"french", ""}}));
  EXPECT_EQ(a.HeaderImages, (std::map<std::string, std::string>{{"english", "header.jpg"}}));
  ASSERT_EQ(a.LibraryAssets.count("library_hero"), 1u);
  EXPECT_EQ(a.LibraryAssets.at("library_hero").Image.at("english"), "hero.jpg");
  EXPECT_EQ(a.LibraryAssets.at("library_hero").Image2x.at("english"), "hero_2x.jpg");
  // The unknown kind "other" within library_hero must neither add an asset nor disturb the two
  // images.
  EXPECT_EQ(a.LibraryAssets.size(), 1u);
}

// The magic differs from the accepted one by its last digit. The message prints it in hex without
// the leading zero.
TEST(AppInfoTest, OlderMagicIsRefused) {
  AppInfoBuilder b;
  b.AddApp(1, b.App(1, "x"));
  Result<AppInfos> got = ParseAppInfo(b.Build(0x07564428));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "unsupported appinfo.vdf magic 0x7564428");
}

TEST(AppInfoTest, HeaderFaultsFailTheFile) {
  EXPECT_EQ(ParseAppInfo("short").error().message(), "appinfo.vdf too short");
  // Offset 15 lies one byte inside the 16-byte header. The eight zero bytes bring the file to 24
  // bytes, so that the length check passes and the offset is what fails.
  std::string bad = AppInfoBuilder::U32(0x07564429) + AppInfoBuilder::U32(1) +
                    AppInfoBuilder::U64(15) + std::string(8, '\0');
  EXPECT_EQ(ParseAppInfo(bad).error().message(), "invalid appinfo.vdf string table offset 15");
  bad = AppInfoBuilder::U32(0x07564429) + AppInfoBuilder::U32(1) +
        AppInfoBuilder::U64(0xffffffffffffffffull) + std::string(8, '\0');
  EXPECT_EQ(ParseAppInfo(bad).error().message(), "invalid appinfo.vdf string table offset -1");
  // The table claims five entries, but two bytes follow its count, fewer than five terminators
  // need.
  bad = AppInfoBuilder::U32(0x07564429) + AppInfoBuilder::U32(1) + AppInfoBuilder::U64(16) +
        AppInfoBuilder::U32(5) + "ab";
  EXPECT_EQ(ParseAppInfo(bad).error().message(), "invalid appinfo.vdf string table count 5");
  // Two entries in three bytes pass the count check; "a" is read, then "b" has no terminator, so
  // entry 1 is named. The explicit length keeps the zero inside the literal.
  bad = AppInfoBuilder::U32(0x07564429) + AppInfoBuilder::U32(1) + AppInfoBuilder::U64(16) +
        AppInfoBuilder::U32(2) + std::string("a\0b", 3);
  EXPECT_EQ(ParseAppInfo(bad).error().message(), "unterminated appinfo.vdf string table entry 1");
}

TEST(AppInfoTest, RecordSizeFaultsFailTheFile) {
  AppInfoBuilder b;
  b.Key("appid");
  std::string file = b.Build();
  // A record whose size runs past the string table.
  std::string records = AppInfoBuilder::U32(7) + AppInfoBuilder::U32(100) + "xy";
  std::string table = AppInfoBuilder::U32(1) + std::string("appid\0", 6);
  // The record says 100 bytes, yet just the two of "xy" lie between its eight-byte head and the
  // table.
  std::string bad = AppInfoBuilder::U32(0x07564429) + AppInfoBuilder::U32(1) +
                    AppInfoBuilder::U64(16 + records.size()) + records + table;
  EXPECT_EQ(ParseAppInfo(bad).error().message(), "invalid appinfo record size 100 for appid 7");
  // Six bytes are enough to read the app id but not the size that should follow it, which gives
  // the other message.
  records = AppInfoBuilder::U32(7) + "xy";
  bad = AppInfoBuilder::U32(0x07564429) + AppInfoBuilder::U32(1) +
        AppInfoBuilder::U64(16 + records.size()) + records + table;
  EXPECT_EQ(ParseAppInfo(bad).error().message(), "truncated appinfo record size for appid 7");
}

// Type 9 is not one the parser can step over. The name "Broken" has been read by then and must
// still be thrown away, and the record's size leads on to app 30.
TEST(AppInfoTest, UnknownValueTypeKeepsOnlyTheAppIDAndLaterAppsAreRead) {
  AppInfoBuilder b;
  b.AddApp(10, b.App(10, "Before"));
  b.AddApp(20, b.Int("appid", 20) + b.Obj("common") + b.Str("name", "Broken") +
                   b.Entry(9, "weird", "1234") + b.End() + b.End());
  b.AddApp(30, b.App(30, "After"));
  Result<AppInfos> got = ParseAppInfo(b.Build());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at("10").Name, "Before");
  EXPECT_EQ(got->at("20").AppID, "20");
  EXPECT_EQ(got->at("20").Name, "");
  EXPECT_TRUE(got->at("20").LocalizedNames.empty());
  EXPECT_EQ(got->at("30").Name, "After");
}

// The entry is put together by hand, since the builder gives out valid indices alone. Index 999
// must not be looked up in the table or stop the walk.
TEST(AppInfoTest, KeyIndexPastTheTableIsAnEmptyKey) {
  AppInfoBuilder b;
  b.AddApp(5, b.Int("appid", 5) + b.Obj("common") + b.Str("name", "Five") + std::string(1, '\x01') +
                  AppInfoBuilder::U32(999) + std::string("v\0", 2) + b.End() + b.End());
  Result<AppInfos> got = ParseAppInfo(b.Build());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("5").Name, "Five");
}

// The name comes last on purpose: a wrong length for one of the skipped types would put the walk
// out of step and lose it.
TEST(AppInfoTest, SkippedValuesAreSteppedOver) {
  AppInfoBuilder b;
  b.AddApp(6, b.Int("appid", 6) + b.Obj("common") + b.Entry(3, "f", "abcd") +
                  b.Entry(7, "u64", "12345678") + b.Entry(10, "i64", "12345678") +
                  b.Entry(5, "wide", std::string("a\0b\0\0\0", 6)) + b.Entry(4, "p", "1234") +
                  b.Entry(6, "c", "1234") + b.Str("name", "Six") + b.End() + b.End());
  Result<AppInfos> got = ParseAppInfo(b.Build());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("6").Name, "Six");
}

// Record 7 holds an appid entry with the value 8, so the search finds no start and its name stays
// empty.
TEST(AppInfoTest, AppWithoutItsAppIDEntryIsOnlyItsID) {
  AppInfoBuilder b;
  b.AddApp(7, b.Int("appid", 8) + b.Obj("common") + b.Str("name", "Seven") + b.End() + b.End());
  // Bodies shorter than one entry: searched nowhere, never read past.
  b.AddRaw(11, "");
  b.AddRaw(12, std::string("\x02\x00\x00\x00", 4));
  // Eight bytes of the integer type are one short of the nine an entry takes.
  b.AddRaw(13, std::string(8, '\x02'));
  // With 200 header bytes the entry starts at 200, past the last searched position of 128.
  b.AddApp(9, b.App(9, "Nine"), 200);  // starts too far in
  Result<AppInfos> got = ParseAppInfo(b.Build());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->at("7").Name, "");
  EXPECT_EQ(got->at("11").AppID, "11");
  EXPECT_EQ(got->at("12").AppID, "12");
  EXPECT_EQ(got->at("13").AppID, "13");
  EXPECT_EQ(got->at("9").Name, "");
}

// "common" is already at depth 1. With kMaxAppInfoDepth objects inside it the innermost is one too
// deep; with one fewer it sits exactly on the bound and must be read.
TEST(AppInfoTest, NestingPastTheBoundEndsOnlyThatRecord) {
  AppInfoBuilder b;
  std::string deep = b.Int("appid", 1) + b.Obj("common") + b.Str("name", "Deep");
  for (int i = 0; i < kMaxAppInfoDepth; ++i) deep += b.Obj("n");
  for (int i = 0; i < kMaxAppInfoDepth; ++i) deep += b.End();
  deep += b.End() + b.End();
  b.AddApp(1, deep);
  std::string ok = b.Int("appid", 2) + b.Obj("common") + b.Str("name", "Shallow");
  for (int i = 0; i < kMaxAppInfoDepth - 1; ++i) ok += b.Obj("n");
  for (int i = 0; i < kMaxAppInfoDepth - 1; ++i) ok += b.End();
  ok += b.End() + b.End();
  b.AddApp(2, ok);
  b.AddApp(3, b.App(3, "Later"));
  Result<AppInfos> got = ParseAppInfo(b.Build());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("1").Name, "");
  EXPECT_EQ(got->at("2").Name, "Shallow");
  EXPECT_EQ(got->at("3").Name, "Later");
}

TEST(AppInfoTest, LaterRecordOfTheSameAppReplacesTheEarlier) {
  AppInfoBuilder b;
  b.AddApp(4, b.App(4, "Old"));
  b.AddApp(4, b.App(4, "New"));
  EXPECT_EQ(ParseAppInfo(b.Build())->at("4").Name, "New");
}

// Every truncation of a valid file, and every single flipped byte of it,
// parses or fails cleanly (run under AddressSanitizer in the test build).
TEST(AppInfoTest, TruncatedAndDamagedFilesNeverReadPastTheData) {
  AppInfoBuilder b;
  b.AddApp(10, b.App(10, "Ten"));
  b.AddApp(20, b.App(20, "Twenty", "Demo"));
  const std::string file = b.Build();
  // Runs from the empty input up to and including the whole file.
  for (std::size_t n = 0; n <= file.size(); ++n) {
    // A copy of exactly n bytes, so that a read past it is a heap overflow.
    std::unique_ptr<char[]> copy(new char[n == 0 ? 1 : n]);
    std::memcpy(copy.get(), file.data(), n);
    (void)ParseAppInfo(std::string_view(copy.get(), n));
  }
  for (std::size_t i = 0; i < file.size(); ++i) {
    std::string damaged = file;
    // Inverts all eight bits, so each byte is certain to change.
    damaged[i] = static_cast<char>(damaged[i] ^ 0xff);
    std::unique_ptr<char[]> copy(new char[damaged.size()]);
    std::memcpy(copy.get(), damaged.data(), damaged.size());
    (void)ParseAppInfo(std::string_view(copy.get(), damaged.size()));
  }
  // Record bodies cut short while the file stays well formed.
  const std::string kv = b.App(30, "Thirty");
  for (std::size_t n = 0; n <= kv.size(); ++n) {
    // `kv` carries key indices given out by `b`. They name the same keys here because App
    // registers the same keys in the same order on a fresh builder; adding other keys first to
    // either one would break the match.
    AppInfoBuilder c;
    c.AddApp(30, kv.substr(0, n));
    c.AddApp(31, c.App(31, "After"));
    Result<AppInfos> got = ParseAppInfo(c.Build());
    ASSERT_TRUE(got.has_value()) << n;
    EXPECT_EQ(got->at("31").Name, "After") << n;
    // The last byte of `kv` is the end marker of the outermost object, so even a cut of one byte
    // leaves the walk unfinished and the name dropped.
    EXPECT_EQ(got->at("30").Name, n == kv.size() ? "Thirty" : "") << n;
  }
}

TEST(AppInfoTest, ReadAppInfoReadsAFileAndReturnsReadFailures) {
  const std::string dir = ::testing::TempDir();
  const std::string path = dir + "/appinfo_test.vdf";
  AppInfoBuilder b;
  b.AddApp(42, b.App(42, "Answer"));
  {
    // The inner scope closes the stream, so that the data is in the file before it is read back.
    std::ofstream out(path, std::ios::binary);
    out << b.Build();
  }
  Result<AppInfos> got = ReadAppInfo(path);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->at("42").Name, "Answer");
  std::filesystem::remove(path);
  Result<AppInfos> missing = ReadAppInfo(path);
  ASSERT_FALSE(missing.has_value());
  // The error must still carry the system's error number, not just a message.
  EXPECT_EQ(errors::ErrnoOf(missing.error()), ENOENT);
}

}  // namespace
}  // namespace lumora::stores::steam::vdf
