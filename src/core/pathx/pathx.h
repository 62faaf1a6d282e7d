// Slash-separated path texts, cleaned lexically (nothing on disk is read).
#pragma once

#include <string>
#include <string_view>

namespace lumora::core::pathx {

// The shortest equivalent path: no "." parts, no doubled separators, ".."
// applied (a rooted path drops ".." at its root, a relative one keeps leading
// ".."). The empty text and a path that cleans to nothing give ".".
std::string Clean(std::string_view path);

}  // namespace lumora::core::pathx
