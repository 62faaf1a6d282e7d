/*
 * Flushes an open descriptor to storage, and a directory by opening it, flushing its descriptor in
 * the same way and closing it again.
 */
#include "platform/filesync/filesync.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace lumora::platform::filesync {

Error FullSync(int fd, const std::string& path) {
#if defined(__APPLE__)
  if (::fcntl(fd, F_FULLFSYNC) == 0) return nullptr;
#endif
  if (::fsync(fd) != 0) return errors::PathErrorFromErrno("sync", path, errno);
  return nullptr;
}

Error SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errors::PathErrorFromErrno("open", dir, errno);
  // The error captures errno before the close, which could overwrite it.
  Error err = FullSync(fd, dir);
  ::close(fd);
  return err;
}

}  // namespace lumora::platform::filesync
