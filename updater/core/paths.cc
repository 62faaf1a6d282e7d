/*
 * Works out a path's folder from its text alone, without touching the disk.
 */
#include "updater/core/paths.h"

#include <filesystem>

namespace lumora::updater {

std::string ParentOf(const std::string& path) {
  // A trailing separator leaves an empty last name, so "/a/b.app/" first steps back to "/a/b.app".
  std::filesystem::path p(path);
  while (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  const std::filesystem::path parent = p.parent_path();
  return parent.empty() ? std::string("/") : parent.string();
}

}  // namespace lumora::updater
