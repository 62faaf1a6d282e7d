// The folders where the installation keeps the back end's resource files (the
// console page's libraries and fonts, the sealed log-service record), found
// relative to the file that holds this code: the `lumora` program or
// `lumora.dylib`, whichever the process loaded (inside the add-on's host the
// library, not the host). No path of the build machine is compiled in.
//
//   <folder of that file>/../share/lumora   the build tree (bin/ and lib/ beside
//                                           share/) and a Unix-style installation
//   <folder of that file>/../Resources      the application bundle (Contents/MacOS
//                                           or Contents/Frameworks beside
//                                           Contents/Resources)
//
// Only folders that exist are listed, in this order; the file's place is
// looked up once per process. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumora::core::procself {

inline constexpr std::string_view kShareFolder = "share/lumora";

std::vector<std::string> ResourceDirs();

// The first resource folder that holds `relative` joined with it; empty when
// none does.
std::string FindResource(std::string_view relative);

namespace internal {
// Replaces the resource folders (nullopt restores them). Tests only.
void SetResourceDirsForTesting(std::optional<std::vector<std::string>> dirs);
// The candidate folders for a code file at `path`, existing or not.
std::vector<std::string> ResourceDirsBeside(const std::string& path);
}  // namespace internal

}  // namespace lumora::core::procself
