// Flushing files and directories to stable storage.
//
// `FullSync` pushes an open file's data and metadata through to the storage
// medium: on macOS with F_FULLFSYNC (through the drive's own cache), falling
// back to fsync where the file system refuses the full flush; elsewhere with
// fsync. `SyncDir` flushes a directory's entries, so that a file created or
// renamed in it survives a power loss. Errors are path errors ("sync <path>:
// <cause>"). Any thread.
#pragma once

#include <string>

#include "core/errors/error.h"

namespace lumora::platform::filesync {

// Flushes the open file `fd`; `path` only names it in the error.
Error FullSync(int fd, const std::string& path);

// Opens the directory, flushes it and closes it.
Error SyncDir(const std::string& dir);

}  // namespace lumora::platform::filesync
