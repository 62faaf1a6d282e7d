// The local games library: the games that the user adds to the client by
// hand (a program or application bundle on disk, provider LOCAL, or a Steam
// or WeGame game named by its store id), each under a library id of its own,
// with its launch target, images and play time counted per local day.
//
// Records live in records/local_game_repo; the original icon of a game in
// "<support>/local_games/<PathSafeAssetKey(id)>"; the user's own images in
// its custom game profile (owner type "local_game"). Ids: "local:" and 26
// base32 letters of a random UUID for LOCAL games; "steam:<app id>" and
// "wegame:<game id>" (lower-cased) for store games, so adding a store game
// again finds its record. A LOCAL game is found again by its fingerprint (the
// SHA-256 of its cleaned, lower-cased path and its arguments).
//
// Runtime. A game runs while this library's own launch of it has not ended,
// or while the runtime monitor (one refresh per second over the process
// monitor's snapshot) finds a process of it: the same executable, else one
// inside its match directory (the bundle, else the install dir, else the
// executable's folder). Store games are always looked for, whoever started
// them; LOCAL games only for 600 s after a launch and while a session is
// open. A running game has a play session; its end adds the seconds to the
// record, split at local midnights (the process's time zone) into
// "daily_spents". Every change of the running state is pushed as command 302
// {local_game_id, running}.
//
// Stop. A LOCAL game launched here is stopped through its launch (a bundle
// whose pid belongs to another application by now counts as stopped; any
// other failure leaves it tracked and running). A LOCAL plain executable that
// the monitor found is ended as the matched process and its tree; bundles
// and store games by every process tree running from their match directory.
// Either needs `DirectoryIsSafe` of the match directory, so a game whose
// directory is "/" never kills anything. Store games get a second attempt
// after 5 s and a final check after 10 s.
//
// Record changes of one game (Add, UpdateProperties, session start and end,
// Remove) are serialised per game id, so none overwrites another's fields.
//
// Collaborators in later layers (the Steam and WeGame clients, the Steam
// library's images) are reached through `Hooks`, which start-up fills.
//
// Every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "local_games/custom_game_profile/custom_game_profile.h"
#include "platform/processwatch/monitor.h"
#include "records/local_game_repo/local_game_repo.h"

namespace lumora::core::clock {
class Clock;
}  // namespace lumora::core::clock

namespace lumora::local_games::local_gamemgr {

using records::local_game_repo::DailySpent;
using records::local_game_repo::Provider;
using records::local_game_repo::Record;

inline constexpr std::string_view kAssetFolder = "local_games";
inline constexpr std::uint64_t kLaunchTrackingSeconds = 600;

// A kill failed while processes of the game remained.
inline const Error& ErrStopLocalGameProcessFailed = errors::Sentinel("停止游戏失败，请手动关闭");

// One game as the user interface sees it.
struct LocalGame {
  std::string local_game_id;
  Provider provider = Provider::kUnspecified;
  std::string provider_game_id;
  std::string title;
  std::string install_dir;
  std::string executable_path;
  std::optional<std::vector<std::string>> launch_args;
  std::string source;
  std::optional<std::vector<std::string>> sources;
  std::uint64_t created_time = 0;
  std::uint64_t updated_time = 0;
  std::uint64_t last_played_time = 0;
  std::uint64_t launch_count = 0;
  std::uint64_t spent = 0;
  std::uint64_t recent_14d_spent = 0;  // also pc_spent / pc_recent_14d_spent
  std::vector<DailySpent> daily_spents;
  std::string original_icon_path;  // file URL, "" without one
  std::string original_icon_average_color;
  bool running = false;
};

struct AddOptions {
  Provider provider = Provider::kUnspecified;
  std::string provider_game_id;
  std::string title;
  std::string install_dir;
  std::string executable_path;
  std::vector<std::string> launch_args;
  std::string source;
  std::vector<std::string> sources;
  std::string original_icon_source_path;
};

struct UpdatePropertiesOptions {
  std::string local_game_id;
  std::string title;
  custom_game_profile::ImageChanges images;  // applied to the game's custom profile
  std::string executable_path;
  // nullopt: not edited; a present list (even empty) replaces the arguments.
  std::optional<std::vector<std::string>> launch_args;
};

// Every game, newest first (the record store's order), with its running flag.
Result<std::vector<LocalGame>> List(const Context& ctx);
Result<LocalGame> Add(const Context& ctx, const AddOptions& options);
Error Remove(const Context& ctx, std::string_view local_game_id);
Result<LocalGame> Play(const Context& ctx, std::string_view local_game_id);
Result<LocalGame> Stop(const Context& ctx, std::string_view local_game_id);
Error Uninstall(const Context& ctx, std::string_view local_game_id);
Error OpenFolder(const Context& ctx, std::string_view local_game_id);
Result<LocalGame> UpdateProperties(const Context& ctx, const UpdatePropertiesOptions& options);

// Mounts the "/local-gamemgr/*" routes on the user-interface server.
Error InstallService();

// ------------------------------------------------------------ runtime monitor

class RuntimeMonitor {
 public:
  // Stops the monitor's loop; later calls do nothing.
  void Stop();
  bool Stopped() const;

  struct State;
  explicit RuntimeMonitor(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Creates the process-wide monitor once and starts its loop with `stop_ctx`.
void StartRuntimeMonitor(const Context& stop_ctx);
// The monitor, or null before StartRuntimeMonitor.
std::shared_ptr<RuntimeMonitor> CurrentRuntimeMonitor();
// One refresh now; nothing without a monitor.
Error RefreshRuntimeNow(const Context& ctx, std::string_view reason);

// Marks the library as finishing (no session opens any more) and closes
// every open play session at the current time, without pushes.
void FinishRunningSessions(const Context& ctx);
bool Finishing();

// ------------------------------------------------------------ collaborators

// A started game: `wait` blocks until it has ended; `stop` ends it.
struct Launch {
  std::function<Error(const Context&)> wait;
  std::function<Error(const Context&)> stop;
};

struct Hooks {
  // Wall time for records and sessions; default: the core's real clock.
  std::function<std::uint64_t()> now_unix;
  // The clock the monitor loop ticks on; default: the core's real clock.
  core::clock::Clock* clock = nullptr;
  std::function<std::string()> support_root;  // default: the layout's support dir
  std::function<std::string()> channel_text;  // default: the settings' channel
  // Starts a LOCAL game (working dir, executable, args, extra environment
  // entries); default: a process group of its own, or the system's bundle
  // opener for ".app".
  std::function<Result<Launch>(const std::string& dir, const std::string& exe,
                               const std::vector<std::string>& args,
                               const std::vector<std::string>& env)>
      start_launch;
  std::function<Error(std::string_view app_id)> launch_steam;            // default: refused
  std::function<Error(const Context&)> wait_steam_launch;                // default: 10 s on `clock`
  std::function<Error(const Context&, std::string_view)> launch_wegame;  // default: refused
  std::function<Error(std::string_view app_id)> uninstall_steam;         // default: refused
  std::function<Error(const Context&, std::string_view dir)> uninstall_wegame;  // default: refused
  // The Steam library's icon, background, vertical cover and cover of an app.
  std::function<Result<std::vector<std::string>>(const Context&, std::string_view app_id)>
      resolve_steam_assets;  // default: unset ("steam game assets resolver is nil")
  std::function<bool(std::string_view exe)> is_wegame_uninstaller;  // default: none is
  std::function<Error(std::string_view dir)> open_folder;           // default: execx::ShellOpenPath
  // Pushes one game's running state; default: push 302 through the hub.
  std::function<void(const Context&, const LocalGame&)> send_status;
  // The monitor's process view.
  std::function<std::vector<platform::processwatch::Process>()> snapshot;
  std::function<Error(const Context&)> refresh_snapshot;
  std::function<bool(int)> pid_exists;
  // The stop's fresh listing and tree kill.
  platform::processwatch::ListFunc list_processes;
  std::function<Error(int)> kill_tree;
  std::chrono::nanoseconds stop_timeout{0};      // 0: 10 s
  std::chrono::nanoseconds stop_retry_delay{0};  // 0: 5 s
};

Hooks GetHooks();  // with the defaults filled in
void SetHooks(Hooks hooks);

namespace internal {

// The pieces of a session split at local midnights.
std::vector<DailySpent> SplitSpentByLocalDay(std::uint64_t start, std::uint64_t end);
std::vector<DailySpent> CompactDailySpents(std::vector<DailySpent> entries);
// The sum over the day of `now` and the 13 days before (now 0: the hook's now).
std::uint64_t Recent14DSpent(const std::vector<DailySpent>& entries, std::uint64_t now);
std::string LocalDay(std::uint64_t unix_seconds);
std::string LocalExecutableFingerprint(std::string_view path, const std::vector<std::string>& args);
std::string RuntimeMatchDir(const Record& record);

// The monitor's matching of records against one process list: the running
// ids with their process ids (0: known from the library's own launch).
std::vector<std::pair<std::string, int>> MatchRuntime(
    const std::vector<Record>& records,
    const std::vector<platform::processwatch::Process>& processes);

// How many exit waiters and stop attempts still run.
std::size_t BackgroundWork();

// Whether the library's own launch of the game has not ended yet.
bool Launched(std::string_view local_game_id);

// Forgets every launch, session, mark and the monitor, as a new process
// would start (tests only; launches still running are left alone).
void Reset();

}  // namespace internal
}  // namespace lumora::local_games::local_gamemgr
