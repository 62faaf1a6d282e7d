/*
 * Exercises safefs against real files in directories named after the process id under the system's
 * temporary path. The first two tests are tables over pure string checks; the others make files
 * and links and judge the outcome mostly through std::filesystem rather than through safefs
 * itself. An Error converts to true when it holds a failure, so ASSERT_FALSE around an operation
 * demands success.
 */
#include "composer/safefs/safefs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace lumora::composer::safefs {
namespace {

namespace fs = std::filesystem;

TEST(SafeFsTest, NameChecks) {
  struct Case {
    std::string name;
    bool safe;
  };
  // "." is refused although "./a" passes, since alone it would name the root itself. The NUL case
  // needs the explicit length 3: built from the bare literal, the string would stop at "a" and be
  // a safe name.
  for (const Case& c : std::vector<Case>{{"a/b.txt", true},
                                         {"a//b", true},
                                         {"./a", true},
                                         {"", false},
                                         {".", false},
                                         {"..", false},
                                         {"a/../b", false},
                                         {"/abs", false},
                                         {"a\\b", false},
                                         {std::string("a\0b", 3), false}}) {
    EXPECT_EQ(IsSafeName(c.name), c.safe) << c.name;
    EXPECT_EQ(!CheckName(c.name), c.safe) << c.name;
  }
}

TEST(SafeFsTest, LinkTargets) {
  struct Case {
    const char* name;
    const char* target;
    bool inside;
  };
  // Depth is counted from the link's directory. "bin/l" starts at depth 1, so "../lib/x.so"
  // touches 0 and stays inside, while "../../x" would reach -1. "a/b/l" starts at 2, so two steps
  // up still end in the root.
  for (const Case& c : std::vector<Case>{{"bin/l", "run", true},
                                         {"bin/l", "../lib/x.so", true},
                                         {"bin/l", "../../x", false},
                                         {"l", "..", false},
                                         {"l", "/usr/lib", false},
                                         {"a/b/l", "./../../c", true},
                                         {"l", "a\\b", false}}) {
    EXPECT_EQ(LinkTargetStaysInside(c.name, c.target), c.inside) << c.name << " " << c.target;
  }
}

TEST(SafeFsTest, RemoveAllRemovesLinksNotTargets) {
  const fs::path base = fs::temp_directory_path() / ("safefs-" + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "root/tree/sub");
  fs::create_directories(base / "outside");
  std::ofstream(base / "outside/victim") << "keep";
  std::ofstream(base / "root/tree/sub/f") << "x";
  // The link lies inside the tree, so RemoveAll meets it on its way down. Following it would
  // delete outside/victim, which is checked below.
  fs::create_directory_symlink(base / "outside", base / "root/tree/sub/link");
  const std::string root = (base / "root").string();
  ASSERT_FALSE(RemoveAll(root, "tree"));
  EXPECT_FALSE(fs::exists(base / "root/tree"));
  EXPECT_TRUE(fs::exists(base / "outside/victim"));
  // A missing parent counts as a missing path too, not only a missing last component.
  EXPECT_FALSE(RemoveAll(root, "missing/deeper"));

  fs::create_directory_symlink(base / "outside", base / "root/via");
  // create_parents makes missing directories only; a link standing where a directory is needed
  // still stops the call.
  auto fd = OpenFile(root, "via/new", O_WRONLY | O_CREAT, 0644, true);
  ASSERT_FALSE(fd);
  EXPECT_EQ(errors::ErrnoOf(fd.error()), ENOTDIR);
  // True means that an Error came back: the link is not accepted as an existing directory.
  EXPECT_TRUE(MkdirAll(root, "via/x"));
  EXPECT_FALSE(fs::exists(base / "outside/x"));
  EXPECT_EQ(ModeString(S_IFLNK | 0777), "Lrwxrwxrwx");
  EXPECT_EQ(ModeString(S_IFDIR | 0755), "drwxr-xr-x");
  fs::remove_all(base);
}

class SafeFsIoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prefix differs from that of the RemoveAll test, so both can run in one process without
    // sharing a directory.
    base_ = fs::temp_directory_path() / ("safefs-io-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_);
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string Read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Sorted, because directory_iterator gives no fixed order. A temporary file left behind would
  // show up here and break the comparisons.
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(base_)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
  fs::path base_;
};

// More pieces than one pwritev takes, empty ones among them, at an offset;
// read back exactly, and a read past the end is an error, not a short result.
TEST_F(SafeFsIoTest, PositionedWritesAndReads) {
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 2500; ++i) {
    // Pieces 0, 7, 14 and so on are empty. That leaves 2142 with bytes, still more than the 1024
    // that Linux takes in one call.
    parts.push_back(i % 7 == 0 ? "" : std::to_string(i) + ",");
    want += parts.back();
  }
  // The views point into `parts`, which must not grow from here on: a reallocation would leave
  // them dangling.
  std::vector<std::string_view> views(parts.begin(), parts.end());
  const std::string path = (base_ / "f").string();
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT, 0644));
  ASSERT_TRUE(fd);
  // Starting at offset 3 in a new file leaves a gap, which reads back as three zero bytes.
  ASSERT_FALSE(PwriteAll(fd.get(), views, 3));
  EXPECT_EQ(Read(base_ / "f"), std::string(3, '\0') + want);
  std::string back(want.size(), 'x');
  ASSERT_FALSE(PreadAll(fd.get(), back.data(), back.size(), 3));
  EXPECT_EQ(back, want);
  // One byte further on, only size - 1 bytes remain, so the read meets the end of the file one
  // byte short.
  Error eof = PreadAll(fd.get(), back.data(), back.size(), 4);
  ASSERT_TRUE(eof);
  EXPECT_EQ(eof.message(), "unexpected EOF");
  EXPECT_FALSE(PwriteAll(fd.get(), {}, 0));

  // A device that takes nothing answers with its error instead of spinning.
  UniqueFd full(::open("/dev/full", O_WRONLY));
  // The check is skipped on systems where /dev/full cannot be opened.
  if (full) {
    Error err = PwriteAll(full.get(), {"abc"}, 0);
    ASSERT_TRUE(err);
    EXPECT_EQ(errors::ErrnoOf(err), ENOSPC);
  }
}

TEST_F(SafeFsIoTest, WriteAtomicReplacesOrLeavesTheOldFile) {
  const std::string path = (base_ / "state").string();
  ASSERT_FALSE(WriteAtomic(path, "one", ".state-"));
  // The second save goes over an existing file; the first had nothing to replace.
  ASSERT_FALSE(WriteAtomic(path, "two", ".state-"));
  EXPECT_EQ(Read(path), "two");
  EXPECT_EQ(Names(), std::vector<std::string>{"state"});
  // The umask may clear other bits, so only the owner's write bit is compared.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::owner_write, fs::perms::owner_write);

  // A missing directory fails at the temporary file.
  Error err = WriteAtomic((base_ / "missing/state").string(), "x", ".state-");
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::ErrnoOf(err), ENOENT);

  // The rename fails over a directory that holds something: no temporary
  // file is left and the directory is untouched.
  fs::create_directories(base_ / "busy/inner");
  err = WriteAtomic((base_ / "busy").string(), "x", ".state-");
  ASSERT_TRUE(err);
  EXPECT_TRUE(fs::is_directory(base_ / "busy/inner"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"busy", "state"}));
}

TEST_F(SafeFsIoTest, RemoveTempFilesTakesOnlyItsOwn) {
  // Only the first name matches. ".state-.tmp" has nothing between prefix and suffix, and
  // ".state-9.tmpx" merely contains the suffix.
  for (const char* n :
       {".state-123.tmp", ".state-.tmp", ".state-9.tmpx", ".other-1.tmp", "state"}) {
    std::ofstream(base_ / n) << "x";
  }
  RemoveTempFiles(base_.string(), ".state-");
  EXPECT_EQ(Names(),
            (std::vector<std::string>{".other-1.tmp", ".state-.tmp", ".state-9.tmpx", "state"}));
  RemoveTempFiles((base_ / "missing").string(), ".state-");  // no directory: nothing to do
}

}  // namespace
}  // namespace lumora::composer::safefs
