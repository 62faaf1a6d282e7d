// Reading files that other programs write: a store client's manifests,
// settings and caches.
//
// Such a file may be anything its folder can hold: a FIFO or a device (a
// plain open or read waits for a writer for ever), a link to somewhere else,
// or a file far larger than any real one. `ForeignFile::Open` opens it for
// reading with O_NONBLOCK (so that opening a FIFO never waits) and, unless
// links are expected there, O_NOFOLLOW, then checks with fstat that it is a
// regular file; `Read` reads it whole up to a bound. A file that is not
// regular, is a link where none is expected, or is larger than the bound is
// skipped with a WARN naming it ("skipped file", on the logger "filex") and
// the error ErrNotRegular or ErrTooLarge; a missing file gives the open's
// PathError without a WARN (callers treat that as absent).
//
// Threads: any; a ForeignFile is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "core/errors/error.h"

namespace lumora::core::filex {

// An owned file descriptor, closed when destroyed; -1 when empty.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.Release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // close(2); null when empty. The descriptor is given up either way.
  Error Close();

 private:
  int fd_ = -1;
};

// The bound for text manifests and settings files.
inline constexpr std::uint64_t kMaxTextManifestSize = std::uint64_t{16} << 20;

inline const Error& ErrNotRegular = errors::Sentinel("not a regular file");
inline const Error& ErrTooLarge = errors::Sentinel("file too large");

enum class Links {
  kRefuse,  // a link in the last part of the path is skipped
  kFollow,  // the file a link names is read
};

class ForeignFile {
 public:
  // Opens `path` and checks that it is a regular file (see above).
  static Result<ForeignFile> Open(const std::string& path, Links links = Links::kRefuse);

  ForeignFile(ForeignFile&& other) noexcept;
  ForeignFile& operator=(ForeignFile&& other) noexcept;
  ForeignFile(const ForeignFile&) = delete;
  ForeignFile& operator=(const ForeignFile&) = delete;
  ~ForeignFile();

  // What fstat said at the open.
  std::uint64_t size() const { return size_; }
  std::int64_t mod_time_ns() const { return mod_time_ns_; }

  // The whole file; ErrTooLarge (with a WARN) when it holds more than
  // `limit` bytes, also when it grew past the bound after the open.
  Result<std::string> Read(std::uint64_t limit);

 private:
  ForeignFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
  std::uint64_t size_ = 0;
  std::int64_t mod_time_ns_ = 0;
};

// The file at `path` as a plain open and read give it (links followed, no
// type check: for files of this program or of the system, such as /proc
// entries), at most its first `limit` bytes. A PathError "open" (ENOENT for
// absence) or "read" that keeps the errno.
Result<std::string> ReadFile(const std::string& path,
                             std::size_t limit = std::numeric_limits<std::size_t>::max());

// What ReadFile does after its open: reads the open descriptor `fd` of
// `path` to its end (at most `limit` bytes) and closes it, on every way out.
Result<std::string> ReadOpenFile(int fd, const std::string& path,
                                 std::size_t limit = std::numeric_limits<std::size_t>::max());

// Open and Read in one step.
Result<std::string> ReadForeignFile(const std::string& path, std::uint64_t limit,
                                    Links links = Links::kRefuse);

}  // namespace lumora::core::filex
