/*
 * Checks the caching of library lists by rewriting the file between reads and moving a manual
 * clock. Each test gets its own root from mkdtemp and starts with an empty cache. Because the file
 * changes while the entry is still valid, the path that comes back tells whether the cache or the
 * file answered.
 */
#include "stores/steam/libraryfolders/libraryfolders.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <filesystem>
#include <fstream>

namespace lumora::stores::steam::libraryfolders {
namespace {

namespace fs = std::filesystem;

class LibraryFoldersReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is the process's; its times were those of an earlier test's clock.
    internal::ClearCacheForTesting();
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/lumora-steam-root-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "steamapps");
  }
  void TearDown() override { fs::remove_all(root_); }

  void Write(const std::string& library) {
    std::ofstream out(root_ / "steamapps" / "libraryfolders.vdf");
    out << "\"libraryfolders\"\n{\n\t\"0\"\n\t{\n\t\t\"path\"\t\t\"" << library
        << "\"\n\t\t\"apps\"\n\t\t{\n\t\t\t\"440\"\t\t\"1\"\n\t\t}\n\t}\n}\n";
  }

  fs::path root_;
  core::clock::ManualClock clock_;
};

// At 9999 ms the old list still answers; one more millisecond makes exactly 10 s, and the entry
// counts as expired.
TEST_F(LibraryFoldersReadTest, TwoReadsWithinTenSecondsReadTheFileOnce) {
  Write("/first");
  EXPECT_EQ(Read(root_.string(), clock_), std::vector<std::string>{"/first"});
  Write("/second");
  clock_.Advance(std::chrono::milliseconds(9999));
  EXPECT_EQ(Read(root_.string(), clock_), std::vector<std::string>{"/first"});
  clock_.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(Read(root_.string(), clock_), std::vector<std::string>{"/second"});
}

TEST_F(LibraryFoldersReadTest, SpellingsOfOneRootShareAnEntry) {
  Write("/first");
  EXPECT_EQ(Read(root_.string(), clock_), std::vector<std::string>{"/first"});
  Write("/second");
  std::string upper = root_.string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The file already says "/second", so getting "/first" proves that the blanks, the slash and the
  // upper case led to the same entry.
  EXPECT_EQ(Read("  " + root_.string() + "/ ", clock_), std::vector<std::string>{"/first"});
  EXPECT_EQ(Read(upper, clock_), std::vector<std::string>{"/first"});
}

TEST_F(LibraryFoldersReadTest, MissingFileIsAnEmptyListCachedTheSameWay) {
  EXPECT_TRUE(Read(root_.string(), clock_).empty());
  Write("/later");
  EXPECT_TRUE(Read(root_.string(), clock_).empty());
  clock_.Advance(kCacheTTL);
  EXPECT_EQ(Read(root_.string(), clock_), std::vector<std::string>{"/later"});
  // A blank root is no root and gives an empty list without looking for a file.
  EXPECT_TRUE(Read("   ", clock_).empty());
}

// A libraryfolders.vdf that is a link is read where it leads.
TEST_F(LibraryFoldersReadTest, AFileBehindALinkIsRead) {
  Write("/linked");
  fs::rename(root_ / "steamapps" / "libraryfolders.vdf", root_ / "elsewhere.vdf");
  fs::create_symlink(root_ / "elsewhere.vdf", root_ / "steamapps" / "libraryfolders.vdf");
  EXPECT_EQ(Read(root_.string(), clock_), std::vector<std::string>{"/linked"});
}

}  // namespace
}  // namespace lumora::stores::steam::libraryfolders
