// The platform's archive tool: `ditto -x -k <archive> <dir>` and
// `xattr -cr <dir>`.
//
// ExtractZip unpacks a PKZip archive into `dir` (which must exist) keeping
// each entry's permission bits, directories, files and symbolic links. It
// refuses, before writing anything of the entry, an absolute name, a name
// with a ".." component, a symbolic link whose target is absolute, a hard
// link, and writes through a link already unpacked; once unpacked, every
// symbolic link of the tree must resolve inside `dir`, else the links that
// lead out are removed and the call fails. Errors name the entry:
// "unsafe path in archive: <name>", "unsafe link in archive: <name> -> <target>".
// The context is checked between entries.
//
// ClearExtendedAttributes does nothing on this platform (the download
// quarantine marker does not exist here).
//
// Threads: any; no state.
#pragma once

#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::ditto {

Error ExtractZip(const Context& ctx, const std::string& archive, const std::string& dir);

Error ClearExtendedAttributes(const std::string& dir);

}  // namespace lumora::platform::ditto
