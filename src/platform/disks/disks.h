// The machine's drives, with their sizes, for the user interface's drive list,
// the install engine's disk-type choice and the error reports.
//
// This platform always reports exactly one drive, the root volume, whatever
// else is mounted: letter "/", name "Macintosh HD", file system "APFS" (fixed
// texts, not read from the volume), disk type SSD, and the sizes of the file
// system that holds "/" from its statistics (block size times the total, free
// and unprivileged-available block counts). The only failure is the system's
// error when those statistics cannot be read.
//
// Stateless; safe to call from any thread. Never logs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/errors/error.h"

namespace lumora::platform::disks {

enum class DiskType : std::int32_t { kUnknown = 0, kHdd = 1, kSsd = 2 };

struct Drive {
  std::string letter;       // "/"
  std::string name;         // "Macintosh HD"
  std::string file_system;  // "APFS"
  std::uint64_t total_bytes = 0;
  std::uint64_t free_bytes = 0;
  std::uint64_t available_bytes = 0;  // free to unprivileged users; at most free_bytes
  DiskType disk_type = DiskType::kUnknown;

  friend bool operator==(const Drive&, const Drive&) = default;
};

// The drive list: the root volume only.
Result<std::vector<Drive>> ListDrives();

namespace internal {
// ListDrives with the statistics of `path` in place of "/" (tests point it at
// a missing path to see the failure).
Result<std::vector<Drive>> ListDrivesOf(const std::string& path);
}  // namespace internal

}  // namespace lumora::platform::disks
