// Installed-application redirect: the first step of start-up.
//
// A user may start the client from a copy that is not the installed one (from
// a mounted disk image, from the Downloads folder) while a proper installation
// exists in the applications folder. In a release build, when the running
// application bundle lies outside that folder and a valid installed copy
// exists, `RedirectToMacOSInstalledAppIfNeeded` opens the installed copy (as a
// new instance) and returns `apphooks::ErrInstalledAppRelaunchRequested`, so
// that start-up ends and this process exits with status 0. In every other case
// it returns success and start-up goes on here. It never fails start-up: an
// executable path that cannot be found and an installed copy that cannot be
// opened are logged as warnings ("macOS installed app redirect: ...", the
// error attached, on the global logger) and give success.
//
// The decision works from an options record (`MacOSInstalledAppRedirectOptions`)
// whose three operations (file test, identifier reader, opener) and
// applications folder can be replaced; start-up uses
// `NewMacOSInstalledAppRedirectOptions`, which fills the record for the
// build's region (buildinfo::Get(), so a test override applies) with the real
// operations of the platform layer (platform/bundle).
//
// Candidates are tried in order: "<apps>/Lumora.app", "<apps>/Lumora 2.app",
// "<apps>/Lumora 3.app" (region `global`: "LumoraGlobal..."). A candidate is
// valid when it has "Contents/Info.plist", the program
// "Contents/MacOS/<executable name>" and, when the options name one, exactly
// the bundle identifier. Missing, incomplete and foreign candidates are
// skipped silently. Development ("devel") and staging builds never redirect.
//
// Everything here is free of shared state except the logging; safe to call
// from any thread. The opener (platform::bundle::OpenNewInstance) blocks until
// the open is done: on macOS until the system's "open -n" has exited,
// elsewhere until the installed copy's own program has started.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::app {

// Where installed applications live.
inline constexpr std::string_view kMacOSApplicationsDir = "/Applications";

struct MacOSInstalledAppRedirectOptions {
  // Operating-system name; only "darwin" redirects.
  std::string goos;
  // A development build ("devel" prerelease): never redirects.
  bool is_dev_build = false;
  // A build for the staging server: never redirects.
  bool is_staging_build = false;
  // The running executable's absolute path.
  std::string executable_path;
  // A running bundle inside this folder does not redirect.
  std::string applications_dir = std::string(kMacOSApplicationsDir);
  // Installed bundles to try, in order.
  std::vector<std::string> candidates;
  // The program a valid bundle holds in Contents/MacOS.
  std::string executable_name;
  // The identifier a valid bundle must have; empty accepts any.
  std::string bundle_identifier;
  // The operations. An empty function means the real one (`FileExists`,
  // `ReadMacOSAppBundleIdentifier`, `OpenMacOSAppBundle`).
  std::function<bool(const std::string& path)> file_exists;
  std::function<Result<std::string>(const std::string& bundle)> read_bundle_identifier;
  std::function<Error(const std::string& bundle)> open_app_bundle;
};

// The options start-up uses, for the build's region, the given executable and
// applications folder, with the real operations.
MacOSInstalledAppRedirectOptions NewMacOSInstalledAppRedirectOptions(
    std::string executable_path, std::string_view applications_dir = kMacOSApplicationsDir);

// What start-up runs: the running executable (platform/execx) and the options
// of `NewMacOSInstalledAppRedirectOptions`. Returns
// ErrInstalledAppRelaunchRequested when an installed copy was opened, else
// success.
Error RedirectToMacOSInstalledAppIfNeeded();

// The same for the given options.
Error RedirectToMacOSInstalledAppIfNeededWithOptions(
    const MacOSInstalledAppRedirectOptions& options);

// The installed bundle to open instead of the running one, or "".
std::string GetMacOSInstalledAppRedirectTarget(const MacOSInstalledAppRedirectOptions& options);

// The install path and its numbered variants:
// "/Applications/Lumora.app" -> that, "/Applications/Lumora 2.app",
// "/Applications/Lumora 3.app"; a name without extension gets " 2" and " 3"
// at its end.
std::vector<std::string> GetMacOSInstalledAppBundleCandidates(std::string_view install_path);

// The running bundle of an executable path: the cleaned path up to and
// including the first element whose name ends with ".app" in any case
// ("/Volumes/L/Lumora.app/Contents/MacOS/Lumora" -> "/Volumes/L/Lumora.app");
// "" when no element does.
std::string GetMacOSAppBundlePath(std::string_view executable_path);

// Whether `path` is `dir` or lies below it, comparing cleaned paths without
// regard to case.
bool IsPathWithinDirectory(std::string_view path, std::string_view dir);

// Whether `bundle` is a complete installed bundle of the options' executable
// name and identifier (using the options' operations).
bool IsValidInstalledBundle(const MacOSInstalledAppRedirectOptions& options,
                            const std::string& bundle);

// The real operations.
// Whether the path can be examined (a file or a folder; links followed).
bool FileExists(const std::string& path);
// The bundle's CFBundleIdentifier, white space trimmed.
Result<std::string> ReadMacOSAppBundleIdentifier(const std::string& bundle);
// Opens the bundle as a new instance and waits for the open
// (platform::bundle::OpenNewInstance); its errors read "open -n <bundle>: ...".
Error OpenMacOSAppBundle(const std::string& bundle);

}  // namespace lumora::app
