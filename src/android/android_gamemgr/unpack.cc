// UncompressFile: zip (libarchive, parallel workers each with a reader of its
// own) and tar.zst (libarchive's tar reader over its zstd filter, one entry
// at a time), with the path rules of package.h.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <functional>

#include "android/android_gamemgr/internal/log.h"
#include "android/android_gamemgr/package.h"
#include "android/apkhash/zip_reader.h"
#include "composer/metrics/metrics.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"

namespace lumora::android::android_gamemgr {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Each zip worker has a buffer of this size to itself, so eight workers hold 4 MiB.
constexpr std::size_t kCopyBuffer = 512 * 1024;
// Compressed bytes handed to libarchive per read, which also makes it the step in which a tar's
// progress moves.
constexpr std::size_t kReadBlock = 128 * 1024;
// Bound on the links followed in one ResolvesBeneath walk, nested ones included. It is what ends a
// walk through links that point at each other.
constexpr int kMaxLinkHops = 40;
// The free space is looked at again after each this many bytes written.
constexpr std::uint64_t kFreeSpaceCheckStep = 4ull << 20;

using internal::Log;

// ---- paths

// The lexical clean form: no "." or ".." parts, no doubled or trailing "/".
std::string CleanPath(const std::string& p) {
  // Works on the text alone and never looks at the disk. "/out/a/../b/" becomes "/out/b", and
  // "/out/../x" becomes "/x", which is how a name that climbs out of the root is noticed by
  // Within.
  std::string s = fs::path(p).lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s.empty()) s = ".";
  return s;
}

// The parent by text, for a path already in CleanPath form: "/a/b" gives "/a", "/a" gives "/", and
// "a" gives ".". A trailing "/" would give the path itself back.
std::string Dir(const std::string& p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// The "/" after the prefix is what keeps siblings out: with root "/out", "/out/x" is within, but
// "/outer/x" is not, though it starts with the same four characters. Both paths must be in
// CleanPath form.
bool Within(const std::string& root, const std::string& path) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

// Empty parts are dropped, so "a//b/" gives "a" and "b", and an empty string gives no parts. "."
// and ".." are kept for the callers to judge.
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= s.size()) {
    std::size_t end = s.find('/', pos);
    if (end == std::string_view::npos) end = s.size();
    if (end > pos) out.emplace_back(s.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Joins and cleans first, then checks. An absolute name such as "/etc/x" lands beneath the root as
// "/out/etc/x"; "a/../../x" cleans to "/x" and is refused. Links on disk are not considered here,
// so the tar code calls EnsureNoSymlinkPrefix as well.
Result<std::string> SafeExtractPath(const std::string& root, const std::string& name) {
  std::string target = CleanPath(root + "/" + name);
  if (!Within(root, target))
    return tl::unexpected(errors::Newf("invalid path in tar.zst: {}", name));
  return target;
}

// Looks at each directory between the root and the target, so that a link made by an earlier entry
// cannot carry a later one elsewhere. For "/out/a/b/f" it checks "/out/a" and "/out/a/b". The last
// component is not checked; the callers deal with it themselves.
Error EnsureNoSymlinkPrefix(const std::string& root, const std::string& target) {
  if (target == root) return nullptr;  // the root itself ("." or "/")
  const std::string parent = Dir(target);
  if (parent == "." || parent == root) return nullptr;
  if (!Within(root, parent)) return errors::Newf("{} is not beneath {}", parent, root);
  const std::string rel = parent.substr(root.size() + 1);
  std::string cur = root;
  for (const std::string& comp : Split(rel)) {
    if (comp == ".") continue;
    cur += "/" + comp;
    struct stat st;
    if (::lstat(cur.c_str(), &st) != 0) {
      // A missing directory is no link; MkdirAll will make it as a real one later.
      if (errno == ENOENT) continue;
      return errors::PathErrorFromErrno("lstat", cur, errno);
    }
    if (S_ISLNK(st.st_mode)) return errors::Newf("invalid symlink path in tar.zst: {}", cur);
  }
  return nullptr;
}

// Checks the link's text by its letters only: it must be relative and must stay beneath the root
// when read from the link's own directory. With root "/out" and the link "/out/a/l", the text
// "../b" gives "/out/b" and passes, while "../../x" gives "/x" and fails. ResolvesBeneath then
// repeats the question with the links on disk.
Error ValidateSymlinkTarget(const std::string& root, const std::string& target,
                            const std::string& link) {
  if (!link.empty() && link[0] == '/')
    return errors::Newf("invalid symlink target in tar.zst: {}", link);
  if (!Within(root, CleanPath(Dir(target) + "/" + link))) {
    return errors::Newf("invalid symlink target in tar.zst: {}", link);
  }
  return nullptr;
}

// Walks `rel` from the directory `stack` (components beneath the root)
// through the links that exist on disk; false when a step leaves the root
// (or the links go round). Missing components are taken lexically.
bool ResolvesBeneath(const std::string& root, std::vector<std::string>& stack, std::string_view rel,
                     int& hops) {
  if (!rel.empty() && rel[0] == '/') return false;
  for (const std::string& comp : Split(rel)) {
    if (comp == ".") continue;
    if (comp == "..") {
      // An empty stack stands for the root itself, so one more ".." would leave it.
      if (stack.empty()) return false;
      stack.pop_back();
      continue;
    }
    std::string cand = root;
    for (const std::string& s : stack) cand += "/" + s;
    cand += "/" + comp;
    struct stat st;
    if (::lstat(cand.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      // The counter is shared by the whole recursion; a count per level would never stop two links
      // that point at each other.
      if (++hops > kMaxLinkHops) return false;
      std::string text(4096, '\0');
      const ssize_t n = ::readlink(cand.c_str(), text.data(), text.size());
      if (n < 0) return false;
      text.resize(static_cast<std::size_t>(n));
      // A link's text is read from the directory that holds the link, which is what `stack` names
      // at this point; the link's own name is not pushed. Example: with stack [a] and "/out/a/l"
      // pointing to "../b", walking "l/x" pops a, pushes b, and ends at [b, x].
      if (!ResolvesBeneath(root, stack, text, hops)) return false;
      continue;
    }
    stack.push_back(comp);
  }
  return true;
}

// The components of `path` (beneath `root`) below the root.
std::vector<std::string> Below(const std::string& root, const std::string& path) {
  if (path == root) return {};
  return Split(std::string_view(path).substr(root.size() + 1));
}

// Removes a file or link at `path` so that nothing there is followed; a
// missing path is fine, a directory is left for the caller's open to refuse.
Error RemoveNonDirectory(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? nullptr : errors::PathErrorFromErrno("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) return nullptr;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return errors::PathErrorFromErrno("remove", path, errno);
  }
  return nullptr;
}

// An existing directory is no failure, so callers need not ask first.
Error MkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return errors::PathErrorFromErrno("mkdir", dir, ec.value());
  return nullptr;
}

// For error messages: a printable type appears as itself, such as '6', and a control byte in hex,
// such as '\x07'. The quote and the backslash are in hex too, so that the quoted form stays
// readable.
std::string QuoteType(char type) {
  const auto c = static_cast<unsigned char>(type);
  if (c >= 0x20 && c < 0x7f && c != '\'' && c != '\\') return fmt::format("'{}'", type);
  return fmt::format("'\\x{:02x}'", c);
}

// The tar type byte of an entry as libarchive reports it.
char TarType(archive_entry* e) {
  // Asked first because a hard link's file type does not mark it as a link; taken by file type
  // alone it would be unpacked as a regular file.
  if (archive_entry_hardlink(e) != nullptr) return '1';
  switch (archive_entry_filetype(e)) {
    case AE_IFREG: return '0';
    case AE_IFLNK: return '2';
    case AE_IFCHR: return '3';
    case AE_IFBLK: return '4';
    case AE_IFDIR: return '5';
    case AE_IFIFO: return '6';
    default: return '?';
  }
}

using apkhash::ArchiveError;
using apkhash::ArchivePtr;
using apkhash::EntryFileName;
using apkhash::EntryPathname;
using apkhash::OpenZip;
using apkhash::Utf8EntryNames;

// What an unpack may write: declared sizes and written bytes against the
// archive's bound, and the file system's free space against the floor.
// Shared by the zip workers.
class WriteBudget {
 public:
  // `dir` must exist by the first Take. The free space cannot be read otherwise, and Take then
  // lets the write go ahead.
  WriteBudget(std::string archive, std::string dir, std::uint64_t limit)
      : archive_(std::move(archive)), dir_(std::move(dir)), limit_(limit) {}

  // Entries that declare `total` bytes in all.
  Error Declared(std::uint64_t total) const {
    if (total <= limit_) return nullptr;
    return errors::Wrapf(ErrArchiveTooLarge, "{} declares {} bytes, more than its bound of {}",
                         archive_, total, limit_);
  }

  // Before `n` more bytes are written.
  Error Take(std::uint64_t n) {
    // The bytes are claimed in one atomic step before they are written, so two workers cannot both
    // use the last free part of the bound. A claim that fails is not given back; the unpack ends
    // anyway.
    const std::uint64_t before = written_.fetch_add(n);
    const std::uint64_t after = before + n;
    if (after > limit_) {
      return errors::Wrapf(ErrArchiveTooLarge, "{} unpacks to more than its bound of {} bytes",
                           archive_, limit_);
    }
    // Looks at the disk on the first write and whenever the total passes a multiple of 4 MiB.
    // Going from 3.5 to 4 MiB changes the quotient from 0 to 1 and checks; going from 4 to 4.5 MiB
    // does not.
    if (before != 0 && before / kFreeSpaceCheckStep == after / kFreeSpaceCheckStep) return nullptr;
    struct statvfs st {};
    if (::statvfs(dir_.c_str(), &st) != 0) return nullptr;  // the write itself will tell
    const std::uint64_t block = st.f_frsize != 0 ? st.f_frsize : st.f_bsize;
    // f_bavail counts the blocks open to unprivileged users, so space reserved for root is not
    // counted as free.
    const std::uint64_t free = block * static_cast<std::uint64_t>(st.f_bavail);
    // The bytes about to be written are added to the floor, because they are not on the disk yet.
    if (free >= kUnpackFreeSpaceFloor + std::min(n, kFreeSpaceCheckStep)) return nullptr;
    // Carries ENOSPC, as a full disk would, so UncompressFile treats both alike and removes the
    // partial folder.
    return errors::Wrapf(errors::FromErrno(ENOSPC),
                         "unpack {}: free space of {} ({} bytes) is below the floor of {} bytes",
                         archive_, dir_, free, kUnpackFreeSpaceFloor);
  }

 private:
  const std::string archive_;
  const std::string dir_;
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> written_{0};
};

// The archive `path` declares `declared` entries, more than the bound, or
// (with 0) its entries passed the bound as they were read.
Error TooManyEntries(const std::string& path, std::uint64_t declared) {
  if (declared != 0) {
    return errors::Wrapf(ErrArchiveTooLarge, "{} declares {} entries, more than its bound of {}",
                         path, declared, kUnpackEntryLimit);
  }
  return errors::Wrapf(ErrArchiveTooLarge, "{} holds more entries than its bound of {}", path,
                       kUnpackEntryLimit);
}

// Takes the last byte first, so the bytes 01 02 give 0x0201, which is 513. `n` may be at most 8,
// the width of the result.
std::uint64_t LittleEndian(const unsigned char* p, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The entry count that the zip file's end-of-central-directory record (or
// its zip64 form) declares, read from the file's tail; 0 when no record is
// found, which leaves the judgement to the reader and the listing.
std::uint64_t ZipDeclaredEntries(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // 22 bytes is the size of the smallest end record, and so of the smallest zip file.
  if (::fstat(fd, &st) != 0 || st.st_size < 22) return 0;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // The record is 22 bytes followed by a comment of at most 65535.
  const std::uint64_t span = std::min<std::uint64_t>(size, 22 + 65535);
  std::vector<unsigned char> tail(span);
  // Reads exactly `n` bytes at an absolute offset or fails. The end of the file counts as failure,
  // so a bad offset in a damaged archive ends up here.
  const auto pread_all = [fd](unsigned char* buf, std::size_t n, std::uint64_t at) {
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(at + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<std::size_t>(r);
    }
    return true;
  };
  if (!pread_all(tail.data(), tail.size(), size - span)) return 0;
  // Runs from the last place where a whole record fits back to the start of the tail, because the
  // record stands at the end of the file. With a tail of 100 bytes, i goes from 78 down to 0.
  for (std::size_t i = span - 22 + 1; i-- > 0;) {
    const unsigned char* r = tail.data() + i;
    if (!(r[0] == 'P' && r[1] == 'K' && r[2] == 5 && r[3] == 6)) continue;
    const std::uint64_t count = LittleEndian(r + 10, 2);
    // The count field has 16 bits; 0xFFFF means that the real number is in the zip64 record. If
    // that record cannot be read, 65535 itself is returned.
    if (count != 0xFFFF) return count;
    // Zip64: the locator stands just before the record and gives the
    // offset of the zip64 record, whose count is 8 bytes at its offset 32.
    const std::uint64_t at = size - span + i;
    // Keeps `at - 20` below from wrapping around when there is no room for a locator.
    if (at < 20) return count;
    unsigned char loc[20];
    if (!pread_all(loc, sizeof loc, at - 20) ||
        !(loc[0] == 'P' && loc[1] == 'K' && loc[2] == 6 && loc[3] == 7)) {
      return count;
    }
    unsigned char rec[40];
    if (!pread_all(rec, sizeof rec, LittleEndian(loc + 8, 8)) ||
        !(rec[0] == 'P' && rec[1] == 'K' && rec[2] == 6 && rec[3] == 6)) {
      return count;
    }
    return LittleEndian(rec + 32, 8);
  }
  return 0;
}

// The entry's name (a zip's in UTF-8, see EntryFileName), or an error naming
// its position.
Result<std::string> NameOf(archive* a, archive_entry* e, const std::string& path, std::size_t pos,
                           bool zip) {
  // `pos` is used only for the message: with no readable name, the position is all that can
  // identify the entry.
  std::optional<std::string> name = zip ? EntryFileName(e) : EntryPathname(e);
  if (!name) {
    return tl::unexpected(errors::Newf("read {}: entry {} has a name that cannot be read: {}", path,
                                       pos, ArchiveError(a)));
  }
  return std::move(*name);
}

// Prefers the UTF-8 form and falls back to the plain one. The result can still be null; callers
// turn that into an empty text. The pointer belongs to the entry, so it must be copied before the
// next header is read.
const char* LinkText(archive_entry* e, bool hard) {
  const char* u = hard ? archive_entry_hardlink_utf8(e) : archive_entry_symlink_utf8(e);
  if (u != nullptr) return u;
  return hard ? archive_entry_hardlink(e) : archive_entry_symlink(e);
}

// ---- files

// Writes the file `target`, opened with O_WRONLY | O_CREAT | O_NOFOLLOW |
// O_CLOEXEC, `flags` and `perm`, from `next`: each call gives the next bytes,
// nothing at the end, or the failure that ends the file. Every piece is
// written whole (a short write goes on with the rest, an interrupted one is
// tried again) and counts on the disk-written metric and, with a `step`, as
// processed. A failed close is the result when nothing failed before it.
template <typename Next>
Error WriteFile(const std::string& target, int flags, mode_t perm, StepResult* step, Next&& next) {
  // O_NOFOLLOW makes the open fail when the last component is a link; links in the directories
  // above it are still followed. An existing file keeps its mode, as `perm` applies only to a new
  // one.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, perm);
  if (fd < 0) return errors::PathErrorFromErrno("open", target, errno);
  Error err;
  for (;;) {
    // The view has to stay valid until `next` is called again, which lets callers return a view
    // into one reused buffer.
    Result<std::string_view> piece = next();
    if (!piece) {
      err = piece.error();
      break;
    }
    if (piece->empty()) break;
    std::size_t off = 0;
    while (off < piece->size() && !err) {
      const ssize_t w = ::write(fd, piece->data() + off, piece->size() - off);
      if (w < 0) {
        if (errno != EINTR) err = errors::PathErrorFromErrno("write", target, errno);
        continue;
      }
      off += static_cast<std::size_t>(w);
      composer::metrics::AddDiskWritten(static_cast<std::uint64_t>(w));
      if (step != nullptr) step->AddProcessed(static_cast<std::uint64_t>(w));
    }
    if (err) break;
  }
  // Closed on the error paths too, but an earlier failure is kept because it is the cause. A file
  // that failed partway stays on disk.
  if (::close(fd) != 0 && !err) err = errors::PathErrorFromErrno("close", target, errno);
  return err;
}

// ---- tar.zst

struct TarSource {
  int fd = -1;
  StepResult* step = nullptr;
  std::vector<char> buf = std::vector<char>(kReadBlock);
};

la_ssize_t TarRead(archive*, void* data, const void** out) {
  auto* src = static_cast<TarSource*>(data);
  ssize_t n;
  // A signal may interrupt the read before it has any data; that is neither an error nor the end
  // of the file.
  do {
    n = ::read(src->fd, src->buf.data(), src->buf.size());
  } while (n < 0 && errno == EINTR);
  // A negative result is how libarchive is told of a failure, while 0 means the end of the file.
  if (n < 0) return -1;
  if (n > 0) {
    const std::uint64_t next = src->step->Processed() + static_cast<std::uint64_t>(n);
    // Held at the total, which was taken from the file's size before reading: a file that grew
    // since would push the progress past 100 percent.
    src->step->SetProcessed(std::min(src->step->Total(), next));
  }
  *out = src->buf.data();
  return n;
}

Error WriteTarFile(const Context& ctx, const std::string& target, archive_entry* e, archive* a,
                   std::vector<char>& buf, WriteBudget& budget) {
  // Only the rwx bits are taken, so setuid, setgid and sticky are dropped. A mode of 0 would leave
  // a file that its owner cannot read, so it becomes 0644.
  mode_t perm = archive_entry_perm(e) & 0777;
  if (perm == 0) perm = 0644;
  // Clears the name first, because O_EXCL below fails on anything that exists. A directory is left
  // in place, and the open then reports it.
  RETURN_IF_ERROR(RemoveNonDirectory(target));
  // The tar's progress is the compressed bytes read (TarRead), not these.
  return WriteFile(target, O_EXCL, perm, nullptr, [&]() -> Result<std::string_view> {
    // Asked before each piece, so a cancel takes effect within one large file and not only between
    // entries.
    RETURN_IF_ERROR(ComposerContextErr(ctx));
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return Fail(errors::Newf("read tar entry failed: {}", ArchiveError(a)));
    if (n > 0) RETURN_IF_ERROR(budget.Take(static_cast<std::uint64_t>(n)));
    return std::string_view(buf.data(), static_cast<std::size_t>(n));
  });
}

// Reads the stream once, front to back, on one thread; entries are checked and written as they
// come. An archive refused halfway has therefore already put its earlier entries on disk, and the
// caller decides whether to remove them.
Error UncompressTarZstd(const Context& ctx, const std::string& path, const std::string& to_dir,
                        StepResult& step) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(path, ec);
  if (ec) return errors::PathErrorFromErrno("stat", path, ec.value());
  // The total is the compressed size, in line with TarRead, which counts compressed bytes. The
  // unpacked size of a tar is not known before it has been read through.
  step.SetTotal(size);
  RETURN_IF_ERROR(MkdirAll(to_dir));
  const Utf8EntryNames utf8;
  WriteBudget budget(path, to_dir, UnpackLimit(size));
  std::uint64_t declared = 0;
  TarSource src;
  src.step = &step;
  src.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (src.fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  // Declared before the archive reader, and so destroyed after it: the descriptor stays open as
  // long as libarchive may read from it.
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } fd_closer{src.fd};
  const std::string root = CleanPath(to_dir);

  ArchivePtr a(archive_read_new());
  if (!a || archive_read_support_format_tar(a.get()) != ARCHIVE_OK ||
      archive_read_append_filter(a.get(), ARCHIVE_FILTER_ZSTD) != ARCHIVE_OK ||
      archive_read_open(a.get(), &src, nullptr, TarRead, nullptr) != ARCHIVE_OK) {
    return errors::Newf("create zstd reader failed: {}", a ? ArchiveError(a.get()) : "no memory");
  }
  std::vector<char> buf(kCopyBuffer);
  std::size_t entries = 0;
  for (;;) {
    RETURN_IF_ERROR(ComposerContextErr(ctx));
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN still gives a usable entry; anything worse ends the unpack.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return errors::Newf("read tar entry failed: {}", ArchiveError(a.get()));
    }
    // Compared before the count is raised, so exactly kUnpackEntryLimit entries are accepted and
    // the next one is refused.
    if (entries >= kUnpackEntryLimit) return TooManyEntries(path, 0);
    ASSIGN_OR_RETURN(const std::string name, NameOf(a.get(), e, path, entries++, false));
    ASSIGN_OR_RETURN(std::string target, SafeExtractPath(root, name));
    const char type = TarType(e);
    if (type == '0') {
      // Added up as headers arrive and checked before the file is opened, so an entry that
      // declares too much is refused before its data is read. A negative size counts as 0.
      declared += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e)));
      RETURN_IF_ERROR(budget.Declared(declared));
    }
    switch (type) {
      case '0': {
        RETURN_IF_ERROR(EnsureNoSymlinkPrefix(root, target));
        RETURN_IF_ERROR(MkdirAll(Dir(target)));
        RETURN_IF_ERROR(WriteTarFile(ctx, target, e, a.get(), buf, budget));
        break;
      }
      case '1': {
        RETURN_IF_ERROR(EnsureNoSymlinkPrefix(root, target));
        RETURN_IF_ERROR(MkdirAll(Dir(target)));
        const char* link_c = LinkText(e, true);
        const std::string link_name = link_c ? link_c : "";
        // A hard link's name is read from the archive's root, unlike a symlink's text, which is
        // read from the link's own directory.
        ASSIGN_OR_RETURN(std::string source, SafeExtractPath(root, link_name));
        std::vector<std::string> stack;
        int hops = 0;
        std::string rel;
        for (const std::string& c : Below(root, source)) rel += (rel.empty() ? "" : "/") + c;
        // The walk starts at the root with an empty stack and follows the links on the way to the
        // source, since linkat would follow those in its directories as well.
        if (!ResolvesBeneath(root, stack, rel, hops)) {
          return errors::Newf("invalid path in tar.zst: {}", link_name);
        }
        RETURN_IF_ERROR(RemoveNonDirectory(target));
        // With flags 0 linkat does not follow a link in the last component: if the source is a
        // symlink, the new name refers to that symlink itself.
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), 0) != 0) {
          return errors::Newf("link {} {}: {}", source, target, std::strerror(errno));
        }
        break;
      }
      case '2': {
        RETURN_IF_ERROR(EnsureNoSymlinkPrefix(root, target));
        RETURN_IF_ERROR(MkdirAll(Dir(target)));
        const char* text_c = LinkText(e, false);
        const std::string text = text_c ? text_c : "";
        RETURN_IF_ERROR(ValidateSymlinkTarget(root, target, text));
        // The walk starts in the link's directory. Its components can be taken as they stand
        // because EnsureNoSymlinkPrefix found no link among them.
        std::vector<std::string> stack = Below(root, Dir(target));
        int hops = 0;
        if (!ResolvesBeneath(root, stack, text, hops)) {
          return errors::Newf("invalid symlink target in tar.zst: {}", text);
        }
        RETURN_IF_ERROR(RemoveNonDirectory(target));
        if (::symlink(text.c_str(), target.c_str()) != 0) {
          return errors::Newf("symlink {} {}: {}", text, target, std::strerror(errno));
        }
        break;
      }
      case '5': {
        RETURN_IF_ERROR(EnsureNoSymlinkPrefix(root, target));
        std::error_code mk;
        const bool made = fs::create_directories(target, mk);
        if (mk) return errors::PathErrorFromErrno("mkdir", target, mk.value());
        const mode_t perm = archive_entry_perm(e) & 0777;
        // Only a directory made here gets the archive's mode; one that existed keeps its own. The
        // explicit chmod is needed because create_directories takes no mode.
        if (made && perm != 0) ::chmod(target.c_str(), perm);
        break;
      }
      // Devices, FIFOs and unknown types end the whole unpack instead of being skipped.
      default: return errors::Newf("unsupported tar entry type {} for {}", QuoteType(type), name);
    }
  }
  // The reader may stop before the last bytes of the file, so the progress is set to the full
  // total at the end.
  step.SetProcessed(step.Total());
  return nullptr;
}

// ---- zip

struct ZipEntry {
  // Counts directories too, because a worker finds its entry by counting headers. For a directory,
  // a file, a directory and a file, the two files have positions 1 and 3 but indexes 0 and 1 in
  // `files`.
  std::size_t position;  // in archive order
  std::string name;
  std::uint64_t size = 0;
  mode_t perm = 0644;
  bool symlink = false;
};

// A check on the text alone, as in SafeExtractPath but with the zip's error. The unpack of a zip
// makes no links: a link entry becomes an ordinary file that holds the link's text.
Result<std::string> ZipTarget(const std::string& root, const std::string& name) {
  std::string target = CleanPath(root + "/" + name);
  if (!Within(root, target)) return tl::unexpected(errors::New("invalid path in zip"));
  return target;
}

Error WriteZipEntry(const Context& ctx, archive* a, const ZipEntry& entry,
                    const std::string& target, std::vector<char>& buf, StepResult& step,
                    WriteBudget& budget) {
  RETURN_IF_ERROR(MkdirAll(Dir(target)));
  // A cancelled run ends the file quietly: the caller reads the cause from
  // its context.
  return WriteFile(target, O_TRUNC, entry.perm, &step, [&]() -> Result<std::string_view> {
    // An empty piece means the end of the file to WriteFile, so the file stays short and no error
    // is returned. The worker's loop then sees the ended context and stops.
    if (ctx.Done()) return std::string_view();
    const la_ssize_t n = archive_read_data(a, buf.data(), buf.size());
    if (n < 0) return Fail(errors::Newf("read zip entry {}: {}", entry.name, ArchiveError(a)));
    if (n > 0) RETURN_IF_ERROR(budget.Take(static_cast<std::uint64_t>(n)));
    return std::string_view(buf.data(), static_cast<std::size_t>(n));
  });
}

// Two passes. The first lists all entries on one reader and checks their number and declared
// sizes, so an archive over those bounds is refused before anything is written. The second makes
// the directories, then lets workers share out the files, each with its own reader because a
// libarchive reader cannot be shared between threads.
Error UncompressZip(const Context& ctx, const std::string& path, const std::string& to_dir,
                    StepResult& step) {
  std::vector<ZipEntry> files;
  std::vector<std::string> dirs;
  std::vector<std::string> link_texts;  // by file index; the data of link entries
  std::error_code size_ec;
  const std::uintmax_t archive_size = fs::file_size(path, size_ec);
  if (size_ec) return errors::PathErrorFromErrno("stat", path, size_ec.value());
  WriteBudget budget(path, to_dir, UnpackLimit(archive_size));
  // The count is judged before the reader takes in the central directory.
  if (const std::uint64_t declared = ZipDeclaredEntries(path); declared > kUnpackEntryLimit) {
    return TooManyEntries(path, declared);
  }
  {
    const Utf8EntryNames utf8;
    ASSIGN_OR_RETURN(ArchivePtr a, OpenZip(path));
    std::uint64_t total = 0;
    for (std::size_t pos = 0;; ++pos) {
      archive_entry* e = nullptr;
      const int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        return errors::Newf("read zip {}: {}", path, ArchiveError(a.get()));
      }
      if (pos >= kUnpackEntryLimit) return TooManyEntries(path, 0);
      ASSIGN_OR_RETURN(std::string name, NameOf(a.get(), e, path, pos, true));
      if (archive_entry_filetype(e) == AE_IFDIR) {
        dirs.push_back(std::move(name));
        continue;
      }
      ZipEntry z;
      z.position = pos;
      z.name = std::move(name);
      z.perm = archive_entry_perm(e) & 0777;
      if (z.perm == 0) z.perm = 0644;
      z.symlink = archive_entry_filetype(e) == AE_IFLNK;
      const char* text = z.symlink ? LinkText(e, false) : nullptr;
      // Pushed for each file, empty when it is no link, to keep the index the same as in `files`.
      link_texts.push_back(text ? text : "");
      // A link counts with the length of its text, since those are the bytes that will be written
      // and added to the progress.
      z.size = z.symlink
                   ? link_texts.back().size()
                   : static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(e)));
      total += z.size;
      files.push_back(std::move(z));
    }
    RETURN_IF_ERROR(budget.Declared(total));
    step.SetTotal(total);
  }
  RETURN_IF_ERROR(MkdirAll(to_dir));
  const std::string root = CleanPath(to_dir);
  // Made before the workers start, so empty directories exist too; a file's own parents are made
  // again where needed.
  for (const std::string& d : dirs) {
    ASSIGN_OR_RETURN(std::string target, ZipTarget(root, d));
    RETURN_IF_ERROR(MkdirAll(target));
  }
  // Without files the worker count below would come out as 0, so the result is settled here.
  if (files.empty()) {
    step.SetProcessed(step.Total());
    return nullptr;
  }

  // Derived from the caller's context with a cause: either the caller or the first failing worker
  // ends it, and the other workers then stop as well.
  auto [dctx, cancel] = context::WithCancelCause(ctx);
  const unsigned cpus = std::thread::hardware_concurrency();
  const std::size_t workers =
      std::min<std::size_t>(files.size(), std::clamp<unsigned>(cpus == 0 ? 2 : cpus, 2, 8));
  std::atomic<std::size_t> next{0};
  // The locals are captured by reference, which holds because GoAndWait returns only after the
  // workers are done. The two init-captures are there because C++17 lambdas cannot capture
  // structured bindings.
  auto work = [&, dctx = dctx, cancel = cancel] {
    const Utf8EntryNames utf8;
    Result<ArchivePtr> opened = OpenZip(path);
    if (!opened) {
      cancel(opened.error());
      return;
    }
    archive* a = opened->get();
    std::vector<char> buf(kCopyBuffer);
    std::size_t at = 0;  // the position of the next header this reader gives
    while (!dctx.Done()) {
      // Hands out the indexes in rising order, so the entries that one worker gets also rise in
      // archive position. A reader that can only go forward depends on this.
      const std::size_t k = next.fetch_add(1);
      if (k >= files.size()) return;
      const ZipEntry& entry = files[k];
      archive_entry* e = nullptr;
      bool found = false;
      // Skips the headers of entries that other workers took. With at = 0 and an entry at position
      // 3 it reads headers 0 to 3, finds the last, and leaves at = 4 for the next round.
      while (at <= entry.position) {
        const int r = archive_read_next_header(a, &e);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN) break;
        found = at == entry.position;
        ++at;
      }
      // The listing saw this entry, so the reader failed or ended early, for instance because the
      // file changed between the two passes.
      if (!found) {
        cancel(errors::Newf("read zip entry {}: {}", entry.name, ArchiveError(a)));
        return;
      }
      Result<std::string> target = ZipTarget(root, entry.name);
      if (!target) {
        cancel(target.error());
        return;
      }
      Error err;
      if (entry.symlink) {
        // The link's text is the file's content.
        err = MkdirAll(Dir(*target));
        const std::string& text = link_texts[k];
        if (!err) err = budget.Take(text.size());
        if (!err) {
          // Makes the callback give the text once and then an empty piece, which WriteFile takes
          // as the end. An empty text ends at once and leaves an empty file.
          bool given = false;
          err = WriteFile(*target, O_TRUNC, entry.perm, &step, [&]() -> Result<std::string_view> {
            if (given) return std::string_view();
            given = true;
            return std::string_view(text);
          });
        }
      } else {
        err = WriteZipEntry(dctx, a, entry, *target, buf, step, budget);
      }
      if (err) {
        cancel(err);
        return;
      }
    }
  };
  std::vector<std::function<void()>> fns(workers, work);
  tasks::GoAndWait(std::move(fns), "unzip");
  // Workers return nothing; a failure shows only as the ended context, whose cause is turned into
  // the result. This must come before the progress is set to full.
  if (dctx.Done()) return ComposerContextErr(dctx);
  step.SetProcessed(step.Total());
  Log().Debugw("uncompress file done", "processed", step.Processed(), "total", step.Total());
  return nullptr;
}

}  // namespace

// The bound grows with the archive's size, but never below kUnpackMinLimit nor above
// kUnpackTotalCap. The division comes first so that the product cannot overflow: with a ratio of
// 100 and a cap of 1000, a size of 11 exceeds 10 and takes the cap, while a size of 10 is
// multiplied.
std::uint64_t UnpackLimit(std::uint64_t archive_size) {
  const std::uint64_t by_ratio = archive_size > kUnpackTotalCap / kUnpackRatioLimit
                                     ? kUnpackTotalCap
                                     : archive_size * kUnpackRatioLimit;
  return std::clamp(by_ratio, kUnpackMinLimit, kUnpackTotalCap);
}

// Returns at once with a result that the task fills in: progress while it runs, the error at
// Finish. The task holds its own reference, so the caller may drop the result early.
ComposerResultPtr UncompressFile(const Context& ctx, const std::string& archive_path,
                                 const std::string& to_dir) {
  Log().Debugw("uncompress file", "filePath", archive_path, "toDir", to_dir);
  auto step = std::make_shared<StepResult>();
  tasks::Go("uncompress-file", [step, ctx, archive_path, to_dir] {
    const auto began = Clock::now();
    struct stat st {};
    // Asked before the unpack creates the folder. A folder that was there before may hold other
    // files, so it must not be removed below. lstat also counts a link at that path as existing.
    const bool existed = ::lstat(to_dir.c_str(), &st) == 0;
    // Any format other than "tar.zst" goes to the zip reader, which reports an error of its own if
    // the file is no zip.
    Error err = DetectArchiveFormat(archive_path) == "tar.zst"
                    ? UncompressTarZstd(ctx, archive_path, to_dir, *step)
                    : UncompressZip(ctx, archive_path, to_dir, *step);
    // An unpack stopped by its bound or by the disk's floor leaves nothing
    // half-written behind (when it made the folder).
    if (err && !existed &&
        (errors::Is(err, ErrArchiveTooLarge) || errors::ErrnoOf(err) == ENOSPC)) {
      std::error_code ec;
      fs::remove_all(to_dir, ec);
      if (ec)
        Log().WithError(errors::New(ec.message())).Warnw("remove partial unpack", "toDir", to_dir);
    }
    Log().Debugw("uncompress file done", "cost", Clock::now() - began);
    // Comes last, after the clean-up, so whoever waits for the result finds the folder in its
    // final state.
    step->Finish(std::move(err));
  });
  return step;
}

}  // namespace lumora::android::android_gamemgr
