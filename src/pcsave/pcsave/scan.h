// Scanning a save directory into a manifest.
//
// `Scan` resolves the save directory (ResolveDir) and walks it without
// following links, directories in the lexical order of their entries, each
// directory's entries right after it. A symbolic link anywhere in the tree
// fails the scan ("save tree contains a link", ErrInvalidPath) whatever it
// points to; sub-directories are entered only when the configuration is
// recursive; the store's leftover temporary files are skipped with a warning;
// files whose names match the pattern are hashed (`ScanFile`); every other
// entry is left unopened. A missing save directory gives an empty manifest.
// Every failure ends the scan; no partial manifest is returned.
//
// `ScanFile` hashes one regular file in 64 KiB blocks into one buffer and
// checks, by identity (device and inode), size and modification time before
// and after, that the file did not change meanwhile ("save file changed
// during scan"). Files of 4 GiB and more are refused ("save file exceeds
// uint32 size"); anything but a regular file is "save file is not regular".
//
// Both react to the context between entries and before every block. No
// shared state; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "pcsave/pcsave/model.h"

namespace lumora::pcsave {

// Test seam: called after each block read from a file being hashed, with the
// file's absolute path.
using ReadHook = std::function<void(const std::string& path)>;

Result<Manifest> Scan(const Context& ctx, std::string_view install_dir, const Cfg& cfg,
                      const ReadHook& after_read = nullptr);

// One file; `abs` must have passed ResolvePath. UploadedAt is 0.
Result<FileRecord> ScanFile(const Context& ctx, const std::string& abs, std::string_view rel,
                            const ReadHook& after_read = nullptr);

}  // namespace lumora::pcsave
