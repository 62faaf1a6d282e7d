/*
 * Checks the drive list against a separate statvfs call on "/", and the failure path through a
 * path that does not exist.
 */
#include "platform/disks/disks.h"

#include <sys/statvfs.h>

#include <gtest/gtest.h>

namespace lumora::platform::disks {
namespace {

TEST(ListDrives, OneRootVolumeWithTheSizesOfRoot) {
  Result<std::vector<Drive>> drives = ListDrives();
  ASSERT_TRUE(drives.has_value()) << drives.error().message();
  ASSERT_EQ(drives->size(), 1u);
  const Drive& d = drives->front();
  EXPECT_EQ(d.letter, "/");
  EXPECT_EQ(d.name, "Macintosh HD");
  EXPECT_EQ(d.file_system, "APFS");
  EXPECT_EQ(d.disk_type, DiskType::kSsd);

  struct statvfs st {};
  ASSERT_EQ(::statvfs("/", &st), 0);
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  // The total is compared exactly, but free space can change between the two statvfs calls, so the
  // free counts are only checked for their order.
  EXPECT_EQ(d.total_bytes, block * st.f_blocks);
  EXPECT_GT(d.total_bytes, 0u);
  EXPECT_GE(d.total_bytes, d.free_bytes);
  EXPECT_GE(d.free_bytes, d.available_bytes);
}

TEST(ListDrives, UnreadableStatisticsFailWithTheSystemError) {
  Result<std::vector<Drive>> drives = internal::ListDrivesOf("/nonexistent/lumora-disks-test");
  ASSERT_FALSE(drives.has_value());
  // The error must keep both the errno and the path.
  EXPECT_EQ(errors::ErrnoOf(drives.error()), ENOENT);
  EXPECT_NE(drives.error().message().find("/nonexistent/lumora-disks-test"), std::string::npos);
}

}  // namespace
}  // namespace lumora::platform::disks
