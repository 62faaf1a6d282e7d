/*
 * Installs, plays, stops and uninstalls mini games, and keeps their stored status in step with the
 * running processes. Play stores PLAYING, launches through launcher_, adds an entry to playing_
 * and leaves an ExitWatcher behind; the status returns to READY_TO_PLAY through
 * HandleGameLifecycle or, as a fallback, that watcher. Debug runs have no stored status and live
 * in debug_ under debug_mu_, with a Done flag that tells a stopper the run has ended. Once
 * stopping_ is set, Play and PlayDebug refuse to start anything. Background work goes through Go,
 * whose count the destructor waits on.
 */
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <iterator>

#include "apis/lumpc/m/lumpc.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/boltdb/boltdb.h"
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "core/randx/randx.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "minigame/miniapp_gamemgr/uninstall.h"
#include "minigame/minigame_stream/minigame_stream.h"
#include "platform/process_group/process_group.h"
#include "records/game_repo/store.h"
#include "settings/account_repo/account_repo.h"
#include "ui_api/ws/hub.h"

namespace lumora::minigame::miniapp_gamemgr {
namespace {

namespace m = apis::lumpc::m;
namespace ws_pb = apis::lumpc::m::ws;
using records::game_repo::MiniappGamePtr;

const logging::Logger& Log() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("miniapp_gamemgr"));
  return l;
}

// Gives a number outside the enum as digits, so a log line still shows it.
std::string StatusName(int s) {
  if (m::Game_Status_IsValid(s)) return m::Game_Status_Name(static_cast<m::Game_Status>(s));
  return std::to_string(s);
}

// Whether the directory holds at least one entry; a missing one holds none.
Result<bool> DirHasContent(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // A missing directory is an ordinary "no"; other failures, such as denied access, are errors.
    if (errno == ENOENT) return false;
    return Fail(errors::PathErrorFromErrno("open", dir, errno));
  }
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      // Saved before closedir, which may overwrite errno.
      const int err = errno;
      ::closedir(d);
      if (err != 0) return Fail(errors::PathErrorFromErrno("readdirent", dir, err));
      return false;
    }
    const std::string_view name = e->d_name;
    // These two entries exist in an empty directory as well and must not count as content.
    if (name == "." || name == "..") continue;
    ::closedir(d);
    return true;
  }
}

// Creates `dir` and its missing parents with mode 0755.
Error MakeDirs(const std::string& dir) {
  // The error_code form reports failure without throwing, and a directory that already exists is
  // no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return errors::Wrapf(errors::FromErrorCode(ec), "mkdir {}", dir);
  return nullptr;
}

// Creates `dir` and each missing parent with `mode` (less the umask);
// folders that exist keep theirs.
Error MakeDirsWithMode(const std::string& dir, mode_t mode) {
  std::filesystem::path built;
  // Walks the path from the top: "/a/b" tries /a, then /a/b. The root and the empty part left by a
  // trailing slash are skipped.
  for (const std::filesystem::path& part : std::filesystem::path(dir)) {
    built /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(built.c_str(), mode) == 0) continue;
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a directory is accepted as an existing folder.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // Something that exists but is not a directory is reported as ENOTDIR, since "already exists"
    // would hide the real obstacle.
    return errors::PathErrorFromErrno("mkdir", built.string(), err == EEXIST ? ENOTDIR : err);
  }
  return nullptr;
}

// The game-start hold for the length of a call: its context, released at
// the end of the scope.
struct Held {
  // Callers pass this context on to the work done under the hold, in place of the one they were
  // given.
  Context ctx;
  std::function<void()> release;
  // Runs on every return path of the holder. A copy of Held would call release a second time, so
  // it should be kept as one local object.
  ~Held() {
    if (release) release();
  }
};

// Returns a temporary that is built directly in the caller's variable, so release runs once.
// Without the op, the caller's context is used and nothing is held.
Held HoldGameStart(const ManagerOps& ops, const Context& ctx) {
  if (!ops.hold_game_start) return Held{ctx, nullptr};
  auto [c, release] = ops.hold_game_start(ctx);
  return Held{std::move(c), std::move(release)};
}

}  // namespace

// save_uninstalled and remove_install_dir stay unset here, which makes Uninstall use the store and
// RemoveInstallDir. The lease variant differs from the plain hold in that it can fail.
ManagerOps DefaultManagerOps() {
  ManagerOps ops;
  ops.hold_game_start = [](const Context& ctx) {
    auto [c, release] = settings::account_repo::Default().HoldGameStart(ctx);
    return std::pair<Context, std::function<void()>>(std::move(c), std::move(release));
  };
  ops.db = [] { return &core::boltdb::Handle(); };
  ops.hold_game_start_lease =
      [](const Context& ctx) -> Result<std::pair<Context, std::function<void()>>> {
    ASSIGN_OR_RETURN(auto lease, settings::account_repo::Default().HoldGameStartLease(ctx));
    return std::pair<Context, std::function<void()>>(std::move(lease.first),
                                                     std::move(lease.second));
  };
  ops.clock = &core::clock::Real();
  return ops;
}

// clock_ is read from ops_ after the move, so the class has to declare ops_ before clock_; members
// are initialised in declaration order.
Manager::Manager(records::game_repo::Store& store, ui_api::ws::Hub& hub,
                 minigame_stream::CommandStream& stream, LaunchOps launch, ManagerOps ops)
    : store_(store),
      hub_(hub),
      stream_(stream),
      launcher_(stream, std::move(launch)),
      ops_(std::move(ops)),
      clock_(ops_.clock ? *ops_.clock : core::clock::Real()) {}

// Asks the tracked processes to stop, then blocks until the background tasks have returned,
// because they use this object. A process that ignores the request therefore holds up the
// destructor through its watcher.
Manager::~Manager() {
  stopping_.store(true);
  for (const Playing& p : playing_.Values()) {
    if (p.pg) (void)platform::process_group::RequestStop(*p.pg);
  }
  {
    // The lock ends with this block: DebugExitWatcher needs debug_mu_ to finish, and holding it
    // during the wait below would deadlock.
    std::lock_guard lock(debug_mu_);
    for (const auto& [session, run] : debug_) {
      if (run.pg) (void)platform::process_group::RequestStop(*run.pg);
    }
  }
  std::unique_lock lock(tasks_mu_);
  tasks_cv_.wait(lock, [&] { return tasks_ == 0; });
}

// Runs `fn` in the background and counts it in tasks_. Work that touches the Manager must start
// through here, or the destructor would not wait for it.
void Manager::Go(const char* name, std::function<void()> fn) {
  {
    // Counted before the task starts, so the destructor cannot see zero while one is about to run.
    std::lock_guard lock(tasks_mu_);
    ++tasks_;
  }
  tasks::Go(name, [this, fn = std::move(fn)] {
    core::scopex::ScopeExit done{[this] {
      // The scope guard lowers the count even if fn throws. Notifying under the lock keeps the
      // destructor from destroying tasks_cv_ while notify_all is still using it.
      std::lock_guard lock(tasks_mu_);
      --tasks_;
      tasks_cv_.notify_all();
    }};
    fn();
  });
}

// Tells the user interface of a status change. The send result is dropped, so a failed push does
// not undo a status already set.
void Manager::Push(const Context& ctx, std::uint64_t app_id, int prev, int status) {
  ws_pb::Message_Game_Status_Update push;
  push.set_app_id(app_id);
  push.set_prev_status(static_cast<m::Game_Status>(prev));
  push.set_status(static_cast<m::Game_Status>(status));
  push.set_game_type(ws_pb::MINIAPP);
  (void)hub_.SendWithMetadata(ctx, ws_pb::GAME_STATUS_UPDATE, &push, nullptr);
}

// ---------------------------------------------------------------- install

Result<bool> Manager::IsInstalled(const Context& /*ctx*/, std::uint64_t app_id) {
  Result<MiniappGamePtr> part = store_.GetMiniapp(app_id);
  if (!part) {
    // A game without a record is simply not installed; other store errors are passed on.
    if (errors::Is(part.error(), core::boltdb::ErrNotFound)) return false;
    return Fail(part.error());
  }
  // A record alone is not enough, the directory needs content too. Install creates the directory
  // without putting files in it, so this can be false while the status is already READY_TO_PLAY.
  if ((*part)->InstallDisk().empty()) return false;
  return DirHasContent((*part)->InstallDir());
}

// The id and disk matter for an install only. An action that is neither install nor uninstall
// gives an error with its name, or its number when the enum does not know it.
Error Manager::Compose(const Context& ctx, std::uint64_t app_id, const std::string& miniapp_id,
                       const std::string& install_disk, int action) {
  if (action == m::Composer_Action_INSTALL) return Install(ctx, app_id, miniapp_id, install_disk);
  if (action == m::Composer_Action_UNINSTALL) return Uninstall(ctx, app_id);
  const std::string name = m::Composer_Action_IsValid(action)
                               ? m::Composer_Action_Name(static_cast<m::Composer_Action>(action))
                               : std::to_string(action);
  return errors::New("unsupported action for miniapp: " + name);
}

// Creates the record and the directory and marks the game ready; it downloads nothing.
Error Manager::Install(const Context& ctx, std::uint64_t app_id, const std::string& miniapp_id,
                       const std::string& install_disk) {
  if (miniapp_id.empty()) return errors::New("miniapp_id is required");
  if (install_disk.empty()) return errors::New("install_disk is required");
  ASSIGN_OR_RETURN(MiniappGamePtr part, store_.GetOrCreateMiniapp(app_id));
  const int prev = part->Status();
  const std::string dir = part->InstallDir();
  // Made before the record is touched, so a failure here leaves the id, disk and status as they
  // were.
  RETURN_IF_ERROR(MakeDirs(dir));
  part->SetMiniappId(miniapp_id);
  part->SetInstallDisk(install_disk);
  part->SetStatus(m::Game_Status_READY_TO_PLAY);
  // The push comes after the save, so an install that was not stored is not announced.
  RETURN_IF_ERROR(store_.SaveMiniapp({part}));
  Push(ctx, app_id, prev, m::Game_Status_READY_TO_PLAY);
  Log().Infow("installed miniapp", "app_id", app_id, "miniapp_id", miniapp_id, "install_disk",
              install_disk, "install_dir", dir);
  return nullptr;
}

// ---------------------------------------------------------------- play

bool Manager::ShouldKeepPlayingEntry(std::uint64_t app_id, const Playing& entry) {
  // Decides for Play whether an entry in playing_ still stands for a running game, using the
  // stored status and not the process.
  Result<MiniappGamePtr> part = store_.GetMiniapp(app_id);
  if (!part) {
    Log()
        .WithError(part.error())
        .Warnw("failed to verify playing entry, keeping existing state", "app_id", app_id,
               "miniapp_id", entry.miniapp_id, "wrapper_pid", std::int64_t{entry.wrapper_pid});
    // When the store cannot answer, the entry is kept, because dropping it could start the same
    // game twice.
    return true;
  }
  const int status = (*part)->Status();
  if (status != m::Game_Status_PLAYING) {
    Log().Warnw("removing stale playing entry", "app_id", app_id, "miniapp_id", entry.miniapp_id,
                "wrapper_pid", std::int64_t{entry.wrapper_pid}, "game_status", StatusName(status));
    // The status was reset while the process had not yet been seen to exit, so Play may start
    // again.
    return false;
  }
  return true;
}

// Starts a game, installing it first when needed. A game that is already playing gives success
// without a second process. If the launch fails, the status is put back and pushed, so listeners
// see PLAYING followed by READY_TO_PLAY.
Error Manager::Play(const Context& ctx, std::uint64_t app_id, const std::string& miniapp_id,
                    const std::string& tracking_json) {
  // Held until the function returns, which includes the stream wait inside LaunchMinigame.
  Held held = HoldGameStart(ops_, ctx);
  const Context& c = held.ctx;
  // Read once the hold is in place, so a stop that began in the meantime is noticed.
  if (stopping_.load()) return errors::New("miniapp_gamemgr is stopping");
  if (auto [entry, found] = playing_.Get(app_id); found) {
    if (ShouldKeepPlayingEntry(app_id, entry)) {
      Log().Infow("already playing, skipping", "app_id", app_id, "miniapp_id", entry.miniapp_id,
                  "wrapper_pid", std::int64_t{entry.wrapper_pid});
      return nullptr;
    }
    // Compares the process group, so an entry that belongs to another launch is left alone.
    playing_.DelIfLaunch(app_id, entry.pg);
  }
  Result<MiniappGamePtr> part = store_.GetMiniapp(app_id);
  if (!part && !errors::Is(part.error(), core::boltdb::ErrNotFound)) return part.error();
  // No record and a record marked NOT_INSTALLED are treated alike; both need the caller's
  // miniapp_id, since there may be no stored one to use.
  if (!part || (*part)->Status() == m::Game_Status_NOT_INSTALLED) {
    if (miniapp_id.empty()) return errors::New("miniapp not installed, please install first");
    RETURN_IF_ERROR(Install(c, app_id, miniapp_id, "/"));
    // Read again because Install may just have created the record.
    part = store_.GetMiniapp(app_id);
    if (!part) return part.error();
  }
  const MiniappGamePtr& p = *part;
  // The caller's id wins over the stored one, which serves as a fallback and is not changed here.
  const std::string id = miniapp_id.empty() ? p->MiniappId() : miniapp_id;
  if (id.empty()) return errors::New("miniapp_id not found, please reinstall");
  const int prev = p->Status();
  // Set before the process starts. Setting it afterwards could overwrite the reset made for a
  // process that exits at once, and the game would stay PLAYING.
  p->SetStatus(m::Game_Status_PLAYING);
  // A failed save does not stop the game from starting; the status stays set on the record object.
  if (Error err = store_.SaveMiniapp({p}); err) {
    Log().WithError(err).Warnw("save playing status failed", "app_id", app_id);
  }
  Push(c, app_id, prev, m::Game_Status_PLAYING);
  Error err = DoPlay(c, app_id, id, tracking_json, p);
  if (!err) return nullptr;
  // The status becomes READY_TO_PLAY and not `prev`, since by now the game counts as installed.
  p->SetStatus(m::Game_Status_READY_TO_PLAY);
  if (Error save = store_.SaveMiniapp({p}); save) {
    Log().WithError(save).Warnw("save status reset failed", "app_id", app_id);
  }
  Push(c, app_id, m::Game_Status_PLAYING, m::Game_Status_READY_TO_PLAY);
  return err;
}

// Does the launch itself, with the status already set by Play, which also undoes it on error.
Error Manager::DoPlay(const Context& ctx, std::uint64_t app_id, const std::string& id,
                      const std::string& tracking_json, const MiniappGamePtr& part) {
  LaunchTrackContext track = ParseLaunchTrackContext(app_id, id, tracking_json);
  const std::string user = launcher_.ops().user_id ? launcher_.ops().user_id() : std::string();
  Result<bool> first = MarkMiniAppFirstOpen(ops_.db ? ops_.db() : nullptr, user, id);
  if (!first) {
    // First-open tracking is optional: without a user or a database the game still starts, with
    // IsUserFirstOpen left at 0.
    Log().WithError(first.error()).Warnw("failed to mark first open", "miniapp_id", id);
  } else if (*first) {
    track.IsUserFirstOpen = 1;
  }
  Result<LaunchResult> launched =
      launcher_.LaunchMinigame(ctx, app_id, part->InstallDir(), id, track);
  if (!launched) {
    Log()
        .WithError(launched.error())
        .Errorw("failed to launch minigame", "app_id", app_id, "miniapp_id", id);
    return launched.error();
  }
  Playing entry{launched->PG, launched->Pid, id, track.SessionID};
  // Must come before the watcher starts: a process that has already exited would otherwise be
  // removed before it was added, and its entry would stay for good.
  playing_.Set(app_id, entry);
  Go("miniapp-exit-watcher", [this, app_id, entry] { ExitWatcher(app_id, entry); });
  return nullptr;
}

// Waits for one launch to end and then tidies up after it. The entry is taken by value because the
// one in playing_ may be removed or replaced meanwhile.
void Manager::ExitWatcher(std::uint64_t app_id, Playing entry) {
  // The logged "alive" time counts from the start of this watcher, so it leaves out the stream
  // wait of the launch.
  const auto started = std::chrono::steady_clock::now();
  Error err = entry.pg->Wait();
  // Only this launch's entry: a newer launch of the same game keeps its own.
  playing_.DelIfLaunch(app_id, entry.pg);
  const std::string alive =
      fmt::format("{}ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count());
  if (err) {
    Log().WithError(err).Warnw("minigame container exited abnormally", "app_id", app_id,
                               "miniapp_id", entry.miniapp_id, "wrapper_pid",
                               std::int64_t{entry.wrapper_pid}, "alive", alive);
  } else {
    Log().Infow("minigame container exited", "app_id", app_id, "miniapp_id", entry.miniapp_id,
                "wrapper_pid", std::int64_t{entry.wrapper_pid}, "alive", alive);
  }
  // While a stream is connected the stored status is left as it is; the reset below covers an exit
  // that also took the stream down.
  if (stream_.IsConnected()) {
    Log().Infow("minigame container stream still connected, skipping fallback reset", "app_id",
                app_id);
    return;
  }
  Result<MiniappGamePtr> part = store_.GetMiniapp(app_id);
  // Nothing to do when the status has already been changed, which also avoids a second push.
  if (!part || (*part)->Status() != m::Game_Status_PLAYING) return;
  Log().Warnw("minigame container exited but status still PLAYING, resetting as fallback", "app_id",
              app_id);
  (*part)->SetStatus(m::Game_Status_READY_TO_PLAY);
  if (Error save = store_.SaveMiniapp({*part}); save) {
    Log().WithError(save).Warnw("save status failed", "app_id", app_id);
  }
  // Uses a fresh context, since the one given to Play may have ended long ago.
  Push(Context(), app_id, m::Game_Status_PLAYING, m::Game_Status_READY_TO_PLAY);
}

// ---------------------------------------------------------------- stop

Error Manager::Stop(const Context& /*ctx*/, std::uint64_t app_id) {
  // Only sends the request. Success means the command was sent, not that the game has ended;
  // WaitMiniappStopped or StopAllAndWait do the waiting.
  Error err = stream_.Send({"stop_game", app_id});
  if (err) {
    Log().WithError(err).Warnw("stop_game command failed: minigame stream not available", "app_id",
                               app_id);
  }
  return err;
}

// Sets stopping_ first so that no new launch passes the check in Play or PlayDebug. Debug runs are
// awaited, normal games are just asked, and the result covers the debug runs alone.
Error Manager::StopAnything(const Context& ctx) {
  stopping_.store(true);
  Error debug = StopDebugProcesses(ctx);
  for (std::uint64_t id : playing_.Keys()) (void)Stop(ctx, id);
  return debug;
}

// Last resort for a process that holds the stream, whether or not playing_ knows it.
void Manager::KillCurrentStreamProcess() {
  std::optional<minigame_stream::ClientIdentity> id = stream_.CurrentClientIdentity();
  if (!id) return;
  const pid_t pid = static_cast<pid_t>(id->ProcessID);
  // Never this process (its own connections can hold the stream) nor init.
  if (pid <= 1 || pid == ::getpid()) return;
  Log().Warnw("minigame container still running, killing the stream's process", "pid",
              std::int64_t{pid});
  (void)::kill(pid, SIGKILL);
}

// Stops in stages: debug runs, a stop request to each game, a wait, then force. The timeout
// applies to the debug stage and again to the wait, so with 5 seconds the call may take about 10
// plus kStopGrace.
Error Manager::StopAllAndWait(std::chrono::nanoseconds timeout) {
  auto [ctx, cancel] = context::WithTimeout(Context(), timeout);
  core::scopex::ScopeExit cancel_at_exit{[cancel = cancel] { cancel(); }};
  RETURN_IF_ERROR(StopDebugProcesses(ctx));
  if (playing_.IsEmpty() && !stream_.IsConnected()) return nullptr;
  const logging::Logger log = Log().Named("StopAllAndWait");
  for (std::uint64_t id : playing_.Keys()) (void)Stop(ctx, id);
  // Also reaches games stored as PLAYING that playing_ does not hold. A game found in both places
  // is asked twice.
  if (stream_.IsConnected()) {
    if (Result<std::vector<records::game_repo::GamePtr>> games = store_.List(); games) {
      for (const records::game_repo::GamePtr& g : *games) {
        if (g && g->Miniapp()->Status() == m::Game_Status_PLAYING) {
          (void)Stop(ctx, g->AppID());
        }
      }
    }
  }
  const core::clock::TimePoint drain_end = clock_.Now() + timeout;
  while (!playing_.IsEmpty() && clock_.Now() < drain_end) {
    // Sleeps one poll step but not past the end: if the step were 100 ms and 30 ms were left, it
    // would sleep 30 ms.
    const core::clock::TimePoint next = clock_.Now() + kStopPoll;
    (void)clock_.SleepUntil(Context(), next < drain_end ? next : drain_end);
  }
  // What is left did not end in time. The entries themselves are removed by the exit watchers,
  // which is why a grace period follows.
  for (const auto& [id, p] : playing_.Map()) {
    log.Warnw("force killing tracked miniapp", "app_id", id);
    if (p.pg) (void)p.pg->Stop();
  }
  // Checked after the tracked groups were stopped, since ending them may already have closed the
  // stream.
  if (stream_.IsConnected()) KillCurrentStreamProcess();
  const core::clock::TimePoint grace_end = clock_.Now() + kStopGrace;
  for (;;) {
    // Tested before the time, so a cleanup that completes right at the end of the grace period
    // still counts as success.
    if (playing_.IsEmpty() && !stream_.IsConnected()) return nullptr;
    if (clock_.Now() >= grace_end) break;
    (void)clock_.SleepFor(Context(), kStopPoll);
  }
  const std::int64_t left = playing_.Len();
  const bool connected = stream_.IsConnected();
  // Read once more, as the last watcher may have finished after the loop gave up.
  if (left > 0 || connected) {
    return errors::Newf("cleanup incomplete: tracked_remaining={} stream_connected={}", left,
                        connected);
  }
  return nullptr;
}

// ---------------------------------------------------------------- lifecycle

void Manager::HandleGameLifecycle(const Context& ctx, std::uint64_t app_id,
                                  const std::string& miniapp_id, const std::string& status) {
  // Takes the same hold as Play, through the same op, before it reads the status.
  Held held = HoldGameStart(ops_, ctx);
  const Context& c = held.ctx;
  const logging::Logger log = Log().Named("HandleGameLifecycle");
  Result<MiniappGamePtr> part = store_.GetMiniapp(app_id);
  if (!part) {
    log.WithError(part.error()).Warnw("game not found", "app_id", app_id, "miniapp_id", miniapp_id);
    return;
  }
  const int prev = (*part)->Status();
  int next = prev;
  // Accepts real changes only: "playing" when not yet PLAYING and "stopped" when PLAYING. A
  // repeated message, or one for a status that Play or the exit watcher has already set, returns
  // without a save or a push.
  if (status == "playing") {
    if (prev == m::Game_Status_PLAYING) return;
    next = m::Game_Status_PLAYING;
  } else if (status == "stopped") {
    if (prev != m::Game_Status_PLAYING) return;
    next = m::Game_Status_READY_TO_PLAY;
  } else {
    log.Warnw("unknown status", "status", status);
    return;
  }
  (*part)->SetStatus(static_cast<m::Game_Status>(next));
  // A failed save is logged and the new status is still pushed.
  if (Error err = store_.SaveMiniapp({*part}); err) {
    log.WithError(err).Warnw("save failed", "app_id", app_id);
  }
  Push(c, app_id, prev, next);
  log.Infow("status updated", "app_id", app_id, "miniapp_id", miniapp_id, "prev_status",
            StatusName(prev), "new_status", StatusName(next));
}

// ---------------------------------------------------------------- start-up, accounts

void Manager::ResetAll() {
  // Turns stored PLAYING into READY_TO_PLAY without looking at playing_ or the stream, so it is
  // meant for a time when no game runs. No push is sent.
  Result<std::vector<records::game_repo::GamePtr>> games = store_.List();
  if (!games) {
    Log().Named("Reset").WithError(games.error()).Warn("failed to list games");
    return;
  }
  // Changed records are gathered and saved in one call; with none, the store is not written.
  std::vector<MiniappGamePtr> parts;
  for (const records::game_repo::GamePtr& g : *games) {
    if (!g) continue;
    MiniappGamePtr p = g->Miniapp();
    if (p->Status() == m::Game_Status_PLAYING) {
      p->SetStatus(m::Game_Status_READY_TO_PLAY);
      parts.push_back(p);
    }
  }
  if (parts.empty()) return;
  if (Error err = store_.SaveMiniapp(parts); err) {
    Log().Named("Reset").WithError(err).Warn("failed to save games");
  }
}

// Starts two background tasks and waits for the status reset alone, for at most `timeout`. The
// timeout ends the waiting, not the reset, which carries on in its task.
void Manager::ResetStatus(std::chrono::nanoseconds timeout) {
  const logging::Logger log = Log().Named("Reset");
  auto [ctx, cancel] = context::WithTimeout(Context(), timeout);
  // The install-directory deletions an earlier run left unfinished.
  Go("miniapp-pending-deletions", [this, log] {
    if (Error err = CleanupPendingDeletions(ops_.db ? ops_.db() : nullptr, MiniappDir()); err) {
      log.WithError(err).Warn("pending install dir deletion cleanup incomplete");
    }
  });
  // `cancel` is captured by copy because the task may outlive this call after a timeout.
  Go("miniapp-reset", [this, cancel = cancel] {
    ResetAll();
    cancel();
  });
  // Wakes when the reset task cancels the context or when the deadline passes.
  ctx.Wait();
  // A finished reset ends the context by cancellation, so only a real timeout is logged.
  if (errors::Is(ctx.Err(), context::ErrDeadlineExceeded)) {
    log.WithError(ctx.Err()).Info("reset failed");
  }
}

// Debug runs and tracked games count at once. A stored PLAYING counts only while a stream is
// connected, so a status left over without one does not.
bool Manager::HasRunningMiniapps() {
  if (HasDebugProcesses() || !playing_.IsEmpty()) return true;
  if (!stream_.IsConnected()) return false;
  Result<std::vector<records::game_repo::GamePtr>> games = store_.List();
  // When the games cannot be listed, the answer errs towards "running".
  if (!games) return true;
  for (const records::game_repo::GamePtr& g : *games) {
    if (g && g->Miniapp()->Status() == m::Game_Status_PLAYING) return true;
  }
  return false;
}

// Looks at normal launches only; debug runs are not searched.
bool Manager::IsTrackedProcess(int pid) {
  if (pid <= 0) return false;
  for (const Playing& p : playing_.Values()) {
    if (!p.pg) continue;
    if (p.wrapper_pid == pid) return true;
    // The pid may be a child of the started process, so membership of the group is asked too. A
    // failed query counts as "not in this group".
    if (Result<bool> in = p.pg->HasProcess(pid); in && *in) return true;
  }
  return false;
}

// ---------------------------------------------------------------- uninstall

Error Manager::WaitMiniappStopped(const Context& ctx, std::uint64_t app_id,
                                  std::chrono::nanoseconds timeout) {
  const core::clock::TimePoint deadline = clock_.Now() + timeout;
  for (;;) {
    // Read again each round, because the status is changed elsewhere. A record that has vanished
    // or cannot be read ends the wait with that error.
    ASSIGN_OR_RETURN(MiniappGamePtr part, store_.GetMiniapp(app_id));
    if (part->Status() != m::Game_Status_PLAYING) return nullptr;
    // Comes after the status test, so a game that stopped just before the deadline is not reported
    // as a timeout.
    if (clock_.Now() >= deadline) {
      // Keeps ErrMiniappStopTimeout as the cause, which Uninstall needs to recognise a timeout.
      return errors::WithCause(
          fmt::format("{}: app_id={}", ErrMiniappStopTimeout.message(), app_id),
          ErrMiniappStopTimeout);
    }
    const core::clock::TimePoint next = clock_.Now() + kStopPoll;
    // False means the context ended first, and its cause is returned.
    if (!clock_.SleepUntil(ctx, next < deadline ? next : deadline)) return ctx.Cause();
  }
}

// Moves the install directory aside, notes the pending deletion, stores the record as uninstalled,
// and deletes the files last. Until the record is stored, each failure is undone so the game stays
// installed; afterwards, a failed deletion is left for a later cleanup.
Error Manager::Uninstall(const Context& ctx, std::uint64_t app_id) {
  core::boltdb::Db* db = ops_.db ? ops_.db() : nullptr;
  const std::string miniapp_dir = MiniappDir();
  // 1. An earlier interrupted deletion of this app first.
  RETURN_IF_ERROR(CleanupPendingDeletion(db, app_id, miniapp_dir));
  // 2.
  ASSIGN_OR_RETURN(MiniappGamePtr part, store_.GetMiniapp(app_id));
  // 3. A playing game is asked to stop and awaited.
  if (part->Status() == m::Game_Status_PLAYING) {
    if (stream_.IsConnected()) {
      if (Error err = Stop(ctx, app_id); err) {
        // A failed request matters only while the stream is still up. If the connection has gone,
        // the uninstall goes on.
        if (stream_.IsConnected()) return err;
        Log().Warnw("stop_game command failed after stream disconnected, continuing uninstall",
                    "app_id", app_id);
      } else if (Error wait = WaitMiniappStopped(ctx, app_id, kStopBeforeUninstall); wait) {
        // Two things must hold to continue: the wait ended by timeout, and the stream is gone.
        // Other errors, or a game that is still connected, stop the uninstall.
        if (!errors::Is(wait, ErrMiniappStopTimeout) || stream_.IsConnected()) return wait;
        Log().Warnw("miniapp stop timed out after stream disconnected, continuing uninstall",
                    "app_id", app_id);
      }
    } else {
      Log().Warnw("miniapp status is playing but stream is disconnected, continuing uninstall",
                  "app_id", app_id);
    }
    // The record read earlier may be out of date after the wait.
    ASSIGN_OR_RETURN(part, store_.GetMiniapp(app_id));
  }
  // 4.
  const int prev = part->Status();
  // The id, disk and status are kept because part->Uninstall() changes the record; the rollback
  // below puts them back.
  const std::string id = part->MiniappId();
  const std::string disk = part->InstallDisk();
  const std::string dir = part->InstallDir();
  // 5.
  ASSIGN_OR_RETURN(std::string quarantined, QuarantineInstallDir(dir));
  // 6.
  if (!quarantined.empty()) {
    // Noted before the record is saved, so an interruption from here on leaves a trace of where
    // the moved files are. If the note cannot be written, the directory is moved back.
    if (Error err = SavePendingDeletion(db, {app_id, dir, quarantined, 0}); err) {
      if (Error back = RestoreQuarantinedInstallDir(quarantined, dir); back) {
        return errors::WithCause(
            fmt::format("save pending miniapp install dir deletion failed: {}; restore install "
                        "dir failed: {}",
                        err.message(), back.message()),
            err);
      }
      return err;
    }
  }
  // 7.
  part->Uninstall();
  Error saved = ops_.save_uninstalled ? ops_.save_uninstalled({part}) : store_.SaveMiniapp({part});
  if (saved) {
    // The shared record object was already changed, so it has to be restored by hand when the save
    // fails.
    part->SetMiniappId(id);
    part->SetInstallDisk(disk);
    part->SetStatus(static_cast<m::Game_Status>(prev));
    if (quarantined.empty()) return saved;
    // If moving back fails too, the pending note is kept, and the error gives both messages with
    // the failed save as its cause.
    if (Error back = RestoreQuarantinedInstallDir(quarantined, dir); back) {
      return errors::WithCause(fmt::format("save miniapp uninstall failed: {}; restore install dir "
                                           "failed: {}",
                                           saved.message(), back.message()),
                               saved);
    }
    // With the directory back in place the note no longer applies, so it is cleared before the
    // error is returned.
    if (Error clear = ClearPendingDeletion(db, app_id); clear) {
      return errors::WithCause(fmt::format("save miniapp uninstall failed: {}; clear pending "
                                           "install dir deletion failed: {}",
                                           saved.message(), clear.message()),
                               saved);
    }
    return saved;
  }
  // 8. The record is stored as uninstalled: a removal that fails is
  // finished from the pending record later and does not fail the uninstall.
  if (!quarantined.empty()) {
    const Error err = ops_.remove_install_dir ? ops_.remove_install_dir(quarantined)
                                              : RemoveInstallDir(quarantined);
    if (err) {
      Log().WithError(err).Warnw("failed to remove quarantined install dir", "app_id", app_id,
                                 "install_dir", dir, "quarantined_install_dir", quarantined);
    } else if (Error clear = ClearPendingDeletion(db, app_id); clear) {
      Log().WithError(clear).Warnw("failed to clear pending install dir deletion", "app_id", app_id,
                                   "install_dir", dir, "quarantined_install_dir", quarantined);
    }
  }
  // 9.
  Push(ctx, app_id, prev, m::Game_Status_NOT_INSTALLED);
  Log().Infow("uninstalled miniapp", "app_id", app_id, "install_dir", dir);
  return nullptr;
}

// ---------------------------------------------------------------- debug runs

struct Manager::Done {
  std::mutex mu;
  // The _any variant is needed because its wait accepts a stop token.
  std::condition_variable_any cv;
  // Goes from false to true once and is not reset, so a caller that waits late returns at once.
  bool set = false;  // guarded by mu
  void Set() {
    std::lock_guard lock(mu);
    set = true;
    cv.notify_all();
  }
  bool IsSet() {
    std::lock_guard lock(mu);
    return set;
  }
  // False when `ctx` ended first.
  bool Wait(const Context& ctx) {
    std::unique_lock lock(mu);
    // Returns the flag's value, so if the run ended and the context ended together, the result is
    // true.
    return cv.wait(lock, ctx.StopToken(), [&] { return set; });
  }
};

// May block for a while: PlayDebug and the debug stop keep debug_mu_ while they wait for earlier
// runs.
bool Manager::HasDebugProcesses() {
  std::lock_guard lock(debug_mu_);
  return !debug_.empty();
}

Error Manager::StopDebugProcesses(const Context& ctx) {
  std::lock_guard lock(debug_mu_);
  return StopDebugProcessesLocked(ctx, "");
}

// Stops and awaits the debug runs of one mini game, or of all when `miniapp_id` is empty. The
// caller must hold debug_mu_. On an error, the runs not yet reached stay in debug_.
Error Manager::StopDebugProcessesLocked(const Context& ctx, const std::string& miniapp_id) {
  if (ctx.Done()) return ctx.Cause();
  // Keys are collected first, since erasing while iterating over debug_ would invalidate the
  // iterator.
  std::vector<std::string> sessions;
  for (const auto& [session, run] : debug_) {
    if (miniapp_id.empty() || run.miniapp_id == miniapp_id) sessions.push_back(session);
  }
  for (const std::string& session : sessions) {
    if (ctx.Done()) return ctx.Cause();
    auto it = debug_.find(session);
    if (it == debug_.end()) continue;
    // A copy keeps the process group and the Done flag alive past the erase.
    const DebugProcess run = it->second;
    // The request may fail because the run has just ended; that is no error once `done` is set.
    if (Error err = platform::process_group::RequestStop(*run.pg); err && !run.done->IsSet()) {
      return errors::Wrap(err, "stop debug runtime");
    }
    // The watcher sets `done` before it takes debug_mu_, so this wait under
    // the lock ends.
    if (!run.done->Wait(ctx)) return ctx.Cause();
    // Removed here because the watcher is still waiting for the lock; it later finds no entry and
    // leaves.
    debug_.erase(session);
  }
  return nullptr;
}

// Runs a mini game with the given launch parameters, replacing an earlier debug run of the same
// one. It returns once the process has started, without waiting for the stream, and keeps
// debug_mu_ throughout, so debug starts run one after another.
Error Manager::PlayDebug(const Context& ctx, const std::string& miniapp_id,
                         const std::string& launch_params) {
  // 1. The game-start lease.
  Context c = ctx;
  std::function<void()> release;
  if (ops_.hold_game_start_lease) {
    ASSIGN_OR_RETURN(auto lease, ops_.hold_game_start_lease(ctx));
    c = std::move(lease.first);
    release = std::move(lease.second);
  }
  // Declared before the lock below, so debug_mu_ is freed first and the lease after it. It refers
  // to `release`, which must therefore be declared earlier.
  core::scopex::ScopeExit released{[&release] {
    if (release) release();
  }};
  // 2.
  std::lock_guard lock(debug_mu_);
  // 3.
  const LaunchOps& lops = launcher_.ops();
  // Unlike a normal launch, a debug run does not fall back to the executable beside the program.
  if (!(lops.runtime_exe && lops.runtime_exe().first)) {
    return errors::New("小游戏运行时正在准备，请稍后重试");
  }
  // 4. Earlier runs of this mini game end first.
  {
    // The waiting time is limited by kStopDebugBefore as well as by the caller's context.
    auto [stop_ctx, cancel] = context::WithTimeout(c, kStopDebugBefore);
    Error err = StopDebugProcessesLocked(stop_ctx, miniapp_id);
    cancel();
    RETURN_IF_ERROR(err);
  }
  // 5-6.
  if (c.Done()) return c.Cause();
  // Checked after the wait for earlier runs, during which a stop may have begun.
  if (stopping_.load()) return errors::New("miniapp_gamemgr is stopping");
  // 7.
  const std::string game_path =
      (std::filesystem::path(lops.cache_dir ? lops.cache_dir() : std::string()) / "vantor-debug" /
       core::digest::Sha256Hex(miniapp_id))
          .string();
  // The folder is named by the SHA-256 of the id, 64 hex characters whatever the id contains, so a
  // slash in it adds no level. The same mini game gets the same folder in each run, and it is not
  // removed afterwards.
  RETURN_IF_ERROR(MakeDirsWithMode(game_path, 0700));
  // 8.
  std::string tmpl = (std::filesystem::path(lops.temp_dir ? lops.temp_dir() : "/tmp") /
                      "lumora-vantor-debug-XXXXXX")
                         .string();
  // mkdtemp writes the chosen name into `tmpl` and creates the folder for this user alone.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return errors::PathErrorFromErrno("mkdtemp", tmpl, errno);
  }
  const std::string tmp = tmpl;
  // For failures before the watcher exists; after that, DebugExitWatcher removes the folder.
  auto cleanup = [&] { (void)RemoveInstallDir(tmp); };
  const std::string launch_file = tmp + "/launch.json";
  {
    // O_EXCL demands a new file, and mode 0600 limits it to the owner, like the folder around it.
    const int fd =
        ::open(launch_file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      // Built before cleanup, which could change errno.
      Error err = errors::PathErrorFromErrno("open", launch_file, errno);
      cleanup();
      return err;
    }
    std::size_t done = 0;
    // write may take fewer bytes than offered: of 10000 bytes, a first call that takes 4096 leaves
    // 5904 to be written from offset 4096. Empty parameters give an empty file.
    while (done < launch_params.size()) {
      const ssize_t n = ::write(fd, launch_params.data() + done, launch_params.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        Error err = errors::PathErrorFromErrno("write", launch_file, errno);
        ::close(fd);
        cleanup();
        return err;
      }
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  }
  // 9. No first-open mark for a debug run.
  LaunchTrackContext track = ParseLaunchTrackContext(0, miniapp_id, "");
  std::array<std::uint8_t, 16> random{};
  core::randx::SecureRandom(random);
  static constexpr char kHex[] = "0123456789abcdef";
  // Two digits per byte, high half first: 0xa7 gives "a7", and 16 bytes give a 32-character
  // session id. That id is also the key in debug_.
  for (std::uint8_t b : random) {
    track.SessionID.push_back(kHex[b >> 4]);
    track.SessionID.push_back(kHex[b & 0x0f]);
  }
  // Replaces the "release" that Launch would otherwise pass as --env.
  track.StartEnvType = "debug";
  // 10-11.
  Result<LaunchResult> launched = launcher_.Launch(c, 0, game_path, miniapp_id, launch_file, track);
  if (!launched) {
    cleanup();
    return launched.error();
  }
  // 12.
  DebugProcess run{miniapp_id, launched->PG, std::make_shared<Done>()};
  // Added while debug_mu_ is held, so the watcher cannot look for the entry before it is there.
  debug_[track.SessionID] = run;
  Go("miniapp-debug-exit-watcher",
     [this, session = track.SessionID, run, tmp] { DebugExitWatcher(session, run, tmp); });
  Log().Infow("started debug minigame", "miniapp_id", miniapp_id, "session_id", track.SessionID,
              "pid", std::int64_t{launched->Pid});
  return nullptr;
}

// Waits for one debug run to end. The temporary folder goes before `done` is set, so whoever waits
// on `done` finds it already dealt with.
void Manager::DebugExitWatcher(const std::string& session, DebugProcess run,
                               const std::string& tmp) {
  (void)run.pg->Wait();
  (void)RemoveInstallDir(tmp);
  // Has to come before the lock: a stopper waits for this flag while holding debug_mu_, and the
  // reverse order would leave both stuck.
  run.done->Set();
  std::lock_guard lock(debug_mu_);
  auto it = debug_.find(session);
  // The entry is gone already when StopDebugProcessesLocked removed it; the group is compared so
  // that another run's entry stays.
  if (it != debug_.end() && it->second.pg == run.pg) debug_.erase(it);
}

std::string Manager::MiniappDir() const {
  // Read on each call, so a changed data root is followed.
  const records::game_repo::DataDirs d = records::game_repo::CurrentDataDirs();
  // Normalises the text without touching the disk, for example "/data/./x" becomes "/data/x".
  return (std::filesystem::path(d.data_root) / d.miniapp_name).lexically_normal().string();
}

Manager& Default() {
  // Created on first use and not deleted, so the destructor, which waits for background tasks,
  // does not run when the process exits.
  static Manager* m = new Manager(records::game_repo::DefaultStore(), ui_api::ws::DefaultHub(),
                                  minigame_stream::Default());
  return *m;
}

}  // namespace lumora::minigame::miniapp_gamemgr
