// Test support: archive images for the disk-image tool (a tar file written
// with libarchive), made from a list of entries or from a directory tree.
#pragma once

#include <string>
#include <vector>

#include "core/errors/error.h"

namespace lumora::platform::diskimage::testing {

struct ImageEntry {
  enum Kind { kFile, kDir, kSymlink, kHardlink, kFifo };
  Kind kind = kFile;
  std::string name;     // as stored: may be absolute or hold ".." on purpose
  int mode = 0644;      // permission bits
  std::string content;  // file content, or the target of a link
};

Error WriteImage(const std::string& path, const std::vector<ImageEntry>& entries);

// The tree below `dir` (its entries' names relative to it), symbolic links
// kept as links.
Error WriteImageOfTree(const std::string& path, const std::string& dir);

}  // namespace lumora::platform::diskimage::testing
