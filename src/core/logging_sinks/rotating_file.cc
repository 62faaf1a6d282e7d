/*
 * Appends bytes to a log file and moves it aside under a timestamped name when the next write
 * would take it past max_size. Write opens the file on first use, calls Rotate to rename and
 * reopen it, then loops until the data is out; Rotate ends with Prune, which deletes the oldest of
 * the files Backups finds. These steps share fd_, negative while closed, and size_, the length
 * counted for the open file. Nothing here locks, so callers must not let writes overlap.
 */
#include "core/logging_sinks/rotating_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace lumora::core::logging_sinks {
namespace {

constexpr std::size_t kTimeTextSize = 23;  // 2026-01-05T09-07-03.042

std::string RotationTime() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const auto ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  const auto t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms % 1000);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "2026-01-05T09-07-03.042" optionally followed by "-<digits>".
bool IsRotationSuffix(std::string_view s) {
  if (s.size() < kTimeTextSize) return false;
  static constexpr std::string_view kShape = "dddd-dd-ddTdd-dd-dd.ddd";
  for (std::size_t i = 0; i < kTimeTextSize; ++i) {
    // A 'd' in kShape stands for one digit and any other character for itself.
    if (kShape[i] == 'd' ? !IsDigit(s[i]) : s[i] != kShape[i]) return false;
  }
  s.remove_prefix(kTimeTextSize);
  if (s.empty()) return true;
  if (s.front() != '-' || s.size() < 2) return false;
  return std::all_of(s.begin() + 1, s.end(), IsDigit);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Makes `dir` and its missing parents with mode 0755; existing ones are left
// as they are.
void RotatingMakeDirs(const std::string& dir) {
  if (dir.empty() || Exists(dir)) return;
  const std::size_t slash = dir.find_last_of('/');
  // Parents come first; for "/a" the slash is at 0, which ends the recursion.
  if (slash != std::string::npos && slash > 0) RotatingMakeDirs(dir.substr(0, slash));
  (void)::mkdir(dir.c_str(), 0755);
}

}  // namespace

RotatingFile::RotatingFile(std::string path, RotationOptions options)
    : path_(std::move(path)), options_(options) {
  const std::size_t slash = path_.find_last_of('/');
  // The root keeps its slash: "/x.log" gives "/", while "/a/x.log" gives "/a".
  dir_ = slash == std::string::npos ? "" : path_.substr(0, slash == 0 ? 1 : slash);
  std::string base = slash == std::string::npos ? path_ : path_.substr(slash + 1);
  const std::size_t dot = base.find_last_of('.');
  if (dot == std::string::npos || dot == 0) {
    stem_ = base;
  } else {
    stem_ = base.substr(0, dot);
    ext_ = base.substr(dot);
  }
  // Prune casts this to an unsigned type, where a negative count would turn huge and keep
  // everything.
  if (options_.max_backups < 0) options_.max_backups = 0;
}

RotatingFile::~RotatingFile() { (void)Close(); }

Error RotatingFile::Open() {
  if (path_.empty() || path_.front() != '/') {
    return errors::Newf("log file path is not absolute: \"{}\"", path_);
  }
  RotatingMakeDirs(dir_);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errors::PathErrorFromErrno("open", path_, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return errors::PathErrorFromErrno("stat", path_, e);
  }
  // open applies its mode only to a file it creates, so an existing one is set to 0600 here.
  if ((st.st_mode & 07777) != 0600) (void)::fchmod(fd, 0600);
  fd_ = fd;
  size_ = static_cast<std::uint64_t>(st.st_size);
  return nullptr;
}

void RotatingFile::Rotate() {
  const std::string prefix = (dir_.empty() ? "" : (dir_ == "/" ? "/" : dir_ + "/")) + stem_ + "-";
  const std::string time = RotationTime();
  std::string backup = prefix + time + ext_;
  // rename replaces an existing target, so a second rotation in the same millisecond takes "-1", a
  // third "-2".
  for (int n = 1; Exists(backup); ++n) backup = fmt::format("{}{}-{}{}", prefix, time, n, ext_);
  if (::rename(path_.c_str(), backup.c_str()) != 0) return;  // keep writing to the current file
  ::close(fd_);
  // Cleared before Open, so that a failed reopen does not leave the closed descriptor in use.
  fd_ = -1;
  size_ = 0;
  (void)Open();  // on failure the caller sees fd_ < 0
  Prune();
}

std::vector<std::string> RotatingFile::Backups() const {
  struct Entry {
    std::int64_t mtime_ns;
    std::string path;
  };
  std::vector<Entry> found;
  const std::string dir = dir_.empty() ? "." : dir_;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  const std::string head = stem_ + "-";
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Without this, the length computed for middle could wrap below zero.
    if (name.size() <= head.size() + ext_.size()) continue;
    if (name.substr(0, head.size()) != head) continue;
    if (name.substr(name.size() - ext_.size()) != ext_) continue;
    std::string_view middle = name.substr(head.size(), name.size() - head.size() - ext_.size());
    if (!IsRotationSuffix(middle)) continue;
    std::string full = (dir == "/" ? "/" : dir + "/") + std::string(name);
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back(
        {static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
         std::move(full)});
  }
  ::closedir(d);
  std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.path < b.path;
  });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (Entry& e : found) out.push_back(std::move(e.path));
  return out;
}

void RotatingFile::Prune() const {
  std::vector<std::string> backups = Backups();
  const auto keep = static_cast<std::size_t>(options_.max_backups);
  if (backups.size() <= keep) return;
  // Backups are oldest first: with five found and three kept, indexes 0 and 1 go.
  for (std::size_t i = 0; i + keep < backups.size(); ++i) (void)::unlink(backups[i].c_str());
}

Error RotatingFile::Write(std::string_view data) {
  if (fd_ < 0) RETURN_IF_ERROR(Open());
  // With max_size 100 and 90 bytes in the file, 10 more still fit and 11 rotate; an empty file
  // takes data of any size, since rotating it would gain no room.
  if (size_ > 0 && size_ + data.size() > options_.max_size) {
    Rotate();
    // Rotate drops the error of its own Open; this second try gets one to return.
    if (fd_ < 0) RETURN_IF_ERROR(Open());
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::PathErrorFromErrno("write", path_, errno);
    }
    // Treated as an error, since retrying a write that takes nothing could loop forever.
    if (n == 0) return errors::PathErrorFromErrno("write", path_, EIO);
    size_ += static_cast<std::uint64_t>(n);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return nullptr;
}

Error RotatingFile::Close() {
  if (fd_ < 0) return nullptr;
  const int fd = fd_;
  // Reset before the result is known, so a failed close is not repeated and the next Write opens
  // the file afresh.
  fd_ = -1;
  size_ = 0;
  if (::close(fd) != 0 && errno != EINTR) return errors::PathErrorFromErrno("close", path_, errno);
  return nullptr;
}

}  // namespace lumora::core::logging_sinks
