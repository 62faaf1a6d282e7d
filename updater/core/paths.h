// The path texts that the updater's file work and its privileged script
// share.
#pragma once

#include <string>

namespace lumora::updater {

// The folder that holds `path`, read lexically: the separators after the
// last name and those before it belong to neither ("/a/b.app/" and
// "/a//b.app" -> "/a", "/b.app" -> "/"); the root is its own folder; a path
// with no folder part gives "/".
std::string ParentOf(const std::string& path);

}  // namespace lumora::updater
