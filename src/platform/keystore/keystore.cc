/*
 * Keeps each named value in one file of a single folder. Read, Write and Remove check the item
 * name before they join it to Dir(), because the name becomes part of a path. Read vets the open
 * descriptor before taking any bytes. Write fills a temporary file and renames it over the item,
 * so a reader opens either the old value or the new one. The folder override is the only state in
 * memory, and g_mu guards it.
 */
#include "platform/keystore/keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include "core/randx/randx.h"
#include "core/version/version.h"

namespace lumora::platform::keystore {
namespace {

constexpr std::size_t kMaxValue = 64 * 1024;

std::mutex g_mu;
// The string is allocated once and never freed, so it stays usable during static destruction.
// Callers hold g_mu for as long as they use the reference.
std::string& DirOverride() {  // guarded by g_mu
  static auto* dir = new std::string();
  return *dir;
}

std::string Dir() {
  {
    std::lock_guard lock(g_mu);
    if (!DirOverride().empty()) return DirOverride();
  }
  return (std::filesystem::path(core::version::AppDataDir()) / "keystore").string();
}

// With no slash allowed and no leading dot, neither "a/b" nor ".." can lead out of the folder. The
// dot rule also keeps callers away from Write's temporary files, whose names start with one.
bool ValidItem(std::string_view item) {
  if (item.empty() || item.size() > 128 || item.front() == '.') return false;
  for (char c : item) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Error NotPrivate(std::string_view item) {
  return errors::Newf("key store item {} is not private", item);
}

}  // namespace

Result<std::optional<std::string>> Read(std::string_view item) {
  if (!ValidItem(item)) return Fail(ErrInvalidItem);
  const std::string path = Dir() + "/" + std::string(item);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    if (errno == ELOOP) return Fail(NotPrivate(item));
    return Fail(errors::PathErrorFromErrno("open", path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may change errno.
    const int e = errno;
    ::close(fd);
    return Fail(errors::PathErrorFromErrno("stat", path, e));
  }
  // Checking the descriptor rather than the path means the file checked is the file read. Mode
  // 0640 & 077 leaves 040 and is refused; 0600 leaves 0.
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) != 0 || st.st_uid != ::geteuid()) {
    ::close(fd);
    return Fail(NotPrivate(item));
  }
  if (static_cast<std::size_t>(st.st_size) > kMaxValue) {
    ::close(fd);
    return Fail(errors::Newf("key store item {} is too large", item));
  }
  std::string value(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < value.size()) {
    const ssize_t n = ::read(fd, value.data() + got, value.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  const int e = errno;
  ::close(fd);
  if (got != value.size()) return Fail(errors::PathErrorFromErrno("read", path, e ? e : EIO));
  return std::optional<std::string>(std::move(value));
}

Error Write(std::string_view item, std::string_view value) {
  if (!ValidItem(item)) return ErrInvalidItem;
  if (value.size() > kMaxValue) return errors::Newf("key store item {} is too large", item);
  const std::string dir = Dir();
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::PathErrorFromErrno("mkdir", dir, ec.value());
  ::chmod(dir.c_str(), 0700);
  const std::string path = dir + "/" + std::string(item);
  // The temporary file sits in the same folder because rename replaces atomically only within one
  // file system.
  const std::string tmp = dir + "/." + std::string(item) + "." + core::randx::String(8);
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errors::PathErrorFromErrno("create", tmp, errno);
  std::size_t put = 0;
  while (put < value.size()) {
    const ssize_t n = ::write(fd, value.data() + put, value.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    put += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that after a crash the item's name does not lead to unwritten
  // data.
  const bool ok = put == value.size() && ::fsync(fd) == 0;
  const int e = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int re = ok ? errno : e;
    ::unlink(tmp.c_str());
    return errors::PathErrorFromErrno("write", path, re ? re : EIO);
  }
  return nullptr;
}

Error Remove(std::string_view item) {
  if (!ValidItem(item)) return ErrInvalidItem;
  const std::string path = Dir() + "/" + std::string(item);
  // Removing an item that does not exist counts as success.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::PathErrorFromErrno("remove", path, errno);
  }
  return nullptr;
}

namespace internal {
void SetDirForTesting(std::string dir) {
  std::lock_guard lock(g_mu);
  DirOverride() = std::move(dir);
}
}  // namespace internal

}  // namespace lumora::platform::keystore
