// The PC game manager's process-wide state and its status push.
//
// The manager keeps the store-managed PC games that this process is working
// on: `composing` (the PC parts whose compose task is being watched, by app
// id) and `playing` (the games this process launched or opened and that still
// run, by app id, at most one entry per app). Beside them it holds the
// shutdown flag (`Stopping`) and the launch lock (`ManagedPlayMu`: held shared
// by each managed launch for its whole start, exclusively by the shutdown
// stop).
//
// `SendGameStatusUpdate` is the one way a PC game's status change reaches the
// user interface: push command 300 (GAME_STATUS_UPDATE) with the app id, the
// previous and current game status, the live composer's status, action and
// error, the push channel's game type PC (2) and the caller's wrapper process
// id. A PC part installed through Steam outside the client whose Steam game id
// is bound in some game record is never pushed (its Steam entry speaks for
// it); when the records cannot be listed for that check nothing is pushed. The
// push is published and never awaited; a publishing error is ignored.
//
// The work on a game's installation lives in files of its own: compose,
// pause and resume (compose.cc), the status watcher (watcher.cc), uninstall
// (uninstall.cc), the play gate and the waits for an after-exit save step
// (playgate.h), the instance-save leases (leases.h), shortcuts and folders
// (shortcuts.h); the operations they call out to are `ComposeOps` (ops.h)
// and the cloud saves (cloudsave.h), replaceable before the manager is used.
// Destroying a manager ends its watchers and waits for them and for its
// removal tasks.
//
// Threads. Everything here may be called from any thread. Each table has its
// own lock, held only for single lookups, insertions, removals and walks; a
// walk's function must not call back into the same table. The push takes only
// the record's and the hub's own locks and runs on the caller's thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/api_errors/api_errors.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/safemap/safemap.h"
#include "core/tasks/state.h"
#include "gamemgr/pcgamemgr/ops.h"
#include "gamemgr/pcgamemgr/play.h"
#include "gamemgr/pcgamemgr/standins.h"
#include "gamemgr/process_reports/process_reports.h"
#include "records/game_repo/game.h"

namespace lumora::platform::process_group {
class ProcessGroup;
}

namespace lumora::records::game_repo {
class Store;
}

namespace lumora::ui_api::ws {
class Hub;
}

namespace lumora::gamemgr::meta_sync {
class Syncer;
}

namespace lumora::gamemgr::pcgamemgr {

using records::game_repo::GameStatus;
using records::game_repo::PCGamePtr;
using ProcessGroupPtr = std::shared_ptr<platform::process_group::ProcessGroup>;

// The outcome of the after-exit cloud save.
struct SaveExitResult {
  CloudSaveResult result;
  Error err;
};

// One game this process launched (or an application bundle it opened) that
// still runs. The launch fills it before putting it into the table; the exit
// waiter writes the save fields and fires the signals.
struct PlayingGameEntry {
  SaveExitResult save_exit;  // written before save_done fires
  std::optional<AccountSession> save_session;
  std::string save_install_dir;  // set together with save_session
  // Both present or both absent: present when the launch has a session for
  // the cloud-save steps or a save-file lease.
  std::shared_ptr<core::tasks::State> save_done;     // fired last, after the exit work
  std::shared_ptr<core::tasks::State> exit_handled;  // fired once the exit is finalized
  std::atomic<bool> save_exited{false};              // the exit waiter saw the group end
  ProcessGroupPtr pg;                                // none for an opened application bundle
  int wrapper_pid = 0;
  std::string client_id;                           // the game's SDK client id, may be empty
  std::function<Error(const Context&)> stop;       // an opened application bundle's stop
  process_reports::PlayingGameWatch window_watch;  // the window-title watcher
  std::uint64_t account_user_id = 0;               // 0 for application bundles
};
using PlayingGameEntryPtr = std::shared_ptr<PlayingGameEntry>;

// The copy of a playing game handed to other modules.
struct PlayingGame {
  std::uint64_t AppId = 0;
  ProcessGroupPtr Group;
  int WrapperPid = 0;
};

// True when `local` was installed through Steam (provider STEAM) and its
// provider game id, trimmed of white space, is a non-zero decimal number in
// `steam_app_ids`.
bool IsLegacySteamLocalInstall(const records::game_repo::LocalInstallRecord& local,
                               const std::set<std::uint64_t>& steam_app_ids);

class PlayingTable;
class PlayGates;
class InstanceSaves;
class InstanceSaveLease;
class CloudSaves;

// The cloud save forbade the launch (code 103).
inline const Error& ErrCloudSaveBlockedLaunch = errors::Sentinel(api_errors::NewWithCode(
    api_errors::kCodeCloudSaveBlockedLaunch, "cloud save prevented game launch"));
// An unfinished cloud-save file task, or a failed check for one (code 104).
inline const Error& ErrCloudSaveTaskPending = errors::Sentinel(api_errors::NewWithCode(
    api_errors::kCodeCloudSaveTaskPending, "unfinished cloud save task prevented game launch"));

// The game's status does not allow a launch (code 100).
inline const Error& ErrGameIsNotReadyToPlay = errors::Sentinel(
    api_errors::NewWithCode(api_errors::kCodeGameNotReadyToPlay, "game is not ready to play"));
// The launch entry is missing from the installation (code 102).
inline const Error& ErrGameFilesCorrupted = errors::Sentinel(api_errors::NewWithCode(
    api_errors::kCodeGameFilesCorrupted, "game files corrupted, please check your game files"));

// One compose request: install, update, verify, pre-download or uninstall.
struct ComposeRequest {
  std::uint64_t app_id = 0;
  std::uint64_t package_id = 0;  // 0: the record's package
  std::string install_disk;
  records::model::Action action = records::model::Action::Composer_Action_NONE;
  bool create_desktop_shortcut = false;
  bool create_start_menu_shortcut = false;
};

// The refusal of a compose action for a game installed outside the client:
// "local pc game does not support composer action <ACTION>".
Error LocalPCComposerActionError(records::model::Action action);

// A context carrying the remote task id `text` (trimmed) when it is a valid
// non-zero decimal number, as its canonical decimal text; else `ctx` itself.
Context WithRemoteTaskID(const Context& ctx, std::string_view text);
// The remote task id `ctx` carries, or "".
std::string RemoteTaskID(const Context& ctx);

// Whether the PC part's install directory exists: a missing one gives false
// without error, any other failure of the query false and that failure.
Result<bool> CheckGameExistsInDisk(const PCGamePtr& pc);

class Manager {
 public:
  // Reads the game records from `store` and publishes on `hub`; both must
  // outlive the manager.
  Manager(records::game_repo::Store& store, ui_api::ws::Hub& hub);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // --- composing games ---
  void AddComposing(std::uint64_t app_id, PCGamePtr pc);
  // The watched PC part, or null.
  PCGamePtr GetComposing(std::uint64_t app_id) const;
  bool IsComposing(std::uint64_t app_id) const;
  // True when an entry was removed.
  bool RemoveComposing(std::uint64_t app_id);
  std::vector<std::uint64_t> ComposingAppIDs() const;

  // --- playing games ---
  // Adds the entry unless the app already has one; true when it was added.
  bool AddPlaying(std::uint64_t app_id, PlayingGameEntryPtr entry);
  // The entry, or null.
  PlayingGameEntryPtr GetPlaying(std::uint64_t app_id) const;
  // Removes the entry only when it is still `entry` (a later launch's entry
  // stays); true when it was removed.
  bool RemovePlayingIf(std::uint64_t app_id, const PlayingGameEntryPtr& entry);
  // Removes whatever entry the app has; true when there was one.
  bool RemovePlaying(std::uint64_t app_id);
  // The exported copy of the app's entry.
  std::optional<PlayingGame> GetPlayingGame(std::uint64_t app_id) const;
  // Exported copies of every entry that has a process (a group or a wrapper
  // pid), in no fixed order.
  std::vector<PlayingGame> PlayingGames() const;
  // Visits every entry under the table's read lock, in no fixed order.
  void ForEachPlaying(
      const std::function<void(std::uint64_t, const PlayingGameEntryPtr&)>& fn) const;

  // --- shutdown and launches ---
  bool Stopping() const { return stopping_.load(); }
  void SetStopping(bool v) { stopping_.store(v); }
  std::shared_mutex& ManagedPlayMu() { return managed_play_mu_; }

  // --- replaceable operations and neighbours (set before the manager is used) ---
  void SetComposeOps(ComposeOps ops) { ops_ = std::move(ops); }
  const ComposeOps& Ops() const { return ops_; }
  void SetCloudSaves(std::shared_ptr<CloudSaves> saves);
  CloudSaves& Saves() const { return *saves_; }
  records::game_repo::Store& GameStore() const { return store_; }
  // The manager's own lifetime: ends when the manager is destroyed.
  const Context& StopContext() const { return stop_ctx_; }
  // Starts a background task that the destructor waits for; false when it
  // could not start.
  bool GoTracked(std::string_view name, std::function<void()> fn);
  PlayGates& Gates() const { return *gates_; }
  // The meta-file sync of this manager's games; its repairs hold the play gate.
  meta_sync::Syncer& MetaSync() const { return *meta_sync_; }
  InstanceSaves& Leases() const { return *leases_; }

  // --- compose (compose.cc, watcher.cc, uninstall.cc) ---
  // Starts the engine task of `req` (see compose.cc); returns once it runs.
  Error Compose(const Context& ctx, const ComposeRequest& req);
  Error Pause(const Context& ctx, std::uint64_t app_id);
  Error Resume(const Context& ctx, std::uint64_t app_id);
  // Removes a managed game; success means the removal task has started (or
  // there was nothing to remove).
  Error Uninstall(const Context& ctx, std::uint64_t app_id);
  // Unbinds (and for a store's game opens its uninstaller) a game installed
  // outside the client: the op `uninstall_local_source` when set, else
  // UninstallLocalSource (local_source.h).
  Error UninstallLocal(const Context& ctx, std::uint64_t app_id);

  // --- shortcuts and folders (shortcuts.cc) ---
  // The desktop shortcut of a PC game: name and icon from the arguments, else
  // from the game's package.
  Error AddDesktopShortcut(const Context& ctx, std::uint64_t app_id, bool update_only,
                           const std::string& name, const std::string& icon_url);
  Error AddDesktopShortcutWithMeta(const Context& ctx, const PCGamePtr& pc, const std::string& name,
                                   const std::string& icon_url, bool update_only);
  Error AddStartMenuShortcutWithMeta(const Context& ctx, const PCGamePtr& pc,
                                     const std::string& name, const std::string& icon_url,
                                     bool update_only);
  // Downloads the icon into "icon.ico" of the game's support directory.
  Result<std::string> DownloadPCIcon(const Context& ctx, const PCGamePtr& pc,
                                     const std::string& icon_url);

  // --- play gate and the waits for an after-exit save step (playgate.cc) ---
  Result<std::function<void()>> LockPlay(const Context& ctx, std::uint64_t app_id);
  // Waits for the after-exit save step of an exited game of `app_id`.
  Error WaitSaveExit(const Context& ctx, std::uint64_t app_id);
  // True while an exited game of `app_id` has not finished its after-exit step.
  bool SaveExitPending(std::uint64_t app_id) const;
  // Waits for the after-exit steps of every exited game of that account user.
  Error WaitLegacySaveExitForUser(const Context& ctx, std::uint64_t user_id);
  // The cloud-save step before a launch. Without a session the launch is only
  // checked for an unfinished file task of the context's account; with one,
  // the previous run's after-exit result is reused when `previous` ran with
  // the same session and directory, else "before_launch" runs. An allowed
  // launch holds the session's account until the returned release.
  Result<std::function<void()>> BeforeSaveLaunch(const Context& ctx, std::uint64_t app_id,
                                                 const std::string& install_dir,
                                                 const settings::AccountSessionRef& session,
                                                 const PlayingGameEntryPtr& previous);
  Error CheckUnsyncedLaunch(const Context& ctx, std::uint64_t app_id);
  // A new session for the same user, else `session`.
  settings::AccountSessionRef RefreshSaveAccountSession(const settings::AccountSessionRef& session);
  // Runs "after_exit" for an exited game (without cancellation or time limit)
  // and stores its result in the entry; nothing without a session.
  void AfterSaveExit(const PlayingGameEntryPtr& entry, std::uint64_t app_id);
  // Registers OnAccountChange with the process-wide account store (at start).
  void RegisterAccountHook();
  // The account hook: a change asking the user to sign in again cancels that
  // user's running synchronisations.
  void OnAccountChange(std::uint64_t user_id, bool needs_relogin);

  // --- launch, playing games, stop, foreground, invites (launch.cc,
  // playing.cc, foreground.cc, invites.cc) ---
  void SetPlayOps(PlayOps ops) { play_ops_ = std::move(ops); }
  const PlayOps& PlayHooks() const { return play_ops_; }
  // Starts the installed game `app_id` unless it runs already (see launch.cc). `ctx` is
  // the context of the game-start lease the caller holds
  // (settings::account_repo::Store::HoldGameStartLease); Play takes none of its own.
  Error Play(const Context& ctx, std::uint64_t app_id, const std::string& client_id,
             const std::optional<Invite>& invite, const PlayOptions* options);
  // The game variables of a launch (see play.h).
  std::vector<std::string> PCGameEnvs(const Context& ctx, std::uint64_t app_id,
                                      const std::string& game_dir, const std::string& client_id,
                                      bool anonymous);
  // Starts `exec_path` in a process group of its own and follows it; the
  // session and lease belong to the run from here on.
  Error StartPCGameProcess(const Context& ctx, const PCGamePtr& pc, const std::string& install_dir,
                           const std::string& exec_path, const std::vector<std::string>& args,
                           const std::vector<std::string>& envs, const std::string& client_id,
                           const settings::AccountSessionRef& session,
                           std::shared_ptr<InstanceSaveLease> lease);
  // Ends a playing game. A failure is the answer and the game stays playing.
  Error Stop(const Context& ctx, std::uint64_t app_id);
  // The one way from PLAYING back to READY_TO_PLAY (saved and pushed).
  void FinalizeGameReadyToPlay(const Context& ctx, std::uint64_t app_id, std::string_view trigger);
  bool BeginPlayFinalize(std::uint64_t app_id);
  void FinishPlayFinalize(std::uint64_t app_id);
  bool HasLegacyLumSDKGames() const;
  bool HasRunningLumSDKGames() const { return HasLegacyLumSDKGames(); }
  bool HasAccountSwitchBlockingGames() const { return HasLegacyLumSDKGames(); }
  bool HasProcessID(const std::string& client_id, int pid) const;
  bool HasRunningGamesForUser(std::uint64_t user_id) const;
  bool HasLegacyPCGame(std::uint64_t app_id) const { return GetPlaying(app_id) != nullptr; }
  // Brings the game's windows to the front.
  Error BringToForeground(const Context& ctx, std::uint64_t app_id);
  // Delivers an invite to the game's SDK streams: the number of receivers.
  Result<int> SendInviteToRunningGame(const Context& ctx, const std::string& client_id,
                                      const std::optional<Invite>& invite);
  Error ForwardInviteResponseToGame(const Context& ctx, std::uint64_t app_id,
                                    const std::optional<Invite>& invite);
  Error ForwardInviteToInstance(const Context& ctx, std::uint64_t app_id,
                                const std::string& instance_id,
                                const std::optional<Invite>& invite);
  // How many exit waiters run (for tests).
  int ExitWaiters() const { return exit_waiters_.load(); }

  // --- start-up reset, shutdown stop and re-keying (startup.cc, migrate.cc) ---
  // Brings the stored records back to rest (compose PREPARING/DOING ->
  // PAUSED, PLAYING -> READY_TO_PLAY, interrupted uninstalls run again),
  // after the mini downloader's hand-off pass; waits at most `timeout`, the
  // reset goes on in the background after that.
  void ResetStatus(std::chrono::nanoseconds timeout);
  // Stops everything at shutdown (see startup.cc).
  Error StopAnything(const Context& ctx);
  // A playing local-source game keeps running at shutdown; an unreadable
  // record counts as managed.
  bool ShouldStopPlayingGameOnShutdown(const Context& ctx, std::uint64_t app_id);
  // Re-keys the PC game of `from_app_id` to `app_id` (see migrate.cc).
  Error Migrate(const Context& ctx, std::uint64_t app_id, std::uint64_t from_app_id);
  // The cloud-save service's check that a game's save data may move with a
  // re-keying; unset: it may.
  void SetSaveMoveCheck(std::function<Error(std::uint64_t)> check) {
    save_move_check_ = std::move(check);
  }

  // --- force stop (force_stop.cc) ---
  // The stop of a playing managed game by force: the game's own stop when it
  // was opened as an application bundle, else its process group killed at
  // once; and its running managed instances stopped. Refusals: a local-source
  // game (invalid arguments), nothing to stop.
  Result<std::function<Error(const Context&)>> PrepareForceStop(const Context& ctx,
                                                                std::uint64_t app_id);

  // Blocks until every watcher and removal task of this manager has ended
  // (for tests and the benchmark).
  void WaitBackgroundIdle();
  // How many times watchers have saved a record (for tests and the benchmark).
  std::uint64_t WatcherSaves() const { return watcher_saves_.load(); }

  // Pushes command 300 for `pc` (see the file comment). `prev_status` is the
  // status before the change; `wrapper_pid` the started process after a
  // launch, else 0.
  void SendGameStatusUpdate(const Context& ctx, const PCGamePtr& pc, GameStatus prev_status,
                            int wrapper_pid);

 private:
  struct WatchArgs {
    std::uint64_t app_id = 0;
    EngineConfig cfg;
    records::dep_mgr::DepsPtr deps;
    bool desktop_shortcut = false;
    bool start_menu_shortcut = false;
    std::string app_title;
    std::string icon_url;
  };
  void StartWatcher(WatchArgs args);
  void WatchComposerStatus(const WatchArgs& args);
  void RemoveGame(std::uint64_t app_id, PCGamePtr pc, EngineConfig cfg, Context ctx,
                  std::function<void()> release_gate, std::function<void()> release_saves);

  records::game_repo::Store& store_;
  ui_api::ws::Hub& hub_;
  ComposeOps ops_;
  std::shared_ptr<CloudSaves> saves_;
  std::shared_ptr<PlayGates> gates_;  // shared with the meta syncer's repairs
  std::unique_ptr<InstanceSaves> leases_;
  Context stop_ctx_;
  std::function<void()> stop_;
  std::mutex bg_mu_;
  std::condition_variable bg_cv_;
  int bg_tasks_ = 0;  // guarded by bg_mu_
  std::atomic<std::uint64_t> watcher_saves_{0};
  core::safemap::SafeMap<std::uint64_t, PCGamePtr> composing_;
  std::unique_ptr<PlayingTable> playing_;
  std::atomic<bool> stopping_{false};
  std::shared_mutex managed_play_mu_;
  PlayOps play_ops_;
  std::shared_ptr<meta_sync::Syncer> meta_sync_;
  std::mutex launch_binding_mu_;
  std::mutex play_finalize_mu_;
  std::set<std::uint64_t> play_finalize_active_;  // guarded by play_finalize_mu_
  std::atomic<int> exit_waiters_{0};
  std::mutex stop_anything_mu_;
  std::function<Error(std::uint64_t)> save_move_check_;
  void RunResetStatus();
  Error PlayManaged(const Context& ctx, const PCGamePtr& pc, const std::string& client_id,
                    const std::optional<Invite>& invite, const PlayingGameEntryPtr& previous,
                    const PlayOptions& options);
  void ExitWaiter(std::uint64_t app_id, PlayingGameEntryPtr entry,
                  std::shared_ptr<InstanceSaveLease> lease, std::string session_id);
  void ClearPlaying(const Context& ctx, std::uint64_t app_id, const PlayingGameEntryPtr& entry);
};

// The process-wide manager over the default game store and push hub, made on
// first use.
Manager& Default();

}  // namespace lumora::gamemgr::pcgamemgr
