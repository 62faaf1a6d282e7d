// Opening application bundles as games, following them and stopping them.
//
// An opened bundle application is known by three values that travel together:
// the pid the opener reported (the wrapper pid), the bundle path with its
// symbolic links resolved, and the bundle identifier the opener reported (may
// be empty). A process "belongs" to the application while the wrapper pid is
// still that application, or, once it has gone (or been replaced), while any
// process runs an executable from inside the bundle; so auxiliary processes a
// game leaves running from its bundle keep it running.
//
// The stop escalates: a polite quit, a wait; a forced quit, a wait; then the
// process trees of every process of the bundle are killed, and a last wait.
// Each wait is 2 s, so a stop needs about 6 s at most plus the calls
// themselves. The polls and waits sleep on the hooks' `core::clock` (the real
// clock unless a test sets one). `ErrMacOSAppBundleMismatch` (it may arrive wrapped: test with
// errors::Is) says the pid now belongs to another application and no process
// of the bundle is left: callers treat the game as gone.
//
// Every step goes through the replaceable `internal::AppBundleHooks`, whose
// defaults are platform/execx's bundle operations on the system opener, the
// process listing of platform/processwatch and its tree kill. Errors are
// values; all functions run on the caller's thread and are safe from any
// thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::gamemgr {

inline const Error& ErrMacOSAppBundleMismatch = errors::Sentinel("macOS app bundle mismatch");

// What an open reported.
struct OpenedAppBundle {
  int pid = 0;
  std::string bundle_identifier;
};

// Opens a new instance of `bundle` with `args` and the environment entries
// `env` ("NAME=value"). Errors: "open macOS app bundle failed: <reason>".
Result<OpenedAppBundle> OpenMacOSAppBundle(const std::string& bundle,
                                           const std::vector<std::string>& args,
                                           const std::vector<std::string>& env);
// Whether the application `pid` of `bundle` has terminated; the mismatch
// error (wrapped, "check macOS app bundle failed: ...") when `pid` runs another.
Result<bool> MacOSAppBundleTerminated(int pid, const std::string& bundle,
                                      const std::string& identifier);
// The (forced) quit request; "terminate macOS app bundle failed: ...".
Error TerminateMacOSAppBundle(int pid, const std::string& bundle, const std::string& identifier,
                              bool force);

// Whether the executable `exe` lies inside (or is) the bundle `bundle`.
bool MacOSAppBundleProcessPathMatches(std::string_view exe, std::string_view bundle);
// The pids that belong to the application now, ascending.
Result<std::vector<int>> MacOSAppBundleRunningPIDs(int pid, const std::string& bundle,
                                                   const std::string& identifier);
Result<bool> MacOSAppBundleExited(int pid, const std::string& bundle,
                                  const std::string& identifier);
Result<bool> MacOSAppBundleHasRunningProcesses(int pid, const std::string& bundle,
                                               const std::string& identifier);
// Checks at once and every poll interval: true once nothing of the
// application runs; false without error when `ctx` ends; a check error ends
// the wait with it.
Result<bool> WaitMacOSAppBundleExit(const Context& ctx, int pid, const std::string& bundle,
                                    const std::string& identifier);
// Kills the process tree of every process of the application (the wrapper
// pid alone when none is listed), trying all; the first kill error.
Error KillMacOSAppBundleRunningProcesses(int pid, const std::string& bundle,
                                         const std::string& identifier);
// The stop escalation (see the file comment); success once nothing of the
// application runs.
Error StopMacOSAppBundle(const Context& ctx, int pid, const std::string& bundle,
                         const std::string& identifier);

namespace internal {

// What tests replace. Unset members use the defaults.
struct AppBundleHooks {
  std::function<Result<OpenedAppBundle>(const std::string& bundle,
                                        const std::vector<std::string>& args,
                                        const std::vector<std::string>& env)>
      open;
  std::function<Result<bool>(int pid, const std::string& bundle, const std::string& identifier)>
      terminated;
  std::function<Error(int pid, const std::string& bundle, const std::string& identifier,
                      bool force)>
      terminate;
  std::function<Result<std::vector<int>>(int pid, const std::string& bundle,
                                         const std::string& identifier)>
      running_pids;
  // The executable paths of the running processes, by pid.
  std::function<Result<std::vector<std::pair<int, std::string>>>()> list_processes;
  std::function<Error(int pid)> kill_tree;
  // 0: 2 s each.
  std::chrono::nanoseconds poll_interval{0};
  std::chrono::nanoseconds stop_timeout{0};
  std::chrono::nanoseconds force_stop_timeout{0};
  std::chrono::nanoseconds kill_stop_timeout{0};
  // What the polls and waits sleep on; null: core::clock::Real().
  core::clock::Clock* clock = nullptr;
};

AppBundleHooks GetAppBundleHooks();  // with the defaults filled in
void SetAppBundleHooks(AppBundleHooks hooks);

}  // namespace internal
}  // namespace lumora::gamemgr
