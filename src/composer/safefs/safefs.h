// File operations below a root directory that never leave it: the install
// engine's only way to touch the installation directory and its caches.
//
// A manifest names its files by relative, "/"-separated paths that come from
// the content server. Before such a name is joined to a directory it must pass
// `CheckName`: not empty, not absolute, no ".." component, no backslash and no
// NUL; otherwise ErrUnsafeName ("unsafe file name in manifest") wrapped with
// the name. Every operation below checks its name itself, so a refused name
// never reaches the file system.
//
// Below the root, no symbolic link is ever followed: every directory on the
// way is opened with O_NOFOLLOW (openat from the one before), and the final
// component is opened, created, changed or removed relative to its parent
// with O_NOFOLLOW / AT_SYMLINK_NOFOLLOW. A link in the middle of a path
// therefore answers ENOTDIR (as "a parent is not a directory"); a link at the
// end of a path answers ELOOP when it is opened as a file, and is itself
// removed (never its target) by Remove and RemoveAll. The root itself is the
// caller's choice and may be reached through links.
//
// Errors are errors::PathError values (op, root joined with the name, the
// system error), so errors::ErrnoOf gives the errno. Pure functions on the
// file system; any thread.
//
// Beside them sit the engine's raw file helpers: positioned reads and writes
// on a descriptor the caller owns (PwriteAll, PreadAll; errors are the bare
// system error, for the caller to wrap with its own path), and the atomic
// replacement of a state file at a path of the engine's own choosing, never a
// manifest name (WriteAtomic, RemoveTempFiles).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "core/filex/filex.h"

namespace lumora::composer::safefs {

inline const Error& ErrUnsafeName = errors::Sentinel("unsafe file name in manifest");

// True when `name` may be joined to a directory (see above).
bool IsSafeName(std::string_view name);
// Null for a safe name, else ErrUnsafeName wrapped with the name (quoted).
Error CheckName(std::string_view name);

// `root` joined with `name` by one "/".
std::string Join(std::string_view root, std::string_view name);

// An owned file descriptor (core/filex's).
using UniqueFd = core::filex::UniqueFd;

// Opens `name` below `root` with open(2) `flags` (O_NOFOLLOW and O_CLOEXEC are
// added) and `mode` for a created file. With `create_parents` the missing
// directories on the way are made with mode 0755.
Result<UniqueFd> OpenFile(const std::string& root, std::string_view name, int flags, mode_t mode,
                          bool create_parents);

// lstat of `name` below `root` (a final link is reported as a link).
Result<struct stat> Lstat(const std::string& root, std::string_view name);

// Makes the directory `name` and its missing parents (0755). An existing
// directory is success; a link or file on the way is an error.
Error MkdirAll(const std::string& root, std::string_view name);
// Makes the parent directories of `name` (0755).
Error MkdirParents(const std::string& root, std::string_view name);

// Removes a file or link (unlink), or an empty directory (rmdir).
Error Remove(const std::string& root, std::string_view name);
// rmdir only: fails with ENOTEMPTY for a directory that holds anything.
Error RemoveEmptyDir(const std::string& root, std::string_view name);
// Removes `name` and, for a directory, everything below it, never following a
// link. A missing path is success.
Error RemoveAll(const std::string& root, std::string_view name);

// Creates the symbolic link `name` pointing at `target` (text stored as is).
Error Symlink(const std::string& root, std::string_view name, const std::string& target);
// The target text of the link `name`.
Result<std::string> ReadLink(const std::string& root, std::string_view name);
// Sets the permission bits of the regular file or directory `name`; a link
// there is refused (ELOOP).
Error Chmod(const std::string& root, std::string_view name, mode_t mode);

// True when a link stored at `name` with the text `target` stays inside the
// root: `target` is relative, without NUL or backslash, and resolving it
// lexically from the link's directory never climbs above the root.
bool LinkTargetStaysInside(std::string_view name, std::string_view target);

// Writes `pieces` one after another from `offset` straight from their buffers
// (no joined copy), in as few pwritev calls as the system allows; retried on
// EINTR and after short writes. A call that writes nothing is EIO, so a full
// device never spins. Errors: the system error (errors::ErrnoOf gives it).
Error PwriteAll(int fd, std::vector<std::string_view> pieces, std::uint64_t offset);
// Reads exactly `size` bytes at `offset` into `data`; retried on EINTR and
// after short reads. The end of the file before `size` bytes is "unexpected
// EOF"; other failures are the system error.
Error PreadAll(int fd, char* data, std::size_t size, std::uint64_t offset);

// Replaces the file `path` with `content` (mode 0644 before the umask) so that
// a crash at any moment leaves either the old or the new file, never a torn
// one: the bytes go to a new file "<temp_prefix><random>.tmp" in the same
// directory (created exclusively, so concurrent saves never share one), are
// flushed to the disk, renamed over `path`, and the directory is flushed so the
// rename lasts. On failure the temporary file is removed and `path` keeps its
// old content. Errors: PathError "open", "write", "sync" (the temporary file)
// or "rename".
Error WriteAtomic(const std::string& path, std::string_view content, std::string_view temp_prefix);
// Removes the files "<temp_prefix>*.tmp" directly in `dir`: what saves that a
// crash interrupted left behind. Call it before any save of that prefix runs.
// Failures are ignored.
void RemoveTempFiles(const std::string& dir, std::string_view temp_prefix);

// The ten-character mode text of ls ("-rw-r--r--", "drwxr-xr-x"), with "L" as
// the first character for a symbolic link.
std::string ModeString(mode_t mode);

}  // namespace lumora::composer::safefs
