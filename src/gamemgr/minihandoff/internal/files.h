// Directory listing and file removal for the hand-off files. Module-private.
#pragma once

#include <string>
#include <vector>

#include "core/errors/error.h"

namespace lumora::gamemgr::minihandoff::internal {

struct DirEntry {
  std::string name;
  bool is_dir = false;  // a link counts as what it is, not what it names
};

// The entries of `dir` by name ("." and ".." left out); the failure of
// opening or reading it as an errors::PathError (ENOENT when it is absent).
Result<std::vector<DirEntry>> ListDir(const std::string& dir);

// Removes the file; its failure as an errors::PathError (ENOENT when it is
// absent).
Error RemoveFile(const std::string& path);

// The failure is the file system's "no such file" (ENOENT somewhere in the
// chain).
bool IsNotExist(const Error& err);

}  // namespace lumora::gamemgr::minihandoff::internal
