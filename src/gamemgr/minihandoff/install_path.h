// The install-location rules of the managed games directory, and the path
// redaction of log texts.
//
// The Mini downloader describes where a game goes in the Windows layout of
// the managed games directory: a drive letter and the folder
// "Lumora\PC Games" at the root of that drive. These are plain text rules and
// run here with this platform's path handling: "/" is the only separator, a
// path has no drive, a backslash is an ordinary character, and a path is
// absolute when it begins with "/". So drive D with the folder "Game A"
// expects the directory "D:\Lumora\PC Games/Game A", which no absolute path
// of this platform equals.
//
// Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::gamemgr::minihandoff {

inline const Error& ErrInstallDrive =
    errors::Sentinel("install drive must be a Windows drive letter");
inline const Error& ErrInstallPathRelative = errors::Sentinel("install path must be relative");
inline const Error& ErrInstallPathTraversal =
    errors::Sentinel("install path must not traverse directories");
inline const Error& ErrInstallPathTrailingDot =
    errors::Sentinel("install path contains a component with a trailing dot or space");
inline const Error& ErrInstallPathWindowsChar =
    errors::Sentinel("install path contains an invalid Windows character");
inline const Error& ErrInstallPathControlChar =
    errors::Sentinel("install path contains a control character");
inline const Error& ErrInstallPathReservedName =
    errors::Sentinel("install path contains a Windows reserved device name");
inline const Error& ErrInstallPathEscapes =
    errors::Sentinel("install path escapes the managed game directory");

// Trimmed; one ASCII letter, or a letter, ":" and only slashes and
// backslashes after it: that letter in upper case. Else ErrInstallDrive.
Result<std::string> NormalizeInstallDrive(std::string_view drive);

// Backslashes read as "/". Refused when empty after trimming, ".", rooted or
// beginning with a drive ("X:"); then, per component, "." and ".." are
// refused and every other non-empty component must have no trailing dot or
// space, none of < > : " | ? *, no control character (U+0000-U+001F,
// U+007F-U+009F) and no reserved device name (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9 before the first dot, any case). The first broken rule is returned.
Error ValidateInstallPath(std::string_view path);

// "<drive>:\Lumora\PC Games" joined with the trimmed folder path by "/" and
// cleaned; the errors of the drive and the path as they are, and
// ErrInstallPathEscapes when the result leaves the base.
Result<std::string> InstallDirForDrive(std::string_view drive, std::string_view folder);

// Success when `install_dir` is the expected directory (SameWindowsPath);
// else "install dir "<given>" does not match expected path "<expected>"".
Error ValidateInstallDirForDrive(std::string_view install_dir, std::string_view drive,
                                 std::string_view folder);

// Both paths cleaned and compared with Unicode simple case folding.
bool SameWindowsPath(std::string_view a, std::string_view b);
// `path` lies inside `base` (or is it): the relative path from the cleaned
// base to the cleaned path exists and does not climb out. A relative and an
// absolute path never contain each other.
bool PathWithin(std::string_view base, std::string_view path);

// An error with the same message in which the paths of the file operation it
// holds (a two-path link error, a one-path path error) and every quoted
// Windows-looking path ("C:\\...", "c:/...", "\\\\server...") are replaced by
// "[path]". A new plain error: the causes are not kept. Null stays null.
Error RedactLogPaths(const Error& err);

}  // namespace lumora::gamemgr::minihandoff
