/*
 * Reads whole files into strings in two ways. The guarded way opens a descriptor, checks through
 * fstat that it is a regular file, then reads it within a bound and treats excess as an error. The
 * plain way reads whatever the path opens as and cuts the content at its limit without an error.
 * Both retry reads interrupted by a signal and close the descriptor on success and failure alike.
 */
#include "core/filex/filex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/logging/logging.h"

namespace lumora::core::filex {
namespace {

// The logger is allocated and never deleted, so it can still be used while static destructors run.
const logging::Logger& Log() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("filex"));
  return l;
}

// Logs the skip and builds the matching error in one place. `why` stays as the cause, so callers
// can test for the sentinel with errors::Is although the message also carries the path and detail.
Error Skipped(const std::string& path, const Error& why, std::string_view detail) {
  Log().Warnw("skipped file", "path", path, "reason", why.message(), "detail", detail);
  return errors::WithCause(fmt::format("{}: {} ({})", path, why.message(), detail), why);
}

std::string_view KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "directory";
  if (S_ISFIFO(mode)) return "fifo";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode)) return "character device";
  if (S_ISBLK(mode)) return "block device";
  if (S_ISLNK(mode)) return "link";
  return "unknown kind";
}

}  // namespace

Result<ForeignFile> ForeignFile::Open(const std::string& path, Links links) {
  // O_NOCTTY keeps a terminal opened by path from becoming the controlling terminal; O_CLOEXEC
  // keeps the descriptor out of executed programs.
  int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  if (links == Links::kRefuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int e = errno;
    // O_NOFOLLOW reports a link as ELOOP. When links are followed, ELOOP means too many links in a
    // row and stays an ordinary PathError.
    if (e == ELOOP && links == Links::kRefuse) return Fail(Skipped(path, ErrNotRegular, "link"));
    return Fail(errors::PathErrorFromErrno("open", path, e));
  }
  // Owns the descriptor from here on, so the early returns below close it.
  ForeignFile f(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(errors::PathErrorFromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    // A directory is what a folder listing may hold and not worth a WARN.
    if (S_ISDIR(st.st_mode)) return Fail(errors::WithCause(path + ": directory", ErrNotRegular));
    return Fail(Skipped(path, ErrNotRegular, KindOf(st.st_mode)));
  }
  f.size_ = static_cast<std::uint64_t>(st.st_size);
  // Widened before multiplying so the product is 64-bit: 2 s and 5 ns give 2000000005.
  f.mod_time_ns_ = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
  return f;
}

// The source keeps -1, so its destructor closes nothing.
ForeignFile::ForeignFile(ForeignFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      size_(other.size_),
      mod_time_ns_(other.mod_time_ns_) {}

ForeignFile& ForeignFile::operator=(ForeignFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    size_ = other.size_;
    mod_time_ns_ = other.mod_time_ns_;
  }
  return *this;
}

ForeignFile::~ForeignFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> ForeignFile::Read(std::uint64_t limit) {
  if (size_ > limit) {
    return Fail(Skipped(path_, ErrTooLarge, fmt::format("{} bytes, at most {}", size_, limit)));
  }
  // One byte more than the bound tells a file that grew past it.
  std::string data;
  // A 3-byte file gets a 4-byte buffer: one read fills 3, the next returns 0, and no resize is
  // needed.
  data.resize(static_cast<std::size_t>(size_) + 1);
  std::size_t got = 0;
  for (;;) {
    // A full buffer means the file outgrew its recorded size. With limit 16 and size 3, the buffer
    // goes from 4 to min(17, 4104) = 17 bytes; filling those 17 proves the excess.
    if (got == data.size()) {
      if (data.size() > limit) {
        return Fail(Skipped(path_, ErrTooLarge, fmt::format("grew past {} bytes", limit)));
      }
      data.resize(std::min<std::uint64_t>(limit + 1, data.size() * 2 + 4096));
    }
    const ssize_t n = ::read(fd_, data.data() + got, data.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::PathErrorFromErrno("read", path_, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // Cuts the spare byte, and more if the file shrank after the open.
  data.resize(got);
  return data;
}

Result<std::string> ReadForeignFile(const std::string& path, std::uint64_t limit, Links links) {
  ASSIGN_OR_RETURN(ForeignFile f, ForeignFile::Open(path, links));
  return f.Read(limit);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Error UniqueFd::Close() {
  if (fd_ < 0) return nullptr;
  // Given up before close, so the destructor cannot close the same number again. EINTR counts as
  // closed, since Linux has released the descriptor by then.
  int fd = Release();
  if (::close(fd) != 0 && errno != EINTR) return errors::FromErrno(errno);
  return nullptr;
}

Result<std::string> ReadFile(const std::string& path, std::size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", path, errno));
  return ReadOpenFile(fd, path, limit);
}

Result<std::string> ReadOpenFile(int fd, const std::string& path, std::size_t limit) {
  std::string out;
  char buf[8192];
  // A limit of 10000 takes at most 8192 bytes first, then asks for no more than the rest. A limit
  // of 0 returns an empty string without reading.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return Fail(errors::PathErrorFromErrno("read", path, e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace lumora::core::filex
