// The Steam client on this machine: its installed games with live status and
// download progress, the client's run status and DevTools port, and the
// actions that the client carries out through steam:// links.
//
// Games. The Steam root is "<HOME>/Library/Application Support/Steam"; its
// libraries are the root and the folders of its libraryfolders.vdf. Every
// "steamapps/appmanifest_<id>.acf" of a library is a game whose state flags
// give its status. A game's install directory is
// "<library>/steamapps/common/<installdir>", taken only when it lies strictly
// inside that "common" folder once links are resolved (the library's own
// links included): a manifest whose directory leads elsewhere is not
// registered, so it is never matched against processes nor stopped by
// directory. `List`/`Get` add the running status ("playing" while a process
// runs from the install directory) and what the running client shows of its
// downloads (read from its SharedJSContext page over DevTools, one read of
// at most 900 ms, its answer kept for 1 s);
// `ListRuntime` adds only the running status; `GetLocal`/`ListLocal` answer
// the manifests alone. Manifests are re-read at most every 10 s (1 s while an
// action window is open, and per manifest of an installing game), and only
// when their size or modification time changed.
//
// Client. Installed means the system knows an application "Steam"
// (platform/appinstalled), cached for 10 s; the run status and the DevTools
// port (found in the arguments of the "Steam Helper" processes and checked
// to answer as the Steam client) are cached for 1 s. `StartWithCDP` starts
// a client that is not running with a DevTools port of its own choosing;
// only then is the client's DevTools marker file written beside its
// executable. No other file of Steam is ever written.
//
// Actions open steam:// links through the system's opener; a client that is
// not running is started with its DevTools port first.
//
// Every function is safe to call from any thread; the answers are copies.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "stores/client_status/status.h"

namespace lumora::stores::steam {

inline const Error& ErrClientNotInstalled = errors::Sentinel("Steam client is not installed");
inline const Error& ErrAlreadyRunningWithoutCDP = errors::Sentinel("Steam is running without CDP");
inline const Error& ErrCDPUnavailable = errors::Sentinel("Steam CDP is unavailable");
inline const Error& ErrCurrentUserUnavailable =
    errors::Sentinel("Steam current user is unavailable");
inline const Error& ErrInstallAutomationUnsupported =
    errors::Sentinel("targeted Steam installation is unsupported");

using GameStatus = std::string;
inline constexpr std::string_view kStatusInstalled = "installed";
inline constexpr std::string_view kStatusInstalling = "installing";
inline constexpr std::string_view kStatusPaused = "paused";
inline constexpr std::string_view kStatusNotInstalled = "not_installed";
inline constexpr std::string_view kStatusPlaying = "playing";

struct Progress {
  std::uint64_t DownloadedBytes = 0;
  std::uint64_t DownloadTotalBytes = 0;
  double DownloadPercent = 0;
  std::uint64_t StagedBytes = 0;
  std::uint64_t StageTotalBytes = 0;
  double StagePercent = 0;
  // Set only from what the running client reports.
  std::optional<double> CDPPercent{};
  std::optional<std::uint64_t> CDPDownloadedBytes{};
  std::optional<std::uint64_t> CDPDownloadTotalBytes{};
  std::optional<std::uint64_t> CDPRemainingSeconds{};
};

struct Game {
  std::string AppID;
  GameStatus Status;
  std::optional<steam::Progress> Progress;
  std::string InstallDir;
  std::string ErrorCode;
  std::string ErrorMessage;
};

// The client's status: ClientStatus, ClientStatusValue, kClient*.
using namespace client_status::values;

// Games. App ids are decimal digits; surrounding white space is trimmed and
// anything else fails with "invalid steam app ID".
Result<Game> Get(std::string_view app_id);
Result<Game> GetLocal(std::string_view app_id);
Result<std::vector<Game>> List();
Result<std::vector<Game>> ListRuntime();
Result<std::vector<Game>> ListLocal();
// Names from the manifests of games that an earlier list registered.
std::map<std::string, std::string> ReadLocalGameNames(const std::vector<std::string>& app_ids);
// Forces a full re-read and opens a 20 s action window.
void InvalidateActionRefresh();

// Client.
Result<ClientStatus> GetClientStatus();
Result<int> StartWithCDP();

// Actions.
Error Play(std::string_view app_id);
Error Uninstall(std::string_view app_id);
// steam://<action>/<app id>; with `action_refresh` the id joins the action
// window ("install", "uninstall").
Error OpenAppURL(std::string_view app_id, std::string_view action, bool action_refresh);
// A steam:// link (for example "steam://open/downloads").
Error OpenScheme(std::string_view url);
// Ends the processes that run from the game's install directory.
Error Stop(const Context& ctx, std::string_view app_id);

struct CurrentUser {
  std::string SteamID;
  std::string AccountName;
  std::string PersonaName;
};
Result<CurrentUser> GetCurrentUser();

// A targeted install; refused on this platform with
// ErrInstallAutomationUnsupported (after the tracked failure), or the
// context's error while another targeted install holds the lock.
Error InstallWithLibraryLock(const Context& ctx, std::string_view app_id,
                             std::string_view drive_key, bool auto_install, bool flag2, bool flag3,
                             std::uint64_t remote_task_id);

}  // namespace lumora::stores::steam
