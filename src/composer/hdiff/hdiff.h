// The binary patch runner: finds the patcher `hpatchz` (and its diff tool
// `hdiffz`) shipped with the application, tells whether it is there, and runs
// it for one file.
//
//   hdiff::Init();                                   // once, at library start
//   if (hdiff::HasHPatchz()) err = hdiff::ApplyPatchWithOptions(ctx, old, patch, out, "4m");
//
// Search: only the application's own resource directories, beside the running
// executable: "<exe dir>/resources" and, for a bundle, "<exe dir>/../Resources".
// (The working directory and its parents are never searched: a program placed
// there by someone else is never run.) In each directory D, in order:
// D/<os>_<arch> ("darwin_arm64" on Apple silicon, "linux_amd64" here), then
// every other D/<os>_* in name order holding a program with code for this
// machine's processor (a Mach-O universal or thin file; on Linux also an ELF
// file by its e_machine), then D itself. The first directory that yields a
// tool ends the search.
//
// Running: arguments "-s-<cache>" (when the trimmed cache size is not empty),
// old, patch, new; no input; standard output and error collected together.
// The patcher runs in its own process group; cancelling the context kills the
// whole group, waits for it and returns the context's cause unchanged.
//
// Errors: ErrBinaryNotFound ("executable not found: hpatchz"), ErrFileNotExist
// with the missing path, ErrApplyPatch with the exit status and the output
// ("failed to apply patch: exit status 1\nOutput: ...").
// Thread-safe: the paths are set by Init (or SetPaths) before use and only
// read afterwards; calls for different files may run at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::hdiff {

inline const Error& ErrCreatePatch = errors::Sentinel("failed to create patch");
inline const Error& ErrApplyPatch = errors::Sentinel("failed to apply patch");
inline const Error& ErrFileNotExist = errors::Sentinel("file does not exist");
inline const Error& ErrBinaryNotFound = errors::Sentinel("executable not found");

struct Tools {
  std::string hpatchz;
  std::string hdiffz;
};

// Searches the resource directories of the executable at `exe_path`.
Tools Locate(const std::string& exe_path);
// Locate for the running executable, stored as the process-wide paths.
void Init();
void SetPaths(Tools tools);
Tools Paths();

bool HasHPatchz();

Error ApplyPatchWithOptions(const Context& ctx, const std::string& old_path,
                            const std::string& patch_path, const std::string& new_path,
                            std::string_view cache_size);

// CPU types of a Mach-O file's architectures (one for a thin file, each of a
// universal file's); none when the bytes are no Mach-O file.
std::optional<std::vector<std::uint32_t>> MachOCPUTypes(std::string_view head);
// The processor id of this build, in Mach-O terms (arm64 0x0100000C,
// x86_64 0x01000007).
std::uint32_t HostCPUType();
// Whether the file holds code for this machine's processor (Mach-O, or ELF
// on Linux).
bool HasCodeForHost(const std::string& path);
// "<os>_<arch>" of this build.
std::string PlatformDir();

}  // namespace lumora::composer::hdiff
