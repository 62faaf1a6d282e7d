/*
 * Drives Scan through real files, links and pipes on disk. Each test fills the fixture's tree,
 * scans it from the installation directory and checks either the manifest or the error that ended
 * the scan, told apart by kind or by message. Two tests also pass a read hook, which lets them
 * change the file or cancel in the middle of hashing without a second thread.
 */
#include "pcsave/pcsave/scan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/digest/digest.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/paths.h"
#include "pcsave/pcsave/test_tree.h"
#include "testing/log_capture/log_capture.h"

namespace lumora::pcsave {
namespace {

Cfg SaveCfg(std::string pattern = "*", bool recursive = true, std::string sub = "saves") {
  Cfg cfg;
  cfg.SubDir = std::move(sub);
  cfg.Pattern = std::move(pattern);
  cfg.Recursive = recursive;
  return cfg;
}

class ScanTest : public ::testing::Test {
 protected:
  // Must stay above install_: members are initialized in declaration order, and install_ calls
  // Mkdir on this tree.
  test::TempTree tree_;
  std::string install_ = tree_.Mkdir("game");
};

TEST_F(ScanTest, ListsMatchingFilesInWalkOrder) {
  tree_.Write("game/saves/b.sav", "bee");
  tree_.Write("game/saves/a.sav", "a");
  tree_.Write("game/saves/notes.txt", "ignored");
  // 200000 bytes make three full blocks of 65536 (196608) and a last one of 3392, so the digest
  // spans full and partial blocks. The upper-case extension must still match "*.sav".
  tree_.Write("game/saves/sub/c.SAV", std::string(200000, 'c'));
  tree_.Write("game/saves/sub/deeper/d.sav", "");

  auto m = Scan(Context::Background(), install_, SaveCfg("*.sav"));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 4u);
  // b.sav was written first, so this order comes from the sorted walk and not from creation.
  EXPECT_EQ((*m)[0].Path, "a.sav");
  EXPECT_EQ((*m)[1].Path, "b.sav");
  EXPECT_EQ((*m)[2].Path, "sub/c.SAV");
  EXPECT_EQ((*m)[3].Path, "sub/deeper/d.sav");
  EXPECT_EQ((*m)[1].Hash, core::digest::Sha256Hex("bee"));
  EXPECT_EQ((*m)[1].Size, 3u);
  EXPECT_EQ((*m)[2].Hash, core::digest::Sha256Hex(std::string(200000, 'c')));
  EXPECT_EQ((*m)[2].Size, 200000u);
  EXPECT_EQ((*m)[3].Hash, core::digest::Sha256Hex(""));
  EXPECT_GT((*m)[0].ModifiedAt, 0);
  EXPECT_EQ((*m)[0].UploadedAt, 0);
}

TEST_F(ScanTest, NotRecursiveSkipsSubDirectoriesWhole) {
  tree_.Write("game/saves/a.sav", "a");
  // The colon makes this directory's name invalid in a save path. The flat scan must leave the
  // directory alone to succeed, while the recursive scan of the same tree fails on it.
  tree_.Write("game/saves/sub:bad/b.sav", "b");
  auto m = Scan(Context::Background(), install_, SaveCfg("*", false));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Path, "a.sav");

  auto r = Scan(Context::Background(), install_, SaveCfg("*", true));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errors::Is(r.error(), ErrInvalidPath));
}

TEST_F(ScanTest, MissingSaveDirectoryIsEmpty) {
  auto m = Scan(Context::Background(), install_, SaveCfg());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_TRUE(m->empty());
}

TEST_F(ScanTest, AnyLinkInTheTreeFails) {
  tree_.Write("game/saves/a.sav", "a");
  tree_.Write("elsewhere/x", "x");
  // A link that matches no pattern, deep in the tree.
  tree_.Mkdir("game/saves/sub");
  std::filesystem::create_symlink(tree_.path("elsewhere/x"), tree_.path("game/saves/sub/zz.lnk"));
  auto m = Scan(Context::Background(), install_, SaveCfg("*.sav"));
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrInvalidPath));
  EXPECT_EQ(m.error().message(), "invalid save path: save tree contains a link");

  // Also in a directory that is not entered when the scan is not recursive.
  auto flat = Scan(Context::Background(), install_, SaveCfg("*.sav", false));
  ASSERT_TRUE(flat) << flat.error().message();

  // A sub-directory that is itself a link.
  std::filesystem::remove(tree_.path("game/saves/sub/zz.lnk"));
  std::filesystem::create_directory_symlink(tree_.path("elsewhere"), tree_.path("game/saves/dir"));
  // Not recursive, yet it fails: the link is an entry of the save directory itself, so it is met
  // without entering a sub-directory.
  auto dir = Scan(Context::Background(), install_, SaveCfg("*.sav", false));
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().message(), "invalid save path: save tree contains a link");
}

TEST_F(ScanTest, SaveDirectoryBehindALinkFails) {
  tree_.Mkdir("real");
  // The link's target exists and is empty, so an empty manifest here would mean that the link had
  // been followed.
  std::filesystem::create_directory_symlink(tree_.path("real"), tree_.path("game/saves"));
  auto m = Scan(Context::Background(), install_, SaveCfg());
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrInvalidPath));
}

TEST_F(ScanTest, LinkInTheInstallationPathIsResolved) {
  tree_.Write("game/saves/a.sav", "a");
  std::filesystem::create_directory_symlink(tree_.path("game"), tree_.path("alias"));
  auto m = Scan(Context::Background(), tree_.path("alias"), SaveCfg());
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->size(), 1u);
}

TEST_F(ScanTest, NamedPipeThatMatchesIsNotRegular) {
  tree_.Write("game/saves/a.sav", "a");
  // Opening a pipe for reading normally blocks until a writer appears. This one has no writer, so
  // a scan that opened it that way would hang instead of failing.
  ASSERT_EQ(::mkfifo(tree_.path("game/saves/pipe.sav").c_str(), 0600), 0);
  auto m = Scan(Context::Background(), install_, SaveCfg("*.sav"));
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "save file is not regular");
  // One that does not match is never opened.
  auto other = Scan(Context::Background(), install_, SaveCfg("a.*"));
  ASSERT_TRUE(other) << other.error().message();
}

TEST_F(ScanTest, LeftoverTemporaryFileIsSkippedWithAWarning) {
  log_capture::ScopedCapture log("pcsave");
  tree_.Write("game/saves/.pcsave-42.tmp", "half");
  tree_.Write("game/saves/a.sav", "a");
  // "*" matches the temporary name too, so its absence from the manifest comes from the check for
  // leftovers and not from the pattern.
  auto m = Scan(Context::Background(), install_, SaveCfg("*"));
  ASSERT_TRUE(m) << m.error().message();
  ASSERT_EQ(m->size(), 1u);
  EXPECT_EQ((*m)[0].Path, "a.sav");
  EXPECT_EQ(log->Count("WARN scan skipped leftover temporary file"), 1u);
}

TEST_F(ScanTest, FileRewrittenWhileHashedFails) {
  // 300000 bytes take five blocks (4 * 65536 = 262144, then 37856), so the hook's first call comes
  // with four blocks still to read.
  const std::string file = tree_.Write("game/saves/a.sav", std::string(300000, 'a'));
  int reads = 0;
  auto m = Scan(Context::Background(), install_, SaveCfg(), [&](const std::string& path) {
    if (++reads == 1) std::ofstream(path, std::ios::binary | std::ios::app) << "more";
  });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "save file changed during scan");

  // Replaced by another file of the same size.
  reads = 0;
  m = Scan(Context::Background(), install_, SaveCfg(), [&](const std::string& path) {
    if (++reads == 1) {
      std::filesystem::remove(path);
      // The first half left the file at 300000 + 4 = 300004 bytes, and the replacement has that
      // same size. Comparing sizes alone would miss the swap; identity and modification time are
      // left to show it.
      std::ofstream(path, std::ios::binary) << std::string(300004, 'b');
    }
  });
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "save file changed during scan");
}

TEST_F(ScanTest, EndedContextStops) {
  tree_.Write("game/saves/a.sav", "a");
  auto [ctx, cancel] = context::WithCancel(Context::Background());
  cancel();
  auto m = Scan(ctx, install_, SaveCfg());
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), context::ErrCanceled));

  auto scoped = context::WithCancel(Context::Background());
  auto cancel2 = scoped.second;
  tree_.Write("game/saves/b.sav", std::string(200000, 'b'));
  // a.sav is still in the tree and sorts before b.sav, so the hook first fires after a.sav's
  // single block, and the next context check ends the scan.
  m = Scan(scoped.first, install_, SaveCfg(), [&](const std::string&) { cancel2(); });
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), context::ErrCanceled));
}

TEST_F(ScanTest, FilesOf4GiBAndMoreAreRefused) {
  const std::string big = tree_.Write("game/saves/big.sav", "");
  // Sparse: the size is checked before anything is read.
  std::filesystem::resize_file(big, 4294967296ull);
  // 4294967296 is 2^32, one more than the largest uint32, which makes it the smallest size
  // refused.
  auto m = Scan(Context::Background(), install_, SaveCfg());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "save file exceeds uint32 size");
}

TEST_F(ScanTest, CaseDuplicatesFailTheManifest) {
  tree_.Write("game/saves/a.sav", "a");
  // Equal to a.sav but for case, which counts as a duplicate. The test needs a file system that
  // keeps the two names as two files.
  tree_.Write("game/saves/A.SAV", "b");
  auto m = Scan(Context::Background(), install_, SaveCfg());
  ASSERT_FALSE(m);
  EXPECT_TRUE(errors::Is(m.error(), ErrInvalidPath));
  EXPECT_NE(m.error().message().find("duplicate save path"), std::string::npos);
}

}  // namespace
}  // namespace lumora::pcsave
