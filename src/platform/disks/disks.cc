/*
 * Builds a one-element drive list from the statvfs counts of a path; ListDrives passes "/", and
 * the texts and disk type are constants.
 */
#include "platform/disks/disks.h"

#include <sys/statvfs.h>

#include <cerrno>

namespace lumora::platform::disks {

namespace internal {

Result<std::vector<Drive>> ListDrivesOf(const std::string& path) {
  struct statvfs st {};
  int rc;
  // A signal can interrupt the call, so EINTR is retried and not reported as a failure.
  do {
    rc = ::statvfs(path.c_str(), &st);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return Fail(errors::PathErrorFromErrno("statfs", path, errno));

  // f_frsize is the unit of the block counts; some file systems leave it 0.
  const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
  Drive d;
  d.letter = "/";
  d.name = "Macintosh HD";
  d.file_system = "APFS";
  // The counts are in blocks: 1000 blocks of 4096 bytes give 4096000 bytes.
  d.total_bytes = block * static_cast<std::uint64_t>(st.f_blocks);
  d.free_bytes = block * static_cast<std::uint64_t>(st.f_bfree);
  d.available_bytes = block * static_cast<std::uint64_t>(st.f_bavail);
  d.disk_type = DiskType::kSsd;
  return std::vector<Drive>{std::move(d)};
}

}  // namespace internal

Result<std::vector<Drive>> ListDrives() { return internal::ListDrivesOf("/"); }

}  // namespace lumora::platform::disks
