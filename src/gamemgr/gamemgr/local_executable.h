// Checks of the start target that the user picks for a game installed outside
// the client (an application bundle or a single file), and the icon of any
// local file.
//
// A refused target is a result, not an error: the record's `reason` carries
// one fixed user message (the texts in local_executable.cc are the complete
// set). `ValidateLocalPCGameExecutableWithContext` fails only when the
// caller's context ends before the answer (the record then holds only the
// "cancelled" message); at most 4 such validations run at once in the
// process, further callers wait for a slot (or for their context). Each one
// runs on a task of its own that keeps its slot until it has finished, even
// when its caller stopped waiting, so no more than 4 ever run.
// `ValidateLocalPCGameExecutableForUse` turns a refusal into an error:
// invalid arguments (code 5) for a target that exists, game files corrupted
// (code 102) for one that does not, "<that>: <reason>".
//
// Any existing path that is not a folder is a valid target ("file", or
// "windows-exe" for ".exe"); bundles are looked into (their executable must be
// there and executable); other folders are refused. Network paths are
// refused before and after the path is made absolute, and again once the
// executable's links are resolved.
//
// Any thread.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::gamemgr {

inline constexpr std::size_t kMaxLocalExecutablePathBytes = 2048;
inline constexpr int kLocalGameExecutableValidationSlots = 4;

struct LocalPCGameExecutableValidation {
  bool valid = false;
  bool exists = false;
  std::string type;  // "macos-app", "windows-exe", "file"; empty unless valid
  bool suspicious = false;
  std::string reason;
  std::string name;
  std::string executable_path;
  std::string install_dir;
  std::vector<std::string> launch_args;  // always empty on this platform
  std::string icon_path;
  std::vector<std::string> match_names;
};

// The check under the process-wide slots; the error is the context's.
std::pair<LocalPCGameExecutableValidation, Error> ValidateLocalPCGameExecutableWithContext(
    const Context& ctx, std::string_view path);

// The check itself, on the caller's thread, without a slot.
struct ValidatedTarget {
  std::string target_path;  // the absolute, cleaned path (set once it is known)
  std::string launch_path;  // the executable a launch starts; empty when refused
  Error err;                // the cause kept by a refusal, if any
};
ValidatedTarget ValidateLocalPCGameExecutable(std::string_view path,
                                              LocalPCGameExecutableValidation* out);

// The target and launch paths of a valid target, or the refusal as an error.
Result<std::pair<std::string, std::string>> ValidateLocalPCGameExecutableForUse(
    std::string_view path);

// A usable icon for any local file (a picture is its own icon; a bundle's is
// found and converted), or "". Never fails.
std::string PrepareLocalFileIcon(std::string_view source_path);

// The display name of a target: its last element without its extension.
std::string LocalGameExecutableDisplayName(std::string_view path);

// The target type by extension.
std::string LocalGameExecutableType(std::string_view path);

}  // namespace lumora::gamemgr
