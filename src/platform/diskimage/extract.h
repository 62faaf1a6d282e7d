// The disk-image tool's side of an attach: an archive image extracted into a
// directory (libarchive).
//
// `ExtractImage` extracts the archive `image` into the existing directory
// `dest`: regular files, directories, symbolic links (as links, their targets
// unchanged) and hard links, with their permission bits; owners and times are
// not restored. An entry whose name (or hard-link target) is absolute or has
// a ".." element, that would be written through a symbolic link, or that is
// none of those kinds (a device, a pipe) fails the whole extraction; what was
// written stays for the caller to remove. Changes the process's working
// directory: for the tool's own process only.
#pragma once

#include <string>

#include "core/errors/error.h"

namespace lumora::platform::diskimage {

Error ExtractImage(const std::string& image, const std::string& dest);

}  // namespace lumora::platform::diskimage
