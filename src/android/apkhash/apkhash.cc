#include "android/apkhash/apkhash.h"
#include "android/apkhash/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace lumora::android::apkhash {

void ArchiveFree::operator()(archive* a) const { archive_read_free(a); }

std::string ArchiveError(archive* a) {
  const char* s = archive_error_string(a);
  return s ? s : "unknown archive error";
}

Result<ArchivePtr> OpenZip(const std::string& path) {
  ArchivePtr a(archive_read_new());
  if (!a) return tl::unexpected(errors::New("no memory for the zip reader"));
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 64 * 1024) != ARCHIVE_OK) {
    return tl::unexpected(errors::Newf("open zip {}: {}", path, ArchiveError(a.get())));
  }
  return a;
}

namespace {

// One UTF-8 locale for LC_CTYPE, made once and never freed; null when the
// system has none.
locale_t Utf8Locale() {
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

Utf8EntryNames::Utf8EntryNames() {
  if (locale_t loc = Utf8Locale()) previous_ = uselocale(loc);
}

Utf8EntryNames::~Utf8EntryNames() {
  if (previous_ != nullptr) uselocale(previous_);
}

std::optional<std::string> EntryPathname(archive_entry* e) {
  if (const char* u = archive_entry_pathname_utf8(e)) return std::string(u);
  if (const char* m = archive_entry_pathname(e)) return std::string(m);
  return std::nullopt;
}

namespace {

constexpr std::string_view kMetaInf = "META-INF/";

struct Entry {
  std::size_t position;  // in the reader's order
  std::string name;
};

bool Hashed(archive_entry* e, std::string_view name) {
  return name.size() > 8 && name.substr(0, kMetaInf.size()) == kMetaInf &&
         archive_entry_filetype(e) != AE_IFDIR && name.back() != '/';
}

// The META-INF entries, sorted by name (ties in the reader's order).
Result<std::vector<Entry>> ListEntries(const std::string& path) {
  ASSIGN_OR_RETURN(ArchivePtr a, OpenZip(path));
  std::vector<Entry> out;
  for (std::size_t pos = 0;; ++pos) {
    archive_entry* e = nullptr;
    const int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
      return tl::unexpected(errors::Newf("read zip {}: {}", path, ArchiveError(a.get())));
    }
    // A name that cannot be read could be a META-INF one: an error, not an
    // entry silently left out of the hash.
    const std::optional<std::string> name = EntryPathname(e);
    if (!name) {
      return tl::unexpected(errors::Newf("read zip {}: entry {} has a name that cannot be read: {}",
                                         path, pos, ArchiveError(a.get())));
    }
    if (Hashed(e, *name)) out.push_back({pos, *name});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& x, const Entry& y) { return x.name < y.name; });
  return out;
}

Error HashEntries(const std::string& path, const std::vector<Entry>& entries,
                  core::digest::Md5Hasher& md5, std::vector<char>& buf) {
  ArchivePtr a;
  std::size_t next = 0;  // the reader's position of its next header
  for (const Entry& want : entries) {
    if (!a || want.position < next) {
      ASSIGN_OR_RETURN(a, OpenZip(path));
      next = 0;
    }
    archive_entry* e = nullptr;
    while (next <= want.position) {
      const int r = archive_read_next_header(a.get(), &e);
      if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
        return errors::Newf("read zip {}: {}", path,
                            r == ARCHIVE_EOF ? "entry vanished" : ArchiveError(a.get()));
      }
      ++next;
    }
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) {
        return errors::Newf("read zip entry {}: {}", want.name, ArchiveError(a.get()));
      }
      if (n == 0) break;
      md5.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
  }
  return nullptr;
}

Error HashTail(const std::string& path, std::uint64_t size, core::digest::Md5Hasher& md5,
               std::vector<char>& buf) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::PathErrorFromErrno("open", path, errno);
  Error err;
  off_t at = static_cast<off_t>(size - kTailSize);
  std::uint64_t left = kTailSize;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size()));
    const ssize_t n = ::pread(fd, buf.data(), want, at);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errors::PathErrorFromErrno("read", path, errno);
      break;
    }
    if (n == 0) break;  // the file shrank: hash what there is
    md5.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    at += n;
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return err;
}

}  // namespace

Result<std::string> ApkHash(const std::string& path) {
  const Utf8EntryNames utf8;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(errors::PathErrorFromErrno("stat", path, errno));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < kTailSize) return std::string();
  core::digest::Md5Hasher md5;
  std::vector<char> buf(kReadSize);
  ASSIGN_OR_RETURN(std::vector<Entry> entries, ListEntries(path));
  RETURN_IF_ERROR(HashEntries(path, entries, md5, buf));
  RETURN_IF_ERROR(HashTail(path, size, md5, buf));
  return md5.FinalHex();
}

}  // namespace lumora::android::apkhash
