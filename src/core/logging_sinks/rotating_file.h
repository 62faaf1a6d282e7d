// A log file that rotates by size: the file writer's storage.
//
// Appends to the file at `path`, which is opened (created with mode 0600, its
// missing folders with mode 0755) on the first write, and again on the next
// write after any failure to open. An existing file is appended to and its
// mode tightened to 0600. Before a write that would take the file past
// `max_size` bytes, the file is renamed to "<stem>-<local time><ext>" in the
// same folder (local time of the rotation as 2026-01-05T09-07-03.042, with
// "-1", "-2", ... added when that name is taken; "main.log" becomes
// "main-2026-01-05T09-07-03.042.log"), a new file is started under `path`,
// and the older files beyond the newest `max_backups` are removed (newest by
// modification time, then by name). No age limit, no compression. A single
// write larger than `max_size` goes into a file of its own. When renaming
// fails the write goes to the current file, so no record is lost to it.
//
// The path must be absolute: a relative one would land in whatever the
// working directory is, so every write fails instead.
//
// Not thread-safe: the owner serialises calls (DirWriter holds its lock).
// Errors are returned, never logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::core::logging_sinks {

struct RotationOptions {
  std::uint64_t max_size = 20 * 1048576ULL;  // 20 MiB
  int max_backups = 3;
};

class RotatingFile {
 public:
  explicit RotatingFile(std::string path, RotationOptions options = {});
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Appends `data` whole (retrying short writes), rotating first when needed.
  Error Write(std::string_view data);
  // Closes the file; the next Write opens it again.
  Error Close();

  const std::string& path() const { return path_; }

  // The rotated files that belong to this file, oldest first.
  std::vector<std::string> Backups() const;

 private:
  Error Open();
  void Rotate();
  void Prune() const;

  std::string path_;
  std::string dir_;
  std::string stem_;  // "main"
  std::string ext_;   // ".log"
  RotationOptions options_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace lumora::core::logging_sinks
