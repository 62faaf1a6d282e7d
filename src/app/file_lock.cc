/*
 * Keeps the lock state in one descriptor: fd_ is set only once flock has succeeded and is -1
 * otherwise, so repeated TryLock or Unlock calls return early.
 */
#include "app/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace lumora::app {

FileLock::FileLock(std::string path) : path_(std::move(path)) {}

FileLock::~FileLock() { (void)Unlock(); }

Result<bool> FileLock::TryLock() {
  if (fd_ >= 0) return true;
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", path_, errno));
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    if (e == EWOULDBLOCK) return false;
    return Fail(errors::PathErrorFromErrno("flock", path_, e));
  }
  fd_ = fd;
  return true;
}

Error FileLock::Unlock() {
  if (fd_ < 0) return nullptr;
  Error err;
  if (::flock(fd_, LOCK_UN) != 0) err = errors::PathErrorFromErrno("flock", path_, errno);
  ::close(fd_);
  // Cleared even when LOCK_UN failed, since the closed number may be reused by another open.
  fd_ = -1;
  return err;
}

}  // namespace lumora::app
