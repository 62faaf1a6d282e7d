// The Epic Games Launcher on this machine: its records shared by the Epic
// code (app identity and key, apps, games, launcher status), the launcher's
// install and run status with its DevTools port, the launcher's start with a
// DevTools port of its own, and the current Epic account.
//
// Installed means the system knows an application "Epic Games Launcher"
// (platform/appinstalled), cached for 10 s. The run status and the DevTools
// port (read from the "-cefdebug=" switch of the launcher processes and
// checked to answer as the launcher) are cached for 1 s. `StartWithCDP`
// starts a launcher that is not running with a free port; a launcher that
// runs without a port is left alone (ErrAlreadyRunningWithoutCDP). Starts
// and restarts pass one process-wide, one-slot start gate (which the install
// flow also holds for a whole attempt, install_flow.h) and are tracked as the
// DevTools operation "start_client"; a restart kills the launcher's
// processes (SIGKILL, again every 200 ms while any is listed) and gives up
// after 15 s.
//
// The current account is the one account whose section names
// "<32 hex digits>_..." in the launcher's GameUserSettings.ini; anything
// else is ErrCurrentUserUnavailable.
//
// Every function is safe to call from any thread; the answers are copies.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/error.h"
#include "stores/client_status/status.h"

namespace lumora::stores::epic {

inline const Error& ErrAlreadyRunningWithoutCDP =
    errors::Sentinel("Epic Games Launcher is running without CDP");
inline const Error& ErrEpicLibraryWakeSucceeded = errors::Sentinel("Epic library wake succeeded");
inline const Error& ErrClientNotInstalled =
    errors::Sentinel("Epic Games Launcher is not installed");
inline const Error& ErrNotLoggedIn = errors::Sentinel("Epic Games Launcher is not logged in");
inline const Error& ErrRemoteProgressUnavailable =
    errors::Sentinel("Epic remote download progress is unavailable");
inline const Error& ErrCurrentUserUnavailable =
    errors::Sentinel("Epic current user is unavailable");

// The identity of one Epic app.
struct AppRef {
  std::string Namespace;
  std::string CatalogItemID;
  std::string ArtifactID;
};

using AppStatus = std::string;
inline constexpr std::string_view kAppInstalled = "installed";
inline constexpr std::string_view kAppInstalling = "installing";
inline constexpr std::string_view kAppNotInstalled = "not_installed";
inline constexpr std::string_view kAppPlaying = "playing";
inline constexpr std::string_view kAppPaused = "paused";

struct Progress {
  double Percent = 0;
  std::optional<double> CDPPercent;  // 0 to 100
  std::optional<std::uint64_t> CDPRemainingSeconds;
};

struct App {
  AppRef Ref;
  AppStatus Status;
  std::optional<epic::Progress> Progress;
  // The install directory from the manifest (lexically cleaned).
  std::string DebugInstallDir() const { return install_dir; }
  std::string install_dir;
};

struct Game {
  std::string Namespace;
  std::vector<App> Apps;
};

// The launcher's status: ClientStatus, ClientStatusValue, kClient*.
using namespace client_status::values;

using InstallRoute = std::string;
inline constexpr std::string_view kRouteCDP = "cdp";
inline constexpr std::string_view kRouteSchema = "schema";
inline constexpr std::string_view kRouteWakeOnly = "wake_only";
inline constexpr std::string_view kRouteUnknown = "unknown";

// The download progress of the launcher's page could not be had. Its text is
// "Epic remote download progress is unavailable[: <cause>]"; it wraps
// ErrRemoteProgressUnavailable.
class RemoteProgressError final : public errors::ErrorInfo {
 public:
  RemoteProgressError(Error cause, bool retryable);
  bool retryable() const { return retryable_; }

 private:
  bool retryable_;
};
Error NewRemoteProgressError(Error cause, bool retryable);
// The flag of the first RemoteProgressError in the chain; false without one.
bool RemoteProgressRetryable(const Error& err);

// "empty Epic namespace", "empty Epic catalog item ID", "empty Epic artifact ID".
Error ValidateAppRef(const AppRef& ref);
AppRef NormalizeRef(const AppRef& ref);
// The three trimmed fields joined by ":" and lower-cased.
std::string NormalizeAppRef(const AppRef& ref);
App CloneApp(const App& app);

Result<ClientStatus> GetClientStatus();
// The 32 lower-case hex digits of the current account.
Result<std::string> GetCurrentUser();
Result<int> StartWithCDP();

}  // namespace lumora::stores::epic
