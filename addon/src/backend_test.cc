/*
 * Checks how the library search builds its paths, which candidate's failure it reports and how
 * paths are quoted in the error text. The tests call the internal functions directly with invented
 * executable paths, so the location of the real executable plays no part. They exercise only
 * failing loads, which leave the process-wide handle unset.
 */
#include "addon/src/backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace lumora::addon::backend::internal {
namespace {

namespace fs = std::filesystem;

TEST(BackendTest, CandidatesAreJoinedWithoutNormalising) {
  EXPECT_EQ(CandidatePaths("/opt/app/bin"),
            (std::vector<std::string>{"/opt/app/bin/lumora.dylib", "/opt/app/bin/../lumora.dylib",
                                      "/opt/app/bin/../../out/lumora.dylib"}));
}

// No candidate passes stat, so last_error is never assigned and the message ends right after "Last
// error: ".
TEST(BackendTest, NothingFoundNamesEveryCandidateAndAnEmptyLastError) {
  Result<void*> got = LoadBeside("/nonexistent-lumora-test/app/bin/host");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "lumora.dylib not found. Searched: [\"/nonexistent-lumora-test/app/bin/lumora.dylib\", "
            "\"/nonexistent-lumora-test/app/bin/../lumora.dylib\", "
            "\"/nonexistent-lumora-test/app/bin/../../out/lumora.dylib\"]. Last error: ");
}

// Neither path has a filename, so the failure comes before a candidate is built.
TEST(BackendTest, NoContainingDirectoryFails) {
  for (const char* exe : {"", "/"}) {
    Result<void*> got = LoadBeside(exe);
    ASSERT_FALSE(got) << exe;
    EXPECT_EQ(got.error().message(), "Failed to get current module directory") << exe;
  }
}

TEST(BackendTest, ExistingButUnloadableCandidatesBecomeTheLastError) {
  const fs::path root = fs::path(::testing::TempDir()) / "lumora-addon-backend-test";
  // Clears what an interrupted run may have left; a leftover under out/ would change which
  // candidate is the last to fail.
  fs::remove_all(root);
  fs::create_directories(root / "app" / "bin");
  // The first candidate is a text file, the second a directory: the later one
  // is the last error.
  std::ofstream(root / "app" / "bin" / "lumora.dylib") << "not a library\n";
  fs::create_directories(root / "app" / "lumora.dylib");
  // The host file is never created: only the parent part of its path is used.
  Result<void*> got = LoadBeside((root / "app" / "bin" / "host").string());
  ASSERT_FALSE(got);
  const std::string second = (root / "app" / "bin" / ".." / "lumora.dylib").string();
  const std::string& text = got.error().message();
  EXPECT_NE(text.find(". Last error: Failed to load " + second + ": "), std::string::npos) << text;
  // The first path also appears in the searched list, so the "Failed to load " prefix is needed to
  // tell the two uses apart.
  EXPECT_EQ(text.find("Failed to load " + (root / "app" / "bin" / "lumora.dylib").string()),
            std::string::npos)
      << text;
  fs::remove_all(root);
}

TEST(BackendTest, PathListEscapesWhatIsNotPrintable) {
  // The last row ends in a three-byte sequence cut after two bytes; each stray byte is expected as
  // its own escape.
  const struct {
    std::string path;
    std::string shown;
  } cases[] = {
      {"/a b/c", R"("/a b/c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"t\tr\rn\n", R"("t\tr\rn\n")"},
      {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
      {"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80", "\"\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80\""},
      // C1 control, no-break space, zero-width space, byte-order mark, private use.
      {"\xC2\x85\xC2\xA0\xE2\x80\x8B\xEF\xBB\xBF\xEE\x80\x80",
       R"("\u{85}\u{a0}\u{200b}\u{feff}\u{e000}")"},
      {"bad\xFF\xE2\x82", R"("bad\xff\xe2\x82")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatPathList({c.path}), "[" + c.shown + "]") << c.path;
  }
  EXPECT_EQ(FormatPathList({"a", "b", "c"}), R"(["a", "b", "c"])");
}

}  // namespace
}  // namespace lumora::addon::backend::internal
