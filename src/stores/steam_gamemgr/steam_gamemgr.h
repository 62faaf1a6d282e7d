// The Steam game manager: binds the Steam games installed on this machine to
// the platform's app ids in the game records, and carries out the Steam
// operations of the user-interface API and of the PC game manager.
//
// Bindings. A game record holds at most one Steam app id. A refresh lists the
// installed games (the driver's library listing only), removes the binding of
// every record whose Steam game is gone (a record left with nothing else is
// deleted by the store), and asks the platform (POST
// /pc-game/v1/steam-app-ids, at most 100 ids a request, one request after
// another) for the ids that are installed, not bound, not cooling down and
// not already being asked for by another refresh (one shared look-up per id).
// An id whose batch failed, that the server did not map, or whose mapping
// could not be stored cools down for 300 s. When two ids map to one app the
// lower id binds and the other is skipped as conflicting; an id mapped to two
// apps binds the lower app and the other is skipped as a duplicate.
//
// Schedule. `ResetStatus` runs the initial refresh once per process (limit
// 10 s) and waits for it at most `wait` (0 or less: 10 s); the refresh goes on
// after that. `StartRefreshMonitor` then refreshes 10 s after the initial
// refresh has ended, every 10 s after that, and at once and then every 1 s
// for 20 s after a successful `Install` or `Uninstall`. Neither runs in a
// region "global" build.
//
// Launch overlay. A successful `Play` shows an installed game as playing
// (without progress) for 10 s; `Stop` and a failed `Play` end that.
//
// The Steam client is reached through `Driver` (`RealDriver` in the product);
// time through the service's clock. A `Service` must outlive its monitor (end
// the monitor's context and let it return first). Any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "stores/mapping_refresh/manager.h"
#include "stores/mapping_refresh/mapping_refresh.h"
#include "stores/steam/steam/steam.h"

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::stores::steam_gamemgr {

inline const Error& ErrEmptySteamAppID = errors::Sentinel("empty Steam app ID");
inline const Error& ErrSteamGameNotInstalled = errors::Sentinel("Steam game is not installed");

// The Steam client as this service uses it (see stores/steam).
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::vector<steam::Game>> ListLocal() = 0;
  virtual Result<std::vector<steam::Game>> ListRuntime() = 0;
  virtual Result<std::vector<steam::Game>> List() = 0;
  virtual Result<steam::Game> Get(std::string_view app_id) = 0;
  virtual Result<steam::Game> GetLocal(std::string_view app_id) = 0;
  virtual Error Play(std::string_view app_id) = 0;
  virtual Error Stop(const Context& ctx, std::string_view app_id) = 0;
  virtual Error OpenAppURL(std::string_view app_id, std::string_view action,
                           bool action_refresh) = 0;
  virtual Error OpenScheme(std::string_view url) = 0;
  virtual Result<steam::ClientStatus> GetClientStatus() = 0;
  virtual Result<steam::CurrentUser> GetCurrentUser() = 0;
  // Opens a folder with the system's default handler.
  virtual Error OpenFolder(std::string_view dir) = 0;
};

// The Steam client of this machine (stores/steam).
Driver& RealDriver();

struct AppIDMapping {
  std::uint64_t steam_app_id = 0;
  std::uint64_t app_id = 0;
};
// One server request for one batch of ids.
using LookupFn = std::function<Result<std::vector<AppIDMapping>>(
    const Context&, const std::vector<std::uint64_t>&)>;
// POST /pc-game/v1/steam-app-ids through the client API.
LookupFn ServerLookup();

struct RunningMappedGame {
  std::uint64_t app_id = 0;
  std::string install_dir;
};

using Options = mapping_refresh::ManagerOptions<Driver, LookupFn>;

class Service : public mapping_refresh::Manager<Driver, LookupFn> {
 public:
  explicit Service(Options options = {});
  // Waits for the initial refresh and the monitor to return (end the
  // monitor's context first).
  ~Service();

  void ResetStatus(const Context& ctx, std::chrono::nanoseconds wait);
  void StartRefreshMonitor(const Context& ctx);

  // One refresh (prune, then resolve; both errors joined).
  Error RefreshMappings(const Context& ctx);

  // None for id 0. A client that is not installed answers the id as not
  // installed.
  Result<std::optional<steam::Game>> GetGame(const Context& ctx, std::uint64_t steam_app_id);
  // Ascending Steam app id; empty when the client is not installed.
  Result<std::vector<steam::Game>> ListGames(const Context& ctx);
  Result<std::vector<RunningMappedGame>> ListRunningMappedGames(const Context& ctx);
  Error Play(const Context& ctx, std::uint64_t steam_app_id);
  Error Stop(const Context& ctx, std::uint64_t steam_app_id);
  Error Install(const Context& ctx, std::uint64_t steam_app_id);
  Error Uninstall(const Context& ctx, std::uint64_t steam_app_id);
  Error OpenFolder(const Context& ctx, std::uint64_t steam_app_id);

  // Binds in the records: Steam app id -> app id (lowest app id first).
  Result<std::map<std::uint64_t, std::uint64_t>> PersistedAppIDs();

 private:
  Result<std::pair<std::map<std::uint64_t, steam::Game>, std::vector<std::uint64_t>>> LocalGames(
      const std::function<Result<std::vector<steam::Game>>()>& listing);
  Error Prune(const std::vector<std::uint64_t>& installed);
  Error Resolve(const Context& ctx, const std::vector<std::uint64_t>& installed);
  Result<std::set<std::uint64_t>> Persist(const std::vector<AppIDMapping>& mappings);
  void MarkPlayed(std::uint64_t id);
  void ClearPlayed(std::uint64_t id);
  bool RecentlyPlayed(std::uint64_t id);
  steam::Game WithLaunchStatus(steam::Game game);
  Result<steam::Game> GameWith(std::uint64_t id, bool local);
  Error OpenURL(std::uint64_t id, std::string_view action);

  mapping_refresh::Signal initial_refresh_done_;
  std::atomic<bool> monitor_started_{false};
  mapping_refresh::Signal monitor_ended_;

  mapping_refresh::Lookups<std::uint64_t> lookups_{clock_};
  std::mutex played_mu_;
  std::map<std::uint64_t, core::clock::TimePoint> played_;  // guarded by played_mu_
};

// The process-wide service over the real driver, store and clock.
Service& Default();

// Start-up hooks and the PC game manager's readers, over Default().
void ResetStatus(const Context& ctx, std::chrono::nanoseconds limit);
void StartRefreshMonitor(const Context& stop_ctx);
Error WaitInitial(const Context& ctx);
Result<std::vector<RunningMappedGame>> ListRunningMappedGames(const Context& ctx);

}  // namespace lumora::stores::steam_gamemgr
