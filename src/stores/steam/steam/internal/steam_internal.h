// The pieces of package steam behind its public functions, for the package's
// own files and its tests. Not to be included from another module.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/singleflight/singleflight.h"
#include "core/textx/textx.h"
#include "platform/procx/procx.h"
#include "stores/cdpclient/cdpclient.h"
#include "stores/cdpgamestate/cdpgamestate.h"
#include "stores/cdptracking/cdptracking.h"
#include "stores/steam/steam/steam.h"

namespace lumora::platform::processwatch {
class DirectoryManager;
}

namespace lumora::stores::steam::internal {

using TimePoint = std::chrono::steady_clock::time_point;
// The text helpers the client's files use.
using core::textx::AsciiLower;
using core::textx::TrimSpace;

inline constexpr std::string_view kClientExecutable = "steam_osx";
inline constexpr std::string_view kHelperProcess = "Steam Helper";
inline constexpr std::string_view kMarkerFile = ".cef-enable-remote-debugging";
inline constexpr std::size_t kMaxCDPBody = 1048576;
// The client's DevTools endpoint, as its errors name it.
inline constexpr cdpclient::Endpoint kSteamEndpoint{
    .http_name = "Steam CDP",
    .max_body = kMaxCDPBody,
    .decode_version = "decode Steam CDP version",
    .not_object = "[json.exception.type_error.302] not an object",
    .browser_mark = "valve steam client",
    .mismatch = "CDP endpoint is not Steam",
};

// ---- Client control -------------------------------------------------------

// "<HOME>/Library/Application Support/Steam"; none without a home.
std::vector<std::string> DiscoverRoots();
std::vector<std::string> RuntimeDirectories();

Result<bool> GetClientInstalled();
Result<ClientStatus> GetClientStatus();
void CacheClientStatus(std::string_view status, int port, Error err);
void InvalidateClientStatusCache();

struct RuntimeStatus {
  ClientStatusValue status;
  int port = 0;
  Error err;
};
RuntimeStatus DetectSteamRuntimeStatus();
RuntimeStatus DetectSteamRuntimeStatusForCDP(const Context& ctx);

Result<int> StartWithCDPContext(const Context& ctx);

Error VerifySteamCDP(const Context& ctx, int port);
Error WaitForSteamCDPEndpoint(const Context& ctx, int port);
Error EnsureCEFRemoteDebuggingFlag(const std::string& directory);
Result<int> ChooseSteamCDPPort();

std::optional<int> RemoteDebuggingPortFromArgs(const std::vector<std::string>& args);
bool HasProcessTypeArg(const std::vector<std::string>& args);

using Classified = cdpclient::Classified;
Classified ClassifySteamCDPError(const Error& err);

// A "Steam CDP endpoint on port %d is unavailable: %v" error; Is() as
// ErrCDPUnavailable, unwraps to the cause.
Error SteamCDPConnectionError(int port, Error cause);

// ---- Download progress ----------------------------------------------------

struct ReadTracking : cdpclient::ProbeFacts {
  bool supported = false;
};

using DownloadMap = std::map<std::string, cdpgamestate::Game>;

DownloadMap CurrentSteamCDPDownloads(int port);
void ResetProgressCache();
Result<std::vector<cdpgamestate::Game>> ReadSteamCDPDownloadsWithTracking(const Context& ctx,
                                                                          int port,
                                                                          ReadTracking* tracking);
cdptracking::ErrorInfo SteamProgressErrorInfo(const Error& err, std::string_view stage,
                                              std::string_view code);
Result<std::string> EvaluateSteamCDP(const Context& ctx, const std::string& ws_url,
                                     const std::string& script);

using CDPTarget = cdpclient::Target;
std::optional<CDPTarget> SteamSharedContextTarget(const std::vector<CDPTarget>& targets);

// ---- Games ----------------------------------------------------------------

bool ValidAppID(std::string_view trimmed);
Result<std::string> CheckAppID(std::string_view app_id);

// The install directory of a manifest's game, "<steamapps>/common/<name>"
// cleaned; none when that is not strictly inside "common".
std::optional<std::string> SafeInstallDir(const std::string& manifest_path,
                                          std::string_view install_dir_name);
// The directory whose processes are the game's: `install_dir` with its links
// resolved, as process executable paths name it.
std::string ProcessDirectory(const std::string& install_dir);
// The game of a manifest text read from `manifest_path`; none when it does
// not parse.
std::optional<Game> SteamGameFromManifest(const std::string& manifest_path, std::string_view text);
std::vector<std::string> ExistingDirectories(const std::vector<std::string>& paths);
bool IsAppManifestFile(std::string_view name);

struct CachedGame {
  std::string path;
  std::int64_t size = 0;
  std::int64_t mod_time_nano = 0;
  TimePoint refreshed_at{};
  Game game;
};

struct ReadResult {
  bool exists = false;
  CachedGame cached;
};
// `previous`: the last entry of the path, or null.
Result<ReadResult> ReadStateGame(const std::string& path, TimePoint now,
                                 const CachedGame* previous);

struct ManagerOptions {
  std::function<std::vector<std::string>()> roots;
  std::function<Result<bool>()> client_installed;
  std::function<Result<ClientStatus>()> client_status;
  std::function<Error(std::string_view)> open_url;
  std::function<Result<int>()> start_cdp;
  const platform::processwatch::DirectoryManager* process_manager = nullptr;
  std::function<TimePoint()> now;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});

  Result<Game> GetGame(std::string_view app_id);
  Result<std::vector<Game>> ListGames();
  std::map<std::string, std::string> ReadLocalGameNames(const std::vector<std::string>& ids);
  void InvalidateActionRefresh();

  Error OpenAppURL(std::string_view app_id, std::string_view action, bool action_refresh);
  Error OpenScheme(std::string_view url);
  Error StopGame(const Context& ctx, std::string_view app_id);

  // The injected client status.
  Result<ClientStatus> CurrentClientStatus() const { return opts_.client_status(); }

  // The running-status step over copies.
  std::vector<Game> ApplyRunningStatus(std::vector<Game> games) const;

  // For tests.
  std::set<std::string> ActionRefreshAppIDs() const;
  TimePoint ActionRefreshUntil() const;

 private:
  Error ListRegistered();
  void RefreshList();
  Error RefreshPath(const std::string& path);
  void RefreshTargetedAppIDs(const std::vector<std::string>& ids);
  std::vector<std::string> LibraryList() const;
  std::vector<Game> Snapshot() const;

  ManagerOptions opts_;
  mutable std::mutex mu_;
  std::mutex refresh_mu_;
  std::optional<TimePoint> list_refreshed_at_;       // guarded by mu_
  TimePoint action_refresh_until_{};                 // guarded by mu_
  std::set<std::string> action_refresh_app_ids_;     // guarded by mu_
  std::map<std::string, CachedGame> cache_by_path_;  // guarded by mu_
  std::map<std::string, Game> game_by_id_;           // guarded by mu_
  std::map<std::string, std::string> path_by_id_;    // guarded by mu_
  core::singleflight::Group refresh_group_;
};

// The DevTools merge over copies (the package's own client status).
std::vector<Game> SupplementGames(std::vector<Game> games);

// The process-wide manager.
std::shared_ptr<Manager> Current();

// The lock of targeted installs: taken, or the context's error.
Error AcquireSteamInstallLock(const Context& ctx);
void ReleaseSteamInstallLock();

// ---- Test seams -----------------------------------------------------------

// Replaces the process-wide manager with one made of `options` (defaults for
// what is unset); none: a manager with every default.
void ResetDefaultManagerForTesting(std::optional<ManagerOptions> options = std::nullopt);
// Empties the installed, status and progress caches.
void ResetCachesForTesting();
// Receives every progress observation as well.
void SetProgressObserverForTesting(std::function<void(const cdptracking::ProgressObservation&)> fn);
// The waits of the client start (60 s) and of the status check (5 s).
void SetWaitLimitsForTesting(std::chrono::nanoseconds start_wait,
                             std::chrono::nanoseconds status_wait);

}  // namespace lumora::stores::steam::internal
