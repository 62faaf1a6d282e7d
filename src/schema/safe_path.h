// Checks for names and paths that the server hands out and that later become
// file-system paths: a package's install folder (PcPackageV2.install_path), a
// prerequisite's file name (DownloadObject.name) and a launch option's file
// (LaunchConfig.file_path). The records carry such texts unchanged; whoever
// joins one to a directory asks here first and refuses the text otherwise.
//
// The checks are lexical: they look at the text only, never at the file
// system, so a symbolic link inside the directory can still lead elsewhere.
// Both '/' and '\\' count as separators, so a text written for another
// platform's separator cannot climb out either. Pure functions; any thread.
#pragma once

#include <string_view>

namespace lumora::schema {

// True when `name` is exactly one entry name inside a directory: not empty,
// not "." or "..", and without '/', '\\' or NUL.
bool IsSafePathComponent(std::string_view name);

// True when `path` is a relative path that stays inside the directory it is
// joined to: not empty, no NUL, not absolute (no leading '/' or '\\'), no ".."
// component, and at least one component other than "." (so it names
// something inside the directory, not the directory itself). Empty components
// ("a//b") and "." components are allowed.
bool IsSafeRelativePath(std::string_view path);

}  // namespace lumora::schema
