/*
 * Works on files named relative to a root directory without following links below that root.
 * OpenParent checks the name and walks it one directory at a time, and the operations then act on
 * the last component through the parent's descriptor, so a path changed meanwhile cannot redirect
 * them. The root path itself is opened normally and may contain links. PwriteAll and PreadAll move
 * whole buffers at an offset on an open descriptor. WriteAtomic and RemoveTempFiles take plain
 * paths instead and share the naming of temporary files.
 */
#include "composer/safefs/safefs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <random>
#include <vector>

#include "schema/safe_path.h"

namespace lumora::composer::safefs {
namespace {

// The most buffers one pwritev takes (IOV_MAX on Linux and macOS).
constexpr int kMaxIov = 1024;

// The components of a safe name, without empty and "." parts.
std::vector<std::string> Split(std::string_view name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  // The bound includes size() so that a trailing empty part ends the loop normally. "a//./b" gives
  // a and b; an empty name gives no parts. A ".." would be kept as a part.
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = end + 1;
  }
  return parts;
}

// The error number is a parameter, so the string work in here cannot overwrite the errno the
// caller saw. The joined path serves the message alone.
Error PathErr(const char* op, const std::string& root, std::string_view name, int number) {
  return errors::PathErrorFromErrno(op, Join(root, name), number);
}

Result<UniqueFd> OpenRoot(const std::string& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("open", root, errno));
  return UniqueFd(fd);
}

// The opened parent directory of a name and the name's last component.
struct Parent {
  // Must stay open while `base` is used, as `base` means nothing without it.
  UniqueFd dir;
  std::string base;
};

// Walks to the parent of `name` without following links; with `create` the
// missing directories are made (0755). A link or non-directory on the way is
// ENOTDIR.
Result<Parent> OpenParent(const std::string& root, std::string_view name, const char* op,
                          bool create) {
  RETURN_IF_ERROR(CheckName(name));
  std::vector<std::string> parts = Split(name);
  // A name without parts stands for the root itself and leaves no last component to act on.
  if (parts.empty()) return Fail(errors::Wrapf(ErrUnsafeName, "{:?}", std::string(name)));
  if (create) {
    // The result is not checked here, since OpenRoot reports a root that could not be made.
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
  }
  ASSIGN_OR_RETURN(UniqueFd dir, OpenRoot(root));
  std::string walked;
  // Stops before the last part: for "a/b/c" it opens a, then b inside a, and returns b with the
  // base "c".
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    walked = walked.empty() ? parts[i] : walked + "/" + parts[i];
    int fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means that someone else made the entry since the openat above. The second openat
      // still refuses a link in that place.
      if (::mkdirat(dir.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) {
        return Fail(PathErr("mkdir", root, walked, errno));
      }
      fd = ::openat(dir.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      // O_NOFOLLOW may report a link as ELOOP. Folding it into ENOTDIR gives callers such as
      // RemoveAll one code to test.
      const int e = (errno == ELOOP) ? ENOTDIR : errno;
      return Fail(PathErr(op, root, name, e));
    }
    dir = UniqueFd(fd);
  }
  return Parent{std::move(dir), parts.back()};
}

// Removes everything inside the open directory `dir`.
int RemoveContents(int dir) {
  // closedir closes the descriptor handed to fdopendir, so the stream gets a duplicate and `dir`
  // remains usable for the unlinkat calls.
  int dup = ::dup(dir);
  if (dup < 0) return errno;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    int e = errno;
    ::close(dup);
    return e;
  }
  // The names are collected first, so entries are not deleted while the directory is being read,
  // and no stream stays open during the recursion.
  std::vector<std::string> names;
  while (dirent* ent = ::readdir(d)) {
    std::string n = ent->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  ::closedir(d);
  for (const std::string& n : names) {
    if (::unlinkat(dir, n.c_str(), 0) == 0 || errno == ENOENT) continue;
    // unlinkat on a directory gives EISDIR on Linux and EPERM on macOS; other codes are real
    // failures. A link was already removed above as a link, without touching its target.
    if (errno != EISDIR && errno != EPERM) return errno;
    int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) return errno;
    int e = RemoveContents(sub);
    ::close(sub);
    if (e != 0) return e;
    if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return errno;
  }
  return 0;
}

}  // namespace

bool IsSafeName(std::string_view name) {
  // A backslash is an ordinary character in POSIX names but a separator on Windows, so a name such
  // as "a\b" is refused on each platform.
  return schema::IsSafeRelativePath(name) && name.find('\\') == std::string_view::npos;
}

Error CheckName(std::string_view name) {
  if (IsSafeName(name)) return nullptr;
  return errors::Wrapf(ErrUnsafeName, "{:?}", std::string(name));
}

// Purely textual, without a check of the name. "/r" and "/r/" both give "/r/a" for "a", and an
// empty root leaves the name as it is.
std::string Join(std::string_view root, std::string_view name) {
  std::string out(root);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

Result<UniqueFd> OpenFile(const std::string& root, std::string_view name, int flags, mode_t mode,
                          bool create_parents) {
  ASSIGN_OR_RETURN(Parent p, OpenParent(root, name, "open", create_parents));
  // O_NOFOLLOW covers the last component, which OpenParent did not open, so a link there is an
  // error. `create_parents` makes directories; creating the file itself needs O_CREAT in `flags`,
  // and `mode` matters just then.
  int fd = ::openat(p.dir.get(), p.base.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(PathErr("open", root, name, errno));
  return UniqueFd(fd);
}

Result<struct stat> Lstat(const std::string& root, std::string_view name) {
  ASSIGN_OR_RETURN(Parent p, OpenParent(root, name, "lstat", false));
  struct stat st {};
  // A link is described itself, not its target.
  if (::fstatat(p.dir.get(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return Fail(PathErr("lstat", root, name, errno));
  }
  return st;
}

Error MkdirAll(const std::string& root, std::string_view name) {
  ASSIGN_OR_RETURN(Parent p, OpenParent(root, name, "mkdir", true));
  if (::mkdirat(p.dir.get(), p.base.c_str(), 0755) == 0) return nullptr;
  // Kept because the fstatat below may overwrite errno.
  int e = errno;
  struct stat st {};
  // An existing directory counts as success. A file, or a link even to a directory, becomes
  // ENOTDIR.
  if (e == EEXIST && ::fstatat(p.dir.get(), p.base.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    return nullptr;
  }
  return PathErr("mkdir", root, name, e == EEXIST ? ENOTDIR : e);
}

// Leaves the last component alone: "a/b/c" makes a and a/b.
Error MkdirParents(const std::string& root, std::string_view name) {
  auto p = OpenParent(root, name, "mkdir", true);
  return p ? nullptr : p.error();
}

// Removes a file, a link or an empty directory. A missing name is an error here, unlike in
// RemoveAll.
Error Remove(const std::string& root, std::string_view name) {
  ASSIGN_OR_RETURN(Parent p, OpenParent(root, name, "remove", false));
  if (::unlinkat(p.dir.get(), p.base.c_str(), 0) == 0) return nullptr;
  if (errno == EISDIR || errno == EPERM) {
    if (::unlinkat(p.dir.get(), p.base.c_str(), AT_REMOVEDIR) == 0) return nullptr;
  }
  // After a second attempt errno comes from that one, so a directory with entries is reported as
  // not empty.
  return PathErr("remove", root, name, errno);
}

// Unlike Remove, this refuses files and links, because AT_REMOVEDIR accepts directories alone.
Error RemoveEmptyDir(const std::string& root, std::string_view name) {
  ASSIGN_OR_RETURN(Parent p, OpenParent(root, name, "rmdir", false));
  if (::unlinkat(p.dir.get(), p.base.c_str(), AT_REMOVEDIR) == 0) return nullptr;
  return PathErr("rmdir", root, name, errno);
}

Error RemoveAll(const std::string& root, std::string_view name) {
  auto p = OpenParent(root, name, "remove", false);
  if (!p) {
    const int e = errors::ErrnoOf(p.error());
    // When a parent is missing, or is a file or link, nothing can exist under that name, so the
    // goal is already met.
    return (e == ENOENT || e == ENOTDIR) ? nullptr : p.error();
  }
  // Both are borrowed from `p`, which has to outlive their use.
  const int dir = p->dir.get();
  const char* base = p->base.c_str();
  if (::unlinkat(dir, base, 0) == 0 || errno == ENOENT) return nullptr;
  if (errno != EISDIR && errno != EPERM) return PathErr("remove", root, name, errno);
  int sub = ::openat(dir, base, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (sub < 0) return PathErr("open", root, name, errno);
  int e = RemoveContents(sub);
  ::close(sub);
  if (e != 0) return PathErr("remove", root, name, e);
  // Works once the contents are gone; an entry added meanwhile makes it fail as not empty.
  if (::unlinkat(dir, base, AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return PathErr("remove", root, name, errno);
  }
  return nullptr;
}

// The target is stored as given; LinkTargetStaysInside is the separate test for it. An existing
// entry of that name is not replaced.
Error Symlink(const std::string& root, std::string_view name, const std::string& target) {
  ASSIGN_OR_RETURN(Parent p, OpenParent(root, name, "symlink", true));
  if (::symlinkat(target.c_str(), p.dir.get(), p.base.c_str()) != 0) {
    return PathErr("symlink", root, name, errno);
  }
  return nullptr;
}

Result<std::string> ReadLink(const std::string& root, std::string_view name) {
  ASSIGN_OR_RETURN(Parent p, OpenParent(root, name, "readlink", false));
  std::string buf(4096, '\0');
  ssize_t n = ::readlinkat(p.dir.get(), p.base.c_str(), buf.data(), buf.size());
  if (n < 0) return Fail(PathErr("readlink", root, name, errno));
  // readlinkat adds no terminator and returns the length, so the buffer is cut to it.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

Error Chmod(const std::string& root, std::string_view name, mode_t mode) {
  // Changing the mode through a descriptor opened without following links keeps it from reaching a
  // link's target. O_NONBLOCK keeps the open from waiting on a FIFO without a writer.
  ASSIGN_OR_RETURN(UniqueFd fd, OpenFile(root, name, O_RDONLY | O_NONBLOCK, 0, false));
  if (::fchmod(fd.get(), mode) != 0) return PathErr("chmod", root, name, errno);
  return nullptr;
}

// Follows the target as text from the link's directory and fails when ".." would climb above the
// root. For the link "a/b/l", "../../c" goes from a/b to a to the root to c and passes;
// "../../../c" fails at the third "..". Links already on the disk are not considered.
bool LinkTargetStaysInside(std::string_view name, std::string_view target) {
  if (target.empty() || target.front() == '/' || target.find('\0') != std::string_view::npos ||
      target.find('\\') != std::string_view::npos) {
    return false;
  }
  std::vector<std::string> parts = Split(name);
  if (!parts.empty()) parts.pop_back();  // the link's own name
  std::size_t start = 0;
  while (start <= target.size()) {
    std::size_t end = target.find('/', start);
    if (end == std::string_view::npos) end = target.size();
    std::string_view part = target.substr(start, end - start);
    if (part == "..") {
      if (parts.empty()) return false;
      parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    start = end + 1;
  }
  return true;
}

// `pieces` is a copy because its views are shortened as data is written; the bytes they point to
// must outlive the call. On an error, what was written before stays in the file.
Error PwriteAll(int fd, std::vector<std::string_view> pieces, std::uint64_t offset) {
  std::size_t first = 0;
  while (first < pieces.size()) {
    // Skipping empty pieces at the front ensures that pwritev gets at least one buffer, so a
    // result of 0 really means no progress.
    if (pieces[first].empty()) {
      ++first;
      continue;
    }
    iovec iov[kMaxIov];
    int count = 0;
    // Pieces beyond the limit wait for the next round of the outer loop, as pwritev rejects a
    // longer list.
    for (std::size_t i = first; i < pieces.size() && count < kMaxIov; ++i) {
      if (pieces[i].empty()) continue;
      iov[count].iov_base = const_cast<char*>(pieces[i].data());
      iov[count].iov_len = pieces[i].size();
      ++count;
    }
    ssize_t n = ::pwritev(fd, iov, count, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    if (n == 0) return errors::FromErrno(EIO);  // no progress: never spin
    offset += static_cast<std::uint64_t>(n);
    // Drop what was written: whole pieces, then the front of a partial one.
    auto left = static_cast<std::size_t>(n);
    // For pieces of 4, 0 and 6 bytes and n = 7, this passes the first (3 left) and the empty one
    // (still 3), then cuts 3 bytes off the last.
    while (first < pieces.size() && left >= pieces[first].size()) {
      left -= pieces[first].size();
      ++first;
    }
    if (left > 0) pieces[first].remove_prefix(left);
  }
  return nullptr;
}

// Fills exactly `size` bytes or fails; after a failure part of the buffer may already be
// overwritten. The descriptor's own file position does not move.
Error PreadAll(int fd, char* data, std::size_t size, std::uint64_t offset) {
  while (size > 0) {
    ssize_t n = ::pread(fd, data, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::FromErrno(errno);
    }
    if (n == 0) return errors::New("unexpected EOF");
    data += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return nullptr;
}

Error WriteAtomic(const std::string& path, std::string_view content, std::string_view temp_prefix) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::random_device rd;
  // Placed in the target's directory, because rename replaces a file atomically just within one
  // file system.
  const std::string tmp =
      (dir / (std::string(temp_prefix) + std::to_string(rd()) + std::to_string(rd()) + ".tmp"))
          .string();
  // O_EXCL turns a clash of random names into an error instead of writing into another save's
  // file.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return errors::PathErrorFromErrno("open", tmp, errno);
  Error werr, serr;
  std::string_view rest = content;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      werr = errors::PathErrorFromErrno("write", tmp, errno);
      break;
    }
    if (n == 0) {  // no progress: never spin
      werr = errors::PathErrorFromErrno("write", tmp, EIO);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // Must come before the rename: otherwise a crash could leave the new name pointing at content
  // that never reached the disk.
  if (!werr && ::fsync(fd) != 0) serr = errors::PathErrorFromErrno("sync", tmp, errno);
  ::close(fd);
  if (werr || serr) {
    ::unlink(tmp.c_str());
    return errors::Join({werr, serr});
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept because unlink may change errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return errors::PathErrorFromErrno("rename", tmp, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Best effort: the new file is already in place, so a failure here does not fail the call.
  if (dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return nullptr;
}

// Must not run while a WriteAtomic with the same prefix is under way in this directory, as it
// would delete that save's file before the rename.
void RemoveTempFiles(const std::string& dir, std::string_view temp_prefix) {
  std::error_code ec;
  const std::filesystem::path base =
      dir.empty() ? std::filesystem::path(".") : std::filesystem::path(dir);
  // A directory that cannot be opened sets `ec` and yields no entries.
  for (const auto& e : std::filesystem::directory_iterator(base, ec)) {
    const std::string name = e.path().filename().string();
    // The length test asks for at least one character between prefix and suffix and keeps size() -
    // 4 from wrapping. With the prefix ".p-", ".p-12.tmp" has 9 characters, more than 3 + 4, and
    // matches.
    if (name.size() > temp_prefix.size() + 4 && name.rfind(temp_prefix, 0) == 0 &&
        name.compare(name.size() - 4, 4, ".tmp") == 0) {
      std::error_code rm;
      std::filesystem::remove(e.path(), rm);
    }
  }
}

// Gives a type letter and nine permission letters: a directory with 0755 becomes "drwxr-xr-x", a
// regular file with 0640 "-rw-r-----". Set-id and sticky bits are not shown.
std::string ModeString(mode_t mode) {
  std::string s(10, '-');
  if (S_ISDIR(mode))
    s[0] = 'd';
  else if (S_ISLNK(mode))
    s[0] = 'L';
  else if (S_ISFIFO(mode))
    s[0] = 'p';
  else if (S_ISSOCK(mode))
    s[0] = 'S';
  else if (S_ISBLK(mode))
    s[0] = 'D';
  else if (S_ISCHR(mode))
    s[0] = 'c';
  static const char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) {
    // i = 0 tests bit 8, the owner's read bit, and writes to position 1, after the type letter.
    if (mode & (1u << (8 - i))) s[static_cast<std::size_t>(i) + 1] = kRwx[i];
  }
  return s;
}

}  // namespace lumora::composer::safefs
