// The launch options of a managed PC game and the user's custom launch
// arguments.
//
// A managed PC game's package lists launch entries (executable relative to the
// installation directory, arguments, display name); the game record keeps the
// selected one (`launch`), the list (`launch_options`) and whether the list is
// the server's complete one (`launch_options_loaded`). An option is usable
// when its entry, trimmed of white space, is not empty.
//
// `GameFixLaunchConfig` (the launch-configuration repair) fills a record whose
// list is not loaded yet from the package detail of the server; the launch and
// the meta sync call it, and `LaunchOptionsWithCompleteness` answers the
// user interface's GET "/gamemgr/launch-options" with it.
// `ResolveInstalledPlayLaunch` picks the entry of a launch and appends the
// custom arguments, which the user interface saves through the key-value store
// (bucket "web", namespace "default", key "pc-game-launch-args:v1:<app id>",
// a JSON array of texts). The chosen entry must stay inside the installation
// directory after links are followed; otherwise the launch is refused.
//
// Refusals are coded "invalid arguments" errors (code 5) with the texts the
// user interface shows.
//
// Threads: any thread. The record is read and changed through its own lock;
// the server and the database are waited for on the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "records/game_repo/game.h"

namespace lumora::core::boltdb {
class Db;
}

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::gamemgr::launch_options {

using records::game_repo::LaunchRecord;
using records::game_repo::PCGamePtr;
using records::game_repo::PCRecord;

// The key-value store key of a game's custom launch arguments.
std::string LaunchArgsKey(std::uint64_t app_id);

// The usable options, in their order.
std::vector<LaunchRecord> UsableLaunchOptions(const std::vector<LaunchRecord>& options);
// The usable options of a stored record: of its list when loaded, else of its
// single selected entry.
std::vector<LaunchRecord> InstalledLaunchOptions(const PCRecord& record);
// Same length and, position by position, equal entry, name and arguments.
bool EqualLaunchOptions(const std::vector<LaunchRecord>& a, const std::vector<LaunchRecord>& b);

// The option a launch uses: the first usable one when none is requested,
// else the first usable one with the requested entry and arguments (the name
// is not compared).
Result<LaunchRecord> ResolveLaunchOption(const std::vector<LaunchRecord>& options,
                                         const LaunchRecord* requested);

// The custom launch arguments of a game from `db` (none when absent or empty).
Result<std::vector<std::string>> ReadGameLaunchArguments(core::boltdb::Db& db,
                                                         std::uint64_t app_id);

// The entry of a launch of `pc` with its own arguments followed by the custom
// ones; ErrEntryOutsideInstallDir (with the invalid-arguments code) when the
// entry would leave the installation directory.
Result<LaunchRecord> ResolveInstalledPlayLaunch(core::boltdb::Db& db,
                                                records::game_repo::PCGame& pc,
                                                const LaunchRecord* requested);

// The launch-configuration repair: loads the options of a record whose list
// is not loaded from the server and saves them.
Error GameFixLaunchConfig(const Context& ctx, records::game_repo::Store& store,
                          const PCGamePtr& pc);
// Saves options the repair filled in and that wait for a save.
Error SaveBackfilledLaunchOptions(const Context& ctx, records::game_repo::Store& store,
                                  const PCGamePtr& pc);

struct LaunchOptionsResult {
  std::vector<LaunchRecord> options;
  bool complete = false;
};
// The answer of GET "/gamemgr/launch-options": the repaired record's usable
// options and whether its list is complete. A local game is refused.
Result<LaunchOptionsResult> LaunchOptionsWithCompleteness(const Context& ctx,
                                                          records::game_repo::Store& store,
                                                          std::uint64_t app_id);

// The save of a repaired record; by default the store's SavePC. Tests replace it.
using LaunchOptionsSaveFn =
    std::function<Error(records::game_repo::Store& store, const PCGamePtr& pc)>;
LaunchOptionsSaveFn& LaunchOptionsSave();

}  // namespace lumora::gamemgr::launch_options
