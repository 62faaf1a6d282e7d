// The zip reader (libarchive) that the package hash and the Android game
// manager's unpacking share: an owned reader, its error text and the open of
// a zip file with a seekable reader.
#pragma once

#include <memory>
#include <string>

#include "core/errors/error.h"

struct archive;

namespace lumora::android::apkhash {

struct ArchiveFree {
  void operator()(archive* a) const;
};
using ArchivePtr = std::unique_ptr<archive, ArchiveFree>;

// The reader's last error, or "unknown archive error".
std::string ArchiveError(archive* a);

// A reader of the zip file at `path` ("open zip <path>: <reason>" on failure).
Result<ArchivePtr> OpenZip(const std::string& path);

}  // namespace lumora::android::apkhash
