// Opening application bundles and following the applications they became.
//
// An application bundle is a folder "<Name>.app" whose "Contents/Info.plist"
// names the program "Contents/MacOS/<CFBundleExecutable>" and the bundle's
// identifier (CFBundleIdentifier). A "running application" is a live process
// looked up by pid; its bundle is the folder "X" when its executable is
// "X/Contents/MacOS/<name>", and its bundle identifier is that bundle's
// CFBundleIdentifier (empty when there is none).
//
// `Opener` is the system's launcher. `DefaultOpener` starts a new instance of
// the bundle's program itself, detached from this process (a new session, the
// system reaps it, so nothing here ever waits for it and it never stays a
// zombie of this process), with "/" as working directory, standard streams on
// /dev/null, this process's environment with the requested entries set over
// it; plain paths and links go to the system's opener (system_opener.h).
// Tests inject a recording fake (platform/execx/testing/recording_opener.h).
//
// `OpenAppBundle` waits up to `timeout` for the opener's completion; a launch
// that completes later is force-terminated, so that exactly one side owns the
// application. `AppBundleIsTerminated` and `TerminateAppBundle` first prove
// that the pid still is the application of the given bundle; otherwise they
// fail with "macOS app bundle mismatch" and touch nothing. A zombie counts as
// terminated. The process is pinned (pidfd) before the proof, so a pid that
// is reused meanwhile is never signalled.
//
// The `lumora_*` functions are the same operations behind a plain C
// interface: 1 for success or yes, 0 otherwise; every output pointer is set
// to null or 0 first, out-texts are strdup'ed and released by the caller with
// free(); a null error slot is allowed.
//
// All functions are safe to call from any thread; errors are values.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::platform::execx {

inline constexpr char kAppBundleMismatch[] = "macOS app bundle mismatch";
inline constexpr std::chrono::milliseconds kOpenAppBundleTimeout = std::chrono::seconds(30);

// What an opener is asked to start: a new instance of the application in
// `bundle` (always new, never handed to a running one), with `args` and the
// environment entries `env` set over the inherited environment.
struct AppLaunchRequest {
  std::string bundle;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
};

// The application a launch became.
struct LaunchedApp {
  int pid = 0;
  std::string bundle_identifier;
};

// Called exactly once per launch, on any thread, possibly before
// `OpenApplication` returns.
using LaunchDone = std::function<void(Result<LaunchedApp>)>;

class Opener {
 public:
  virtual ~Opener() = default;
  virtual void OpenApplication(const AppLaunchRequest& request, LaunchDone done) = 0;
  // Hands a path or a link to the system's default handler, without waiting.
  virtual Error OpenPath(std::string_view target) = 0;
};

// The process-wide system opener (never destroyed).
Opener& DefaultOpener();

// Starts a new instance of the application in `bundle` through `opener`.
// `args` that are not valid UTF-8 are skipped; `env` entries are "NAME=value"
// split at the first "=" (no "=": the value is empty; an empty entry or an
// empty name is skipped; a later entry replaces an earlier one).
// Errors: "empty macOS app bundle path", "open macOS app bundle timed out",
// "open macOS app bundle did not return a running application", or the
// opener's own error.
Result<LaunchedApp> OpenAppBundle(Opener& opener, std::string_view bundle,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& env,
                                  std::chrono::milliseconds timeout = kOpenAppBundleTimeout);

// True when no process `pid` runs (or it is a zombie). Fails with the
// mismatch error when `pid` runs another application.
Result<bool> AppBundleIsTerminated(int pid, std::string_view bundle, std::string_view identifier);

// Asks the application of `bundle` running as `pid` to quit (SIGTERM), or
// with `force` kills it (SIGKILL); does not wait. Nothing to do when it has
// already gone. Errors: the mismatch error, "terminate failed",
// "forceTerminate failed".
Error TerminateAppBundle(int pid, std::string_view bundle, std::string_view identifier, bool force);

// Brings the running process `pid` to the front with all its windows: its
// other on-screen windows are raised and its first top-level window is made
// the active one (platform/windowsystem, on $DISPLAY). True once the window
// manager has made it active; false for a pid of 0 or below, a process that
// is gone, one without a window, no display, or a manager that did not
// activate it within windowsystem::kChangeBound.
bool ActivateApplication(int pid);

namespace internal {

struct RunningApp {
  int pid = 0;
  bool terminated = false;
  std::optional<std::string> bundle_path;  // absolute, symbolic links resolved
  std::string bundle_identifier;
};

// The running application `pid`, or nothing when no such process exists.
std::optional<RunningApp> FindRunningApplication(int pid);

// Whether `app` is the application of `bundle`: the same file when both can
// be looked at; otherwise, only when `bundle` no longer exists, a non-empty
// `identifier` equal to the application's.
bool AppMatches(const RunningApp& app, std::string_view bundle, std::string_view identifier);

std::map<std::string, std::string> ParseEnvironment(const std::vector<std::string>& entries);

bool IsValidUtf8(std::string_view text);

}  // namespace internal
}  // namespace lumora::platform::execx

extern "C" {
int lumora_macos_open_app_bundle(const char* bundle_path, const char* const* args, int arg_count,
                                 const char* const* env, int env_count, int* pid_out,
                                 char** bundle_id_out, char** error_out);
int lumora_macos_app_bundle_is_terminated(int pid, const char* bundle_path, const char* bundle_id,
                                          char** error_out);
int lumora_macos_terminate_app_bundle(int pid, const char* bundle_path, const char* bundle_id,
                                      int force, char** error_out);
int lumora_epic_activate_application(int pid);
}
