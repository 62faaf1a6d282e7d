/*
 * Reduces an APK to an MD5 hex digest of the contents of its META-INF files, taken in name order,
 * followed by the last kTailSize bytes of the file. ApkHash drives this in order: one pass over
 * the zip lists the entries, a second reads their data, and a plain read of the file adds the
 * tail, all into one hasher. Each step opens the path anew, so the file must not change during a
 * call. The zip helpers ahead of it open archives and turn entry names into UTF-8.
 */
#include "android/apkhash/apkhash.h"
#include "android/apkhash/zip_reader.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "core/digest/digest.h"

namespace lumora::android::apkhash {

void ArchiveFree::operator()(archive* a) const { archive_read_free(a); }

// libarchive gives null when it has recorded no error. The text is copied because it belongs to
// the archive and goes away with it.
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
  // The static initialiser runs once even when threads race here; the first name the system knows
  // wins.
  static const locale_t loc = [] {
    for (const char* name : {"C.UTF-8", "C.utf8", "en_US.UTF-8", "UTF-8"}) {
      if (locale_t l = newlocale(LC_CTYPE_MASK, name, static_cast<locale_t>(nullptr))) return l;
    }
    return static_cast<locale_t>(nullptr);
  }();
  return loc;
}

}  // namespace

// uselocale affects only the calling thread, so the object must be destroyed on the thread that
// made it, and nested ones in reverse order.
Utf8EntryNames::Utf8EntryNames() {
  if (locale_t loc = Utf8Locale()) previous_ = uselocale(loc);
}

Utf8EntryNames::~Utf8EntryNames() {
  if (previous_ != nullptr) uselocale(previous_);
}

// Falls back to the unconverted bytes when libarchive cannot give the name as UTF-8, so the result
// may be invalid UTF-8. The copy outlives the entry, which the next header read reuses.
std::optional<std::string> EntryPathname(archive_entry* e) {
  if (const char* u = archive_entry_pathname_utf8(e)) return std::string(u);
  if (const char* m = archive_entry_pathname(e)) return std::string(m);
  return std::nullopt;
}

namespace {

// The code points of the bytes 0x80 to 0xFF in code page 437, the character
// set of zip names that do not carry the UTF-8 flag (the lower half is ASCII).
constexpr std::uint16_t kCp437High[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

bool ValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    // Zero marks a byte that cannot start a sequence: 0x80 to 0xBF are continuation bytes, and
    // 0xC0 and 0xC1 could only begin overlong forms.
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (n == 0 || c > 0xF4 || i + n > s.size()) return false;
    // Keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
    std::uint32_t cp = c & (0x7F >> n);
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Smallest code point for each length, indexed by n, to reject overlong forms: E0 80 AF
    // decodes to 0x2F, below 0x800.
    constexpr std::uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return false;
    i += n;
  }
  return true;
}

// Writes at most three bytes, so cp must be below 0x10000; everything in kCp437High is.
void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Cannot fail, since each byte has a mapping: 0x82 picks kCp437High[2], 0x00E9, and becomes C3 A9.
std::string Cp437ToUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    AppendUtf8(out, c < 0x80 ? c : kCp437High[c - 0x80]);
  }
  return out;
}

// Only names that fail the UTF-8 check are converted; code page 437 bytes that happen to form
// valid UTF-8 stay as they are. The hash uses EntryPathname instead, so this conversion does not
// affect its order.
std::optional<std::string> EntryFileName(archive_entry* e) {
  std::optional<std::string> name = EntryPathname(e);
  if (name && !ValidUtf8(*name)) return Cp437ToUtf8(*name);
  return name;
}

namespace {

constexpr std::string_view kMetaInf = "META-INF/";

struct Entry {
  std::size_t position;  // in the reader's order
  std::string name;
};

// The prefix match is case-sensitive, and the trailing slash test also drops directories that are
// not typed as such.
bool Hashed(archive_entry* e, std::string_view name) {
  return name.size() > 8 && name.substr(0, kMetaInf.size()) == kMetaInf &&
         archive_entry_filetype(e) != AE_IFDIR && name.back() != '/';
}

// The META-INF entries, sorted by name (ties in the reader's order).
Result<std::vector<Entry>> ListEntries(const std::string& path) {
  ASSIGN_OR_RETURN(ArchivePtr a, OpenZip(path));
  std::vector<Entry> out;
  // pos counts every header, hashed or not, because HashEntries finds an entry again by counting
  // headers.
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
  // Stability keeps entries with equal names in archive order, so duplicates give the same digest
  // each time.
  std::stable_sort(out.begin(), out.end(),
                   [](const Entry& x, const Entry& y) { return x.name < y.name; });
  return out;
}

// The reader only moves forward while the entries come in name order, so it is reopened whenever
// the wanted one lies behind. For positions 5, 2, 7: reading 5 leaves next at 6, 2 forces a reopen
// and leaves next at 3, and 7 is reached without another. Names and lengths are not fed to the
// hasher, only contents.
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
    // Runs at least once, as want.position is not below next here, and stops with the wanted
    // entry's data ready to read.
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
      // Stricter than for headers: ARCHIVE_WARN is negative too, so a warning while reading data
      // fails the hash.
      if (n < 0) {
        return errors::Newf("read zip entry {}: {}", want.name, ArchiveError(a.get()));
      }
      if (n == 0) break;
      md5.Update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    }
  }
  return nullptr;
}

// size must be at least kTailSize, or the unsigned subtraction for the start offset wraps; ApkHash
// checks this first.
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
      // Leaves the loop rather than returning, so that the descriptor is still closed.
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
  // Must be in place before ListEntries reads names, since libarchive converts them using the
  // thread's locale.
  const Utf8EntryNames utf8;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return tl::unexpected(errors::PathErrorFromErrno("stat", path, errno));
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // A file too small for a tail is a success with an empty string, which callers must tell apart
  // from a digest.
  if (size < kTailSize) return std::string();
  core::digest::Md5Hasher md5;
  std::vector<char> buf(kReadSize);
  ASSIGN_OR_RETURN(std::vector<Entry> entries, ListEntries(path));
  RETURN_IF_ERROR(HashEntries(path, entries, md5, buf));
  RETURN_IF_ERROR(HashTail(path, size, md5, buf));
  return md5.FinalHex();
}

}  // namespace lumora::android::apkhash
