// The mini-game manager: the life of games of type MINIAPP, which run inside
// the separate mini-game runtime application.
//
// It records a mini game as installed (an empty install directory
// <data root>/<mini-app folder>/<app id> that the runtime receives as its game
// path; nothing is downloaded), launches it in a runtime process (launch.h),
// tracks which launches are alive, applies the runtime's "playing" and
// "stopped" reports, sends "stop_game" over the runtime's command stream
// (minigame_stream), stops everything at shutdown and before a runtime update,
// and repairs stale statuses at start-up. Every status change reaches the user
// interface as push 300 (game type MINIAPP).
//
// How an end is recognised: while the runtime's trusted command stream is
// connected, only its "stopped" report ends a game; when a launched process
// group has ended and no stream is connected, the exit watcher resets a game
// still marked PLAYING.
//
// Texts: "miniapp_gamemgr is stopping", "miniapp not installed, please install
// first", "miniapp_id not found, please reinstall", "unsupported action for
// miniapp: <ACTION>", "miniapp_id is required", "install_disk is required",
// "cleanup incomplete: tracked_remaining=<n> stream_connected=<bool>", and
// the launch's and the records' own errors. Failed status saves inside Play,
// the exit watcher, the lifecycle reports and the start-up reset are only
// logged; the push is still sent.
//
// A forced stop never signals processes by name: it kills the tracked process
// groups and the process of the current trusted command stream (never this
// process).
//
// Threads: every method may be called from any thread. Exit watchers and the
// start-up reset run as background tasks; destroying a manager kills its
// tracked groups and waits for its tasks (tests make and destroy managers; the
// process-wide one lives for the process).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/safemap/safemap.h"
#include "minigame/miniapp_gamemgr/launch.h"

namespace lumora::records::game_repo {
class Store;
class MiniappGame;
}  // namespace lumora::records::game_repo
namespace lumora::ui_api::ws {
class Hub;
}

namespace lumora::minigame::miniapp_gamemgr {

inline const Error& ErrMiniappStopTimeout = errors::Sentinel("timeout waiting miniapp to stop");

inline constexpr std::chrono::milliseconds kStopPoll{200};
inline constexpr std::chrono::seconds kStopGrace{3};
inline constexpr std::chrono::seconds kStopBeforeUninstall{10};
inline constexpr std::chrono::seconds kStopDebugBefore{10};

struct ManagerOps {
  // The account store's game-start hold (the context to use, and its release).
  std::function<std::pair<Context, std::function<void()>>(const Context&)> hold_game_start;
  // The database of the first-open marks.
  std::function<core::boltdb::Db*()> db;
  // The account store's game-start lease of a debug run (the context to use,
  // and its release); unset: none is taken.
  std::function<Result<std::pair<Context, std::function<void()>>>(const Context&)>
      hold_game_start_lease;
  // The clock of the stop polls.
  core::clock::Clock* clock = nullptr;
  // The save of an uninstall's emptied record (default: the store's
  // SaveMiniapp); tests make it fail.
  std::function<Error(const std::vector<std::shared_ptr<records::game_repo::MiniappGame>>&)>
      save_uninstalled;
  // The removal of an uninstall's quarantined directory (default:
  // RemoveInstallDir); tests make it fail.
  std::function<Error(const std::string& dir)> remove_install_dir;
};
ManagerOps DefaultManagerOps();

class Manager {
 public:
  Manager(records::game_repo::Store& store, ui_api::ws::Hub& hub,
          minigame_stream::CommandStream& stream, LaunchOps launch = DefaultLaunchOps(),
          ManagerOps ops = DefaultManagerOps());
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  Result<bool> IsInstalled(const Context& ctx, std::uint64_t app_id);
  // `action` is a Composer.Action value: 10 installs, 30 uninstalls
  // (uninstall.h: a playing game is stopped first, waiting at most
  // kStopBeforeUninstall for its "stopped"), every other fails. Compose and
  // Play of one app run one at a time; one that waits for the other returns
  // the cause of its context when that ends first. Lifecycle reports do not
  // wait.
  Error Compose(const Context& ctx, std::uint64_t app_id, const std::string& miniapp_id,
                const std::string& install_disk, int action);
  Error Play(const Context& ctx, std::uint64_t app_id, const std::string& miniapp_id,
             const std::string& tracking_json);
  Error Stop(const Context& ctx, std::uint64_t app_id);
  // Refuses later launches and sends "stop_game" for every tracked game;
  // does not wait.
  Error StopAnything(const Context& ctx);
  Error StopAllAndWait(std::chrono::nanoseconds timeout);
  // Returns PLAYING records to READY_TO_PLAY (no push), waiting at most
  // `timeout`; the work goes on after it.
  void ResetStatus(std::chrono::nanoseconds timeout);
  bool HasRunningMiniapps();
  void HandleGameLifecycle(const Context& ctx, std::uint64_t app_id, const std::string& miniapp_id,
                           const std::string& status);

  // Debug runs (the link checked by debuglaunch::Validate): stops earlier
  // runs of the same mini game (waiting at most kStopDebugBefore), then starts
  // the runtime in debug mode with the link's launch parameters in a 0600
  // "launch.json" of a fresh "lumora-vantor-debug-*" temporary directory and
  // the game path <caches>/vantor-debug/<sha256(id)> (0700, kept between
  // runs). No record, no status, no push. "小游戏运行时正在准备，请稍后重试"
  // while the runtime is not READY.
  Error PlayDebug(const Context& ctx, const std::string& miniapp_id,
                  const std::string& launch_params);
  bool HasDebugProcesses();
  // Kills every debug run and waits for each to end (or `ctx`).
  Error StopDebugProcesses(const Context& ctx);

  // Whether `pid` is a process of a tracked runtime group.
  bool IsTrackedProcess(int pid);
  // The number of tracked launches.
  std::size_t TrackedCount() const { return static_cast<std::size_t>(playing_.Len()); }
  Launcher& launcher() { return launcher_; }

 private:
  struct Playing {
    std::shared_ptr<platform::process_group::ProcessGroup> pg;
    int wrapper_pid = 0;
    std::string miniapp_id;
    std::string session_id;
  };
  // The playing table, with the one compare-and-delete it needs.
  class PlayingTable : public core::safemap::SafeMap<std::uint64_t, Playing> {
   public:
    // Removes the entry of `app_id` only when it is the launch of `pg`.
    void DelIfLaunch(std::uint64_t app_id,
                     const std::shared_ptr<platform::process_group::ProcessGroup>& pg) {
      WithExclusive([&](auto& table) {
        auto it = table.find(app_id);
        if (it != table.end() && it->second.pg == pg) table.erase(it);
      });
    }
  };

  Error Install(const Context& ctx, std::uint64_t app_id, const std::string& miniapp_id,
                const std::string& install_disk);
  Error DoPlay(const Context& ctx, std::uint64_t app_id, const std::string& id,
               const std::string& tracking_json,
               const std::shared_ptr<records::game_repo::MiniappGame>& part);
  void ExitWatcher(std::uint64_t app_id, Playing entry);
  bool ShouldKeepPlayingEntry(std::uint64_t app_id, const Playing& entry);
  struct Done;
  struct DebugProcess {
    std::string miniapp_id;
    std::shared_ptr<platform::process_group::ProcessGroup> pg;
    std::shared_ptr<Done> done;
  };
  // The caller holds debug_mu_; `miniapp_id` empty: every run.
  Error StopDebugProcessesLocked(const Context& ctx, const std::string& miniapp_id);
  void DebugExitWatcher(const std::string& session, DebugProcess run, const std::string& tmp);
  void ResetAll();
  // <data root>/<mini-app folder>.
  std::string MiniappDir() const;
  Error Uninstall(const Context& ctx, std::uint64_t app_id);
  Error WaitMiniappStopped(const Context& ctx, std::uint64_t app_id,
                           std::chrono::nanoseconds timeout);
  void KillCurrentStreamProcess();
  void Push(const Context& ctx, std::uint64_t app_id, int prev, int status);
  // Runs `fn` as a background task counted for the destructor.
  void Go(const char* name, std::function<void()> fn);

  records::game_repo::Store& store_;
  ui_api::ws::Hub& hub_;
  minigame_stream::CommandStream& stream_;
  Launcher launcher_;
  ManagerOps ops_;
  core::clock::Clock& clock_;
  PlayingTable playing_;
  std::atomic<bool> stopping_{false};
  // Serialises debug launches and guards the debug runs by session id (a
  // debug launch holds it throughout, so the table cannot change under it).
  std::mutex debug_mu_;
  std::map<std::string, DebugProcess> debug_;  // guarded by debug_mu_

  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;  // guarded by tasks_mu_
};

// The process-wide manager (the game store, the push hub and the command
// stream of the process).
Manager& Default();

}  // namespace lumora::minigame::miniapp_gamemgr
