// Slash-separated path texts, cleaned lexically (nothing on disk is read),
// and the one reading of the disk that containment checks need (ResolveLinks).
//
// Pure functions, except that `ResolveLinks` reads the disk; any thread.
#pragma once

#include <string>
#include <string_view>

namespace lumora::core::pathx {

// The shortest equivalent path: no "." parts, no doubled separators, ".."
// applied (a rooted path drops ".." at its root, a relative one keeps leading
// ".."). The empty text and a path that cleans to nothing give ".".
std::string Clean(std::string_view path);

// The last element of the cleaned path: "/" for the root, "." for the empty
// text, the whole text when it has no separator.
std::string Base(std::string_view path);

// The path with the links of its existing leading part resolved (what the
// system opens), then cleaned; the rest, which does not exist, is joined as
// it is. On a failure to resolve, the cleaned path. A check that a path lies
// inside a folder compares the resolved texts of both.
std::string ResolveLinks(std::string_view path);

}  // namespace lumora::core::pathx
