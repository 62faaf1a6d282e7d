// The single-instance lock: an exclusive advisory lock (flock(2)) on the whole
// of one file, which only one process at a time can hold.
//
// `TryLock` opens the file for reading (creating it with mode 0600 when it
// does not exist; its folder must exist) and tries once, without waiting, to
// lock it: true when this object now holds the lock, false when another open
// of the file holds it (another process, or another FileLock in this one),
// an error for any other failure. The descriptor is close-on-exec, so child
// programs never keep the lock. `Unlock` releases and closes; the lock also
// goes with the process. Destroying a locked FileLock unlocks it.
//
// Not thread-safe: one owner.
#pragma once

#include <string>

#include "core/errors/error.h"

namespace lumora::app {

class FileLock {
 public:
  explicit FileLock(std::string path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  Result<bool> TryLock();
  Error Unlock();
  bool Locked() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace lumora::app
