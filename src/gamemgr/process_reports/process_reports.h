// Process-change reports of playing PC games and the window-title watcher.
//
// The processes of a launched PC game reach telemetry as the performance
// event "gameProcessChange": when the game's process group reports a new, an
// ended or an abnormally ended process (`ReportGameProcessChange`), and when a
// process's window title changes. For the second, each playing game has at
// most one `WindowChangeWatcher`, which polls the window titles of every
// process of the group every 30 s (on the hooks' clock) and reports each pid
// whose title differs from the one seen before (trigger "window_change"); the
// group's process events keep its table of titles current between polls.
// Pids that appear or vanish between polls are no changes.
//
// Fields of the event: "game_id" (the app id in decimal), "play_session_id",
// "trigger_type", "trigger_process" (the detail of the trigger pid) and
// "processes" (the details of the group's pids, in order). A detail is the
// object {"pid", "process_name", "signer_name", "has_window", "window_title",
// "memory_mb"}; the log service keeps flat text fields, so the two nested
// values travel as their JSON text.
//
// On this platform a process group has the handle 0, its pid snapshot is
// empty, it delivers no events and the detail query gives no window titles:
// a watcher starts and polls, and never finds a change.
//
// The remote switch "apm.disable_game_process_change" = "1" silences every
// report. Nothing here fails its caller: an unexpected failure inside a report
// is logged at WARN and dropped.
//
// Threads: any thread. A watcher's lock guards its table only; detail queries
// and uploads run outside it. `Stop` waits at most 1 s (or until the given
// context ends) for the watch task.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/clock/clock.h"
#include "core/context/context.h"
#include "core/tasks/state.h"
#include "platform/process_group/process_group.h"
#include "platform/procx/procx.h"
#include "track/track/track.h"

namespace lumora::gamemgr::process_reports {

using Titles = std::map<int, std::string>;
class WindowChangeWatcher;

// The replaceable operations and settings; the defaults are the real ones.
struct Hooks {
  std::chrono::nanoseconds poll_interval = std::chrono::seconds(30);
  core::clock::Clock* clock = nullptr;  // null: the real clock
  std::function<std::vector<int>(platform::process_group::ProcessGroup&)> snapshot_pids;
  std::function<platform::procx::ProcessDetail(int pid)> query_detail;
  std::function<bool()> apm_disabled;
  std::function<void(const track::Fields&)> upload;  // queues "gameProcessChange"
  std::function<std::shared_ptr<WindowChangeWatcher>(
      std::uint64_t app_id, const std::string& play_session_id,
      std::shared_ptr<platform::process_group::ProcessGroup> group)>
      start_watcher;  // default StartWindowChangeWatcher
};
// The process-wide hooks. Set at start-up or by tests before use.
Hooks& CurrentHooks();

// pid -> title of each pid, in order (a repeated pid takes its last title).
Titles CollectCurrentWindowTitles(const std::vector<int>& pids);

// The pids in both tables whose titles differ, ascending; none when either
// table is absent.
std::vector<int> CollectWindowTitleChanges(const std::optional<Titles>& previous,
                                           const std::optional<Titles>& current);

// The fields of a "gameProcessChange" event.
track::Fields BuildGameProcessChangeArgs(std::uint64_t app_id, const std::string& play_session_id,
                                         const std::string& trigger_type, int trigger_pid,
                                         const std::vector<int>& pids);

// The report of a process event of a game's process group.
void ReportGameProcessChange(std::uint64_t app_id, const std::string& play_session_id,
                             platform::process_group::ProcessEventType kind, int trigger_pid,
                             const std::vector<int>& pids);
void ReportWindowTitleChange(std::uint64_t app_id, const std::string& play_session_id,
                             int trigger_pid, const std::vector<int>& pids);

class WindowChangeWatcher {
 public:
  // Use StartWindowChangeWatcher.
  WindowChangeWatcher(std::uint64_t app_id, std::string play_session_id,
                      std::shared_ptr<platform::process_group::ProcessGroup> group);
  ~WindowChangeWatcher();
  WindowChangeWatcher(const WindowChangeWatcher&) = delete;
  WindowChangeWatcher& operator=(const WindowChangeWatcher&) = delete;

  // Fires the stop signal once and waits until the watch task has ended, the
  // context has ended or 1 s has passed.
  void Stop(const Context& ctx);
  // New process: seeds its title; ended process: forgets it.
  void NoteProcessEvent(platform::process_group::ProcessEventType type, int trigger_pid,
                        const std::vector<int>& pids);
  void ReplaceTitles(const std::optional<Titles>& titles);
  std::vector<int> CollectChangedTitles(const Titles& current);
  void SeedTitle(int pid, const std::string& title);
  void RemoveTitle(int pid);

  std::optional<Titles> TitlesForTesting() const;
  // True once the watch task has ended.
  bool Done() const { return done_.Done().Fired(); }

 private:
  friend std::shared_ptr<WindowChangeWatcher> StartWindowChangeWatcher(
      std::uint64_t, const std::string&, std::shared_ptr<platform::process_group::ProcessGroup>);
  void Run();

  const std::uint64_t app_id_;
  const std::string play_session_id_;
  const std::shared_ptr<platform::process_group::ProcessGroup> group_;
  const std::chrono::nanoseconds stop_wait_ = std::chrono::seconds(1);
  Context stop_ctx_;
  context::CancelFunc stop_;
  std::once_flag stop_once_;
  core::tasks::State done_;
  mutable std::mutex mu_;
  std::optional<Titles> titles_;  // guarded by mu_
};

// Creates the watcher, seeds it with the group's titles and starts its task.
std::shared_ptr<WindowChangeWatcher> StartWindowChangeWatcher(
    std::uint64_t app_id, const std::string& play_session_id,
    std::shared_ptr<platform::process_group::ProcessGroup> group);

// The watcher slot of one playing game, held in the game's record by its
// launcher; empty when the game has none.
struct PlayingGameWatch {
  std::mutex mu;
  std::shared_ptr<WindowChangeWatcher> watcher;  // guarded by mu
};

// The hooks on a playing game: at most one watcher per game; a game without a
// process group gets none; stopping a game without one does nothing. The
// slot's lock is never held across `Stop` or a report.
void StartPlayingGameWatcher(PlayingGameWatch& watch,
                             const std::shared_ptr<platform::process_group::ProcessGroup>& group,
                             std::uint64_t app_id, const std::string& play_session_id);
void StopPlayingGameWatcher(PlayingGameWatch& watch, const Context& ctx);
void NotePlayingGameEvent(PlayingGameWatch& watch, platform::process_group::ProcessEventType type,
                          int trigger_pid, const std::vector<int>& pids);

}  // namespace lumora::gamemgr::process_reports
