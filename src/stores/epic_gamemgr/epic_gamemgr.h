// The Epic game manager: binds the Epic games on this machine (by catalog
// namespace) to the platform's app ids in the game records, and carries out
// the Epic operations of the user-interface API.
//
// Namespaces are compared trimmed and lower-cased by Unicode's rules: two
// games whose namespaces differ only so are one game (the first listed
// wins) and make one look-up. The server gets the local texts trimmed; a
// record keeps the server's text trimmed.
//
// Bindings. A refresh lists the launcher's games (no live pages), removes the
// binding of every record whose namespace left the machine (a record left
// with nothing else is deleted by the store), and asks the platform (POST
// /pc-game/v1/epic-app-ids, at most 100 namespaces a request, one request
// after another) for the namespaces that are not bound, not cooling down and
// not already being asked for (one shared look-up each). A namespace whose
// batch failed, that the server did not map, or whose mapping was a
// duplicate, a conflict or could not be stored cools down for 300 s. A
// listing that fails changes nothing.
//
// Schedule. `ResetStatus` runs the initial refresh once per process and waits
// at most `wait` (0 or less: 10 s), then cancels it. `StartRefreshMonitor`
// refreshes 10 s after it starts and every 10 s, and at once and then every
// 1 s for 20 s after an install whose route is "cdp" or "schema".
//
// References from the user interface. Play, install and stop refuse a
// reference part that holds ":" (it would move the parts' boundaries in the
// launcher's link), as well as empty parts (play and stop: "empty Epic app
// reference"; install: the driver's own checks). The launcher's link escapes
// each part as one path segment (`AppURL`), so "/", "?", "#" and "%" stay
// inside it.
//
// The launcher is reached through `Driver`; time through the service's clock.
// A `Service` waits for its tasks when destroyed (end the monitor's context
// first). Any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "stores/epic/epic.h"
#include "stores/mapping_refresh/manager.h"
#include "stores/mapping_refresh/mapping_refresh.h"

namespace lumora::platform::execx {
class Opener;
}

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::stores::epic_gamemgr {

inline const Error& ErrEmptyAppRef = errors::Sentinel("empty Epic app reference");
inline const Error& ErrEmptyNamespace = errors::Sentinel("empty Epic namespace");

struct InstallOptions {
  bool restart_epic = false;
};

struct InstallResult {
  epic::InstallRoute route;  // "cdp", "schema", "wake_only" or "unknown"
  Error err;
};

// The Epic Games Launcher as this service uses it (see stores/epic).
class Driver {
 public:
  virtual ~Driver() = default;
  virtual Result<std::vector<epic::Game>> ListLocal() = 0;
  virtual Result<std::vector<epic::Game>> List() = 0;
  virtual Result<epic::Game> Get(std::string_view ns) = 0;
  virtual Error Play(const epic::AppRef& ref) = 0;
  virtual InstallResult Install(const Context& ctx, const epic::AppRef& ref,
                                const InstallOptions& options) = 0;
  virtual Error Stop(const Context& ctx, const epic::AppRef& ref) = 0;
  virtual Error OpenFolderForNamespace(std::string_view ns) = 0;
  virtual Result<epic::ClientStatus> GetClientStatus() = 0;
  virtual Result<std::string> GetCurrentUser() = 0;
  virtual Error OpenDownloads() = 0;
};

// "com.epicgames.launcher://apps/<ns>%3A<catalog item>%3A<artifact>?action=<action>"
// (+ "&silent=true"), the trimmed parts path-escaped (epic::EpicAppURL).
std::string AppURL(const epic::AppRef& ref, std::string_view action, bool silent);

// The launcher of this machine: status and account from stores/epic; the
// games of its manifests, launch, install, stop, the game folder and the
// download manager from its game library (stores/epic/library.h). Without
// arguments the driver uses the process-wide library. With an `opener`, a
// library of the driver's own opens every link and folder through it (and
// never starts the launcher nor runs the DevTools install flow, so installs
// open the installer link); with a `status`, that library reads the
// launcher's status (and whether it is installed) from it.
std::unique_ptr<Driver> NewLauncherDriver(
    platform::execx::Opener* opener = nullptr,
    std::function<Result<epic::ClientStatus>()> status = nullptr);
Driver& RealDriver();

struct AppIDMapping {
  std::string ns;  // trimmed, as the server sent it
  std::uint64_t app_id = 0;
};
using LookupFn = std::function<Result<std::vector<AppIDMapping>>(const Context&,
                                                                 const std::vector<std::string>&)>;
// POST /pc-game/v1/epic-app-ids through the client API.
LookupFn ServerLookup();

struct RunningMappedGame {
  std::uint64_t app_id = 0;
  std::string ns;  // normalised
};

// Trimmed, then lower-cased by Unicode's rules.
std::string NormalizeNamespace(std::string_view ns);

using Options = mapping_refresh::ManagerOptions<Driver, LookupFn>;

class Service : public mapping_refresh::Manager<Driver, LookupFn> {
 public:
  explicit Service(Options options = {});
  ~Service();

  void ResetStatus(std::chrono::nanoseconds wait);
  void StartRefreshMonitor(const Context& ctx);
  void NotifyInstall();
  Error RefreshMappings(const Context& ctx);

  Result<std::vector<epic::Game>> ListGames(const Context& ctx);
  Result<std::vector<RunningMappedGame>> ListRunningMappedGames(const Context& ctx);
  Result<epic::Game> GetGame(const Context& ctx, std::string_view ns);
  Error Play(const epic::AppRef& ref);
  InstallResult Install(const epic::AppRef& ref, const InstallOptions& options);
  InstallResult InstallContext(const Context& ctx, const epic::AppRef& ref,
                               const InstallOptions& options);
  Error Stop(const Context& ctx, const epic::AppRef& ref);
  Error OpenFolder(std::string_view ns);

  // Normalised namespace -> app id (lowest app id first).
  Result<std::map<std::string, std::uint64_t>> PersistedAppIDs();

 private:
  struct Local {
    std::map<std::string, epic::Game> games;  // by normalised namespace
    std::vector<std::string> order;           // trimmed namespaces
  };
  Result<Local> LocalGames(const std::function<Result<std::vector<epic::Game>>()>& listing);
  Error Prune(const std::vector<std::string>& order);
  Error Resolve(const Context& ctx, const std::vector<std::string>& order);
  Result<std::set<std::string>> Persist(const std::vector<AppIDMapping>& mappings);

  std::atomic<int> tasks_{0};
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  mapping_refresh::Lookups<std::string> lookups_{clock_};
};

Service& Default();

// Start-up hooks and the PC game manager's readers, over Default().
void ResetStatus(std::chrono::nanoseconds limit);
void StartRefreshMonitor(const Context& stop_ctx);
Error WaitInitial(const Context& ctx);
Result<std::vector<RunningMappedGame>> ListRunningMappedGames(const Context& ctx);

}  // namespace lumora::stores::epic_gamemgr
