/*
 * Runs both flushes on a real file and its folder, then checks that failures arrive as path errors
 * with the right error number. Success is a null error, hence the EXPECT_FALSE on the results.
 */
#include "platform/filesync/filesync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

namespace lumora::platform::filesync {
namespace {

namespace fs = std::filesystem;

class FileSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps concurrent runs apart; the removal below clears what an earlier run
    // with the same id may have left.
    dir_ = fs::temp_directory_path() / ("filesync-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FileSyncTest, SyncsAFileAndItsDirectory) {
  const std::string path = (dir_ / "f").string();
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "x", 1), 1);
  EXPECT_FALSE(FullSync(fd, path));
  ::close(fd);
  EXPECT_FALSE(SyncDir(dir_.string()));
}

TEST_F(FileSyncTest, FailuresArePathErrors) {
  // -1 is never an open descriptor, so the flush fails with EBADF and the path serves only the
  // message.
  Error err = FullSync(-1, "/nowhere");
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::ErrnoOf(err), EBADF);
  EXPECT_NE(err.message().find("/nowhere"), std::string::npos);

  err = SyncDir((dir_ / "missing").string());
  ASSERT_TRUE(err);
  EXPECT_EQ(errors::ErrnoOf(err), ENOENT);
  ASSERT_NE(errors::As<errors::PathError>(err), nullptr);
}

}  // namespace
}  // namespace lumora::platform::filesync
