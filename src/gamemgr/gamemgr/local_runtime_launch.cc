/*
 * Starts a game from a path on this machine and returns the handles to stop it and wait for it.
 * The path is checked as text, then looked up on disk, and the executable it leads to is checked
 * again before anything starts. An app bundle is opened as a bundle and later recognised by its
 * pid, path and identifier; any other target runs in a process group that the result and its two
 * functions share.
 */
#include "gamemgr/gamemgr/local_runtime_launch.h"
#include "core/textx/textx.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include "core/api_errors/api_errors.h"
#include "core/logging/logging.h"
#include "gamemgr/gamemgr/bundle_launch.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "platform/execx/command.h"
#include "platform/process_group/process_group.h"

extern char** environ;

namespace lumora::gamemgr {
namespace {

// Created on first use and never destroyed, so a stop function that runs late in the program's
// exit can still log.
const logging::Logger& RuntimeLaunchLog() {
  static const logging::Logger* l = new logging::Logger(logging::Named("gamemgr"));
  return *l;
}

// An entry without "=" is its own name: find gives npos, and substr then takes the whole text.
std::string_view EnvName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// This process's environment followed by `extra`, where an entry of `extra`
// replaces an inherited one of the same name. The log service's credentials
// (LUMORA_SLS_*) stay this process's own.
std::vector<std::string> ProcessEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.find('=') == std::string_view::npos || EnvName(entry).starts_with("LUMORA_SLS_")) {
      continue;
    }
    out.emplace_back(entry);
  }
  for (const std::string& x : extra) {
    // Entries added from extra are searched as well, so of two with the same name the last one
    // wins. An inherited LANG=C with LANG=de in extra leaves one LANG=de, in the old place.
    auto same = std::find_if(out.begin(), out.end(),
                             [&](const std::string& have) { return EnvName(have) == EnvName(x); });
    if (same != out.end()) {
      *same = x;
    } else {
      out.push_back(x);
    }
  }
  return out;
}

Result<LocalRuntimeLaunch> LaunchBundle(const std::string& target, const struct stat& info,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env) {
  // The executable is resolved only to be checked; what gets opened is the bundle path.
  ASSIGN_OR_RETURN(const std::string exe, LocalGameLaunchExecutablePath(target, info));
  RETURN_IF_ERROR(RejectRemoteLocalExecutablePathTarget(exe));
  ASSIGN_OR_RETURN(const std::string bundle, MacOSAppBundleOpenPath(target));
  ASSIGN_OR_RETURN(const OpenedAppBundle opened, OpenMacOSAppBundle(bundle, args, env));
  LocalRuntimeLaunch out;
  out.WrapperPID = opened.pid;
  out.BundlePath = bundle;
  out.BundleIdentifier = opened.bundle_identifier;
  const int pid = opened.pid;
  const std::string identifier = opened.bundle_identifier;
  out.Stop = [pid, bundle, identifier](const Context& ctx) -> Error {
    Error err = StopMacOSAppBundle(ctx, pid, bundle, identifier);
    // The pid no longer belongs to this bundle, so there is nothing left to stop. Reporting
    // success lets the caller clear its state.
    if (err && errors::Is(err, ErrMacOSAppBundleMismatch)) {
      RuntimeLaunchLog().Warnw(
          "macOS app bundle pid no longer matches, clearing local runtime state", "pid", pid,
          "bundle_path", bundle, "error", err);
      return Error();
    }
    return err;
  };
  out.Wait = [pid, bundle, identifier](const Context& ctx) -> Error {
    Result<bool> exited = WaitMacOSAppBundleExit(ctx, pid, bundle, identifier);
    return exited ? Error() : exited.error();
  };
  return out;
}

}  // namespace

Result<LocalRuntimeLaunch> StartLocalRuntimeLaunch(const Context& ctx, std::string_view working_dir,
                                                   std::string_view target_in,
                                                   const std::vector<std::string>& args,
                                                   const std::vector<std::string>& env) {
  if (ctx.Done()) return Fail(ctx.Err());
  const std::string target = core::textx::TrimmedBlanks(target_in);
  if (target.empty()) return Fail(api_errors::ErrInvalidArguments);
  RETURN_IF_ERROR(RejectRemoteLocalExecutablePath(target));
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    // Copied at once, because later calls may overwrite errno.
    const int err = errno;
    // ENOTDIR means that a parent in the path is a plain file, so the game is just as absent.
    // Other failures, such as a denied permission, keep their system error.
    if (err == ENOENT || err == ENOTDIR) {
      return Fail(errors::WithCause(
          fmt::format("{}: local game executable not found", ErrGameFilesCorrupted.message()),
          ErrGameFilesCorrupted));
    }
    return Fail(errors::Wrap(errors::FromErrno(err), "stat " + target));
  }
  if (IsMacOSAppBundle(target, info)) return LaunchBundle(target, info, args, env);

  ASSIGN_OR_RETURN(const std::string exe, LocalGameLaunchExecutablePath(target, info));
  RETURN_IF_ERROR(RejectRemoteLocalExecutablePathTarget(exe));
  std::string dir = core::textx::TrimmedBlanks(working_dir);
  // Falls back to the folder of the target: /games/a/run starts in /games/a.
  if (dir.empty()) dir = std::filesystem::path(target).parent_path().string();
  platform::execx::Cmd cmd(exe, args);
  cmd.SetDir(dir);
  cmd.SetEnv(ProcessEnvironment(env));
  Result<std::unique_ptr<platform::process_group::ProcessGroup>> made =
      platform::process_group::New(std::move(cmd));
  if (!made) return Fail(errors::Wrap(made.error(), "start local game process"));
  // Shared, because the result and both functions below use the group, which lives until the last
  // of them is gone.
  std::shared_ptr<platform::process_group::ProcessGroup> group(std::move(*made));
  if (Error err = group->Start()) return Fail(errors::Wrap(err, "start local game process"));
  LocalRuntimeLaunch out;
  out.ProcessGroup = group;
  out.WrapperPID = group->Pid();
  // Neither function looks at its context, so cancelling it does not cut a wait short here, unlike
  // for a bundle, whose calls receive it.
  out.Stop = [group](const Context&) { return group->Stop(); };
  out.Wait = [group](const Context&) { return group->Wait(); };
  return out;
}

}  // namespace lumora::gamemgr
