// Starting a game installed outside the client and following it to its end:
// the launch of the local games library.
//
// `StartLocalRuntimeLaunch` refuses an ended context (its error), an empty
// target (invalid arguments, code 5) and a network path (as given, and the
// launched executable with its links resolved). A missing target is "game
// files corrupted ...: local game executable not found" (code 102); a folder
// that is not an application bundle is refused by the launch-path check.
//
//   - An application bundle is opened as a new application
//     (OpenMacOSAppBundle) with the arguments and environment entries; the
//     working directory is not used. The handle holds the reported pid, the
//     bundle path with its links resolved and the reported identifier; `Stop`
//     is the bundle's stop escalation (a pid that no longer is the bundle,
//     with nothing of it left, is logged "macOS app bundle pid no longer
//     matches, clearing local runtime state" and counts as stopped), `Wait`
//     waits until nothing of the application runs (an ended context returns
//     success).
//   - Any other file runs in a process group of its own: standard input
//     empty, output discarded, this process's environment followed by the
//     given entries, in the given working directory (trimmed) or else the
//     target's folder. A failed start is "start local game process: <why>".
//     `Stop` kills the whole group and waits until no member is left; `Wait`
//     waits for the same.
//
// Errors are values. The handle's `Stop` and `Wait` may run on different
// threads at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::platform::process_group {
class ProcessGroup;
}

namespace lumora::gamemgr {

struct LocalRuntimeLaunch {
  // The started program's group; none for a bundle.
  std::shared_ptr<platform::process_group::ProcessGroup> ProcessGroup;
  int WrapperPID = 0;
  std::string BundlePath;  // bundle launches only
  std::string BundleIdentifier;
  std::function<Error(const Context&)> Stop;
  std::function<Error(const Context&)> Wait;
};

Result<LocalRuntimeLaunch> StartLocalRuntimeLaunch(const Context& ctx, std::string_view working_dir,
                                                   std::string_view target,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env);

}  // namespace lumora::gamemgr
