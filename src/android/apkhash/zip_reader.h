// The zip reader (libarchive) that the package hash and the Android game
// manager's unpacking share: an owned reader, its error text, the open of a
// zip file with a seekable reader, and entry names read as UTF-8.
#pragma once

#include <locale.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"

struct archive;
struct archive_entry;

namespace lumora::android::apkhash {

struct ArchiveFree {
  void operator()(archive* a) const;
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The reader's last error, or "unknown archive error".
std::string ArchiveError(archive* a);

// A reader of the zip file at `path` ("open zip <path>: <reason>" on failure).
Result<ArchivePtr> OpenZip(const std::string& path);

// libarchive converts entry names to the locale's character set; in the C
// locale (this process never sets one: it may run inside a host program's
// process) a name flagged UTF-8 with a byte above 0x7f does not convert and
// comes back as none. While an instance lives, the calling thread alone
// reads in a UTF-8 locale (uselocale; the process's locale and other threads
// are untouched), so that the readers it opens and reads decode names as
// UTF-8. Without any UTF-8 locale on the system it changes nothing.
class Utf8EntryNames {
 public:
  Utf8EntryNames();
  ~Utf8EntryNames();
  Utf8EntryNames(const Utf8EntryNames&) = delete;
  Utf8EntryNames& operator=(const Utf8EntryNames&) = delete;

 private:
  locale_t previous_ = nullptr;
};

// The entry's name as stored: as UTF-8 when it carries the UTF-8 flag (or
// its bytes read as UTF-8), else its raw bytes (the locale's form when
// libarchive has no UTF-8 form); none when it has neither, which callers
// treat as damage. The package hash orders entries by these bytes.
std::optional<std::string> EntryPathname(archive_entry* e);

// The entry's name as a file name, always UTF-8: the stored name when it is
// valid UTF-8 (flagged, or what Info-ZIP on Unix writes without the flag),
// else the stored bytes read as code page 437, the zip format's character
// set for names without the flag. None as for EntryPathname.
std::optional<std::string> EntryFileName(archive_entry* e);

// `bytes` read as code page 437, in UTF-8.
std::string Cp437ToUtf8(std::string_view bytes);

}  // namespace lumora::android::apkhash
