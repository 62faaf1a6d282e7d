/*
 * Walks the save directory depth first and builds a manifest with the size, time and SHA-256 of
 * each regular file whose name fits the pattern. `Scan` keeps an explicit stack of directories and
 * hands each chosen file to `ScanFileWith`, which compares the file's state before and after
 * reading so that a record never mixes two versions it could tell apart. An error ends the whole
 * scan, so callers never see a partial manifest.
 */
#include "pcsave/pcsave/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "core/digest/digest.h"
#include "pcsave/pcsave/log.h"
#include "pcsave/pcsave/paths.h"

namespace lumora::pcsave {
namespace {

constexpr std::size_t kBlockSize = 64 * 1024;
// The largest size that the record's 32-bit field can hold.
constexpr std::uint64_t kMaxFileSize = 0xFFFFFFFFull;

Error Changed() { return errors::New("save file changed during scan"); }

// An inode number is unique only within its device, so both are compared.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool SameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Closes the descriptor on every way out.
struct ScanFd {
  int fd = -1;
  ~ScanFd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<FileRecord> ScanFileWith(const Context& ctx, const std::string& abs, std::string_view rel,
                                const ReadHook& after_read, std::vector<char>& buffer) {
  struct stat before;
  if (::lstat(abs.c_str(), &before) != 0) {
    return Fail(errors::PathErrorFromErrno("lstat", abs, errno));
  }
  if (!S_ISREG(before.st_mode)) return Fail(errors::New("save file is not regular"));
  if (static_cast<std::uint64_t>(before.st_size) > kMaxFileSize) {
    return Fail(errors::New("save file exceeds uint32 size"));
  }
  // O_NONBLOCK and O_NOFOLLOW: a file swapped for a pipe or a link since the
  // look-up neither blocks the open nor is followed.
  ScanFd file{::open(abs.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK)};
  if (file.fd < 0) {
    // With O_NOFOLLOW this means the path is now a link, though the look-up saw a regular file.
    if (errno == ELOOP) return Fail(Changed());
    return Fail(errors::PathErrorFromErrno("open", abs, errno));
  }
  struct stat opened;
  if (::fstat(file.fd, &opened) != 0) {
    return Fail(errors::PathErrorFromErrno("fstat", abs, errno));
  }
  if (!SameFile(before, opened) || !S_ISREG(opened.st_mode)) return Fail(Changed());

  buffer.resize(kBlockSize);
  core::digest::Sha256Hasher hasher;
  std::uint64_t total = 0;
  while (true) {
    // Asked before each block, so a cancelled scan stops even inside a large file.
    if (ctx.Done()) return Fail(ctx.Err());
    const ssize_t n = ::read(file.fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errors::PathErrorFromErrno("read", abs, errno));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // Repeated here because the file may grow after the first size check.
    if (total > kMaxFileSize) return Fail(errors::New("save file exceeds uint32 size"));
    hasher.Update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (after_read) after_read(abs);
  }
  struct stat after;
  // Looks at the path again and not at the descriptor, which would still show the old file after a
  // rename put a new one in its place.
  if (::lstat(abs.c_str(), &after) != 0) {
    if (errno == ENOENT) return Fail(Changed());
    return Fail(errors::PathErrorFromErrno("lstat", abs, errno));
  }
  // A file of 10 bytes that grows to 12 while being read fails here, whether the loop saw 10 bytes
  // or 12.
  if (!SameFile(before, after) || static_cast<std::uint64_t>(before.st_size) != total ||
      static_cast<std::uint64_t>(after.st_size) != total || !SameTime(before, after)) {
    return Fail(Changed());
  }
  FileRecord record;
  record.Path = std::string(rel);
  record.Hash = hasher.FinalHex();
  record.Size = static_cast<std::uint32_t>(total);
  // Times before 1970 are stored as 0.
  record.ModifiedAt = before.st_mtim.tv_sec > 0 ? before.st_mtim.tv_sec : 0;
  record.UploadedAt = 0;
  return record;
}

// The entry names of a directory, sorted bytewise.
Result<std::vector<std::string>> ReadNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return Fail(errors::PathErrorFromErrno("open", dir, errno));
  std::vector<std::string> names;
  while (true) {
    // A null entry means either the end or an error, and only errno tells which, so it is cleared
    // before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved first because closedir may change errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(errors::PathErrorFromErrno("readdirent", dir, err));
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  // The system lists entries in no fixed order; sorting makes repeated scans agree.
  std::sort(names.begin(), names.end());
  return names;
}

// One directory on the walk's stack; `next` is the index of the name to handle next, and the level
// is finished when it reaches the end.
struct Level {
  std::string abs;  // the directory
  std::string rel;  // its path below the save directory; empty for the save directory
  std::vector<std::string> names;
  std::size_t next = 0;
};

}  // namespace

Result<FileRecord> ScanFile(const Context& ctx, const std::string& abs, std::string_view rel,
                            const ReadHook& after_read) {
  std::vector<char> buffer;
  return ScanFileWith(ctx, abs, rel, after_read, buffer);
}

Result<Manifest> Scan(const Context& ctx, std::string_view install_dir, const Cfg& cfg,
                      const ReadHook& after_read) {
  if (ctx.Done()) return Fail(ctx.Err());
  ASSIGN_OR_RETURN(const std::string root, ResolveDir(install_dir, cfg));
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    // A save directory that does not exist yet counts as having no saves.
    if (errno == ENOENT) return Manifest{};
    return Fail(errors::PathErrorFromErrno("lstat", root, errno));
  }
  if (S_ISLNK(st.st_mode)) return Fail(WithDetail(ErrInvalidPath, "save tree contains a link"));
  if (!S_ISDIR(st.st_mode)) return Fail(errors::New("save path is not a directory"));

  const logging::Logger log = LoggerFrom(ctx);
  Manifest records;
  std::vector<char> buffer;  // one block buffer for every file
  std::vector<Level> stack;
  {
    ASSIGN_OR_RETURN(std::vector<std::string> names, ReadNames(root));
    stack.push_back(Level{root, "", std::move(names), 0});
  }
  while (!stack.empty()) {
    Level& top = stack.back();
    if (top.next == top.names.size()) {
      stack.pop_back();
      continue;
    }
    // The index moves on before the entry is handled, so every `continue` below goes to the next
    // one.
    const std::string name = top.names[top.next++];
    const std::string abs = top.abs + "/" + name;
    const std::string rel = top.rel.empty() ? name : top.rel + "/" + name;
    if (ctx.Done()) return Fail(ctx.Err());
    if (::lstat(abs.c_str(), &st) != 0) {
      return Fail(errors::PathErrorFromErrno("lstat", abs, errno));
    }
    // Comes before the pattern and recursion tests, so a link fails the scan even if its name
    // would have been skipped.
    if (S_ISLNK(st.st_mode)) return Fail(WithDetail(ErrInvalidPath, "save tree contains a link"));
    if (S_ISDIR(st.st_mode)) {
      if (!cfg.Recursive) continue;
      RETURN_IF_ERROR(ValidateRelativePath(name));
      ASSIGN_OR_RETURN(std::vector<std::string> names, ReadNames(abs));
      stack.push_back(Level{abs, rel, std::move(names), 0});  // `top` is not used after this
      continue;
    }
    // Tested before the pattern, since a broad pattern would otherwise record the leftover as a
    // save.
    if (IsTempName(name)) {
      log.Warnw("scan skipped leftover temporary file", "path", rel);
      continue;
    }
    // The pattern sees the bare name, so "*.sav" also selects "b/a.sav". A pipe or socket with a
    // fitting name is not skipped: `ScanFileWith` refuses it and the scan fails.
    if (!MatchName(cfg.Pattern, name)) continue;
    ASSIGN_OR_RETURN(const std::string file, ResolvePath(root, rel));
    ASSIGN_OR_RETURN(FileRecord record, ScanFileWith(ctx, file, rel, after_read, buffer));
    records.push_back(std::move(record));
  }
  // Some rules concern the list as a whole, such as two paths that differ only in letter case.
  RETURN_IF_ERROR(ValidateManifest(records));
  return records;
}

}  // namespace lumora::pcsave
