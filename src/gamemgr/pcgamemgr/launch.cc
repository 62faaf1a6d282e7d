// The launch of a managed PC game: `Play` with its guards, `PlayManaged` with
// the launch steps, the game environment, the start of the game in a process
// group of its own and the exit waiter that follows it until the group ends.

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <random>

#include "core/api_errors/api_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "core/digest/digest.h"
#include "core/logging/logging.h"
#include "core/procself/procself.h"
#include "core/scopex/scope_exit.h"
#include "core/tasks/tasks.h"
#include "gamemgr/gamemgr/main_grpc_port.h"
#include "gamemgr/launch_options/launch_options.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "gamemgr/pcgamemgr/leases.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/process_reports/process_reports.h"
#include "platform/process_group/process_group.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/identity.h"
#include "settings/account_repo/account_repo.h"
#include "settings/settings/settings.h"

// Carries a launch request through to the end of the game's process group. Local games branch off
// at once; for the others `Play` takes the per-game gate, waits out the after-exit work of an
// earlier run and hands a freshly read record to `PlayManaged`. That method gathers what can fail
// (account session, entry path, environment, save lease) before `StartPCGameProcess` creates a
// process. The playing entry is the state shared between runs: the exit waiter closes its signals
// on a task of its own, and the next `Play` waits on them. Once the start succeeds, the save lease
// belongs to the exit waiter.
extern char** environ;

namespace lumora::gamemgr::pcgamemgr {

namespace {

namespace m = apis::lumpc::m;

using internal::Log;

const Error& ErrStopping() {
  static const Error& e = errors::Sentinel("gamemgr is stopping");
  return e;
}

// The result is a view into `entry` and must not outlive it. "PATH=/bin" gives "PATH"; an entry
// without '=' is returned whole, so callers that need a real assignment test for '=' themselves.
std::string_view NameOf(std::string_view entry) {
  const auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

bool AllowedName(std::string_view name) {
  static const char* const kExact[] = {
      "PATH", "HOME",   "USER", "LOGNAME", "SHELL",           "LANG",
      "TZ",   "TMPDIR", "TERM", "DISPLAY", "WAYLAND_DISPLAY", "__CF_USER_TEXT_ENCODING"};
  for (const char* n : kExact) {
    if (name == n) return true;
  }
  // `rfind` with position 0 can match only at the start, so "LC_ALL" passes and "MY_LC_ALL" does
  // not. The comparison is case-sensitive, as in the exact list.
  return name.rfind("LC_", 0) == 0 || name.rfind("XDG_", 0) == 0;
}

// Builds a random version 4 UUID in text form: 36 characters with hyphens at 8, 13, 18 and 23 and
// the version digit at 14. The generator is per thread, so concurrent launches need no lock around
// it.
std::string NewPlaySessionID() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int> hex(0, 15);
  std::string out;
  const char* digits = "0123456789abcdef";
  for (int i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      out += '-';
    } else if (i == 14) {
      out += '4';
    } else if (i == 19) {
      // The UUID variant digit must be one of 8, 9, a or b. A draw of 13, for instance, gives 13 %
      // 4 = 1 and so digit 9.
      out += digits[8 + hex(rng) % 4];
    } else {
      out += digits[hex(rng)];
    }
  }
  return out;
}

// Takes the user from the call's account in multi-account builds and from the settings otherwise.
// The settings text must be all decimal digits: "42" becomes 4 and then 42, while "4x" or an empty
// text gives 0, which `DownloadClickID` treats as no user.
std::uint64_t ClickUserID(const Context& ctx, const PlayOps& ops) {
  if (buildinfo::SupportsMultiAccount()) return server_api::AccountUserID(ctx);
  const std::string text = ops.settings_user_id ? ops.settings_user_id() : std::string();
  std::uint64_t v = 0;
  if (text.empty()) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return v;
}

}  // namespace

PlayOps DefaultPlayOps() {
  PlayOps ops;
  ops.new_process_group = [](platform::execx::Cmd cmd, bool is_local) {
    return platform::process_group::NewWithOptions(std::move(cmd), is_local);
  };
  ops.client_environ = [] {
    std::vector<std::string> out;
    // `environ` can be null, for example after `clearenv`, hence the test of the array itself
    // before its null-terminated entries are read.
    for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
    return out;
  };
  ops.play_local = [](const Context&, const PCGamePtr&, const std::string&,
                      const std::optional<Invite>&) {
    return errors::New("local pc game launch is not available");
  };
  ops.stop_local = [](const Context&, std::uint64_t) { return std::pair<bool, Error>(false, {}); };
  ops.fix_launch_config = [](const Context& ctx, records::game_repo::Store& store,
                             const PCGamePtr& pc) {
    return launch_options::GameFixLaunchConfig(ctx, store, pc);
  };
  ops.resolve_launch = [](records::game_repo::Store& store, records::game_repo::PCGame& pc,
                          const records::game_repo::LaunchRecord* requested) {
    return launch_options::ResolveInstalledPlayLaunch(store.Database(), pc, requested);
  };
  ops.channel_text = [] { return settings::Default().Channel().text; };
  ops.settings_user_id = [] { return settings::Default().UserID(); };
  ops.sync_meta = [](const Context&, std::uint64_t) { return Error(); };
  ops.sdk_client_id = [](const Context&, std::uint64_t) -> Result<std::string> {
    return std::string();
  };
  return ops;
}

// Allow-list filter: an entry survives only if its name passes `AllowedName`. `InheritedClientEnv`
// below works the other way round and keeps what is not excluded.
std::vector<std::string> AllowedClientEnv(const std::vector<std::string>& client) {
  std::vector<std::string> out;
  for (const std::string& e : client) {
    if (e.find('=') == std::string::npos) continue;
    if (AllowedName(NameOf(e))) out.push_back(e);
  }
  return out;
}

std::vector<std::string> InheritedClientEnv(const std::vector<std::string>& client) {
  std::vector<std::string> out;
  for (const std::string& e : client) {
    // An entry without '=' assigns nothing and is dropped, so what reaches `MergeEnv` from here
    // has a name and a value part.
    if (e.find('=') == std::string::npos) continue;
    // The log service's credentials stay this process's own.
    if (NameOf(e).rfind("LUMORA_SLS_", 0) == 0) continue;
    out.push_back(e);
  }
  return out;
}

// Lays `game` over `base`. A known name is replaced in its place and a new one is appended: {A=1,
// B=2} with {B=3, C=4} gives {A=1, B=3, C=4}. Because appended entries are searched too, the last
// of several `game` entries with one name wins.
std::vector<std::string> MergeEnv(const std::vector<std::string>& base,
                                  const std::vector<std::string>& game) {
  std::vector<std::string> out = base;
  for (const std::string& g : game) {
    const std::string_view name = NameOf(g);
    auto it = std::find_if(out.begin(), out.end(),
                           [&](const std::string& e) { return NameOf(e) == name; });
    if (it != out.end()) {
      *it = g;
    } else {
      out.push_back(g);
    }
  }
  return out;
}

// The id depends on nothing but the two numbers, so the same user and game give the same id at
// each launch; app 7 and user 42 hash "lumora-7-42". If either is 0 the id is empty rather than a
// hash shared by unknown users.
std::string DownloadClickID(std::uint64_t app_id, std::uint64_t user_id) {
  if (app_id == 0 || user_id == 0) return "";
  return core::digest::Md5Hex("lumora-" + std::to_string(app_id) + "-" + std::to_string(user_id));
}

// Makes a copy for the log; the list given to the process keeps the real value. The name is
// compared in upper case but written back as it was spelled.
std::vector<std::string> RedactDownloadClickID(const std::vector<std::string>& envs) {
  std::vector<std::string> out;
  out.reserve(envs.size());
  for (const std::string& e : envs) {
    const auto eq = e.find('=');
    std::string name = e.substr(0, eq);
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    // The last condition asks for at least one character after '='. An empty value stays visible
    // as empty, so the log still shows that no click id was made.
    if (eq != std::string::npos && upper == "LUMORA_DL_CLICK_ID" && eq + 1 < e.size()) {
      out.push_back(name + "=<redacted>");
    } else {
      out.push_back(e);
    }
  }
  return out;
}

std::vector<std::string> Manager::PCGameEnvs(const Context& ctx, std::uint64_t app_id,
                                             const std::string& game_dir,
                                             const std::string& client_id, bool anonymous) {
  // An anonymous launch counts as user 0, which makes the click id below empty.
  const std::uint64_t user_id = anonymous ? 0 : ClickUserID(ctx, play_ops_);
  std::string install_dir;
  // If the executable's directory cannot be found, `install_dir` stays empty and the variable is
  // still set, overriding an inherited value. The error-code form of `absolute` reports failure
  // without a filesystem exception.
  if (Result<std::string> d = core::procself::ExecutableDir(); d) {
    std::error_code ec;
    install_dir = std::filesystem::absolute(*d, ec).string();
  }
  std::vector<std::string> out;
  out.push_back("LUMORA_GAME_DIR=" + game_dir);
  out.push_back("LUMORA_INSTALL_DIR=" + install_dir);
  out.push_back("LUMORA_PC_CHANNEL=" +
                (play_ops_.channel_text ? play_ops_.channel_text() : std::string()));
  out.push_back(std::string("LUMORA_ANONYMOUS_LAUNCH=") + (anonymous ? "1" : "0"));
  out.push_back("LUMORA_DL_CLICK_ID=" + DownloadClickID(app_id, user_id));
  // The client id and the port below are left out when unknown, unlike the entries above.
  // `MergeEnv` then has nothing to replace, and an inherited variable of the same name stays as it
  // is.
  if (!client_id.empty()) out.push_back("LUMORA_CLIENT_ID=" + client_id);
  if (std::optional<std::string> port = MainGRPCPort()) {
    out.push_back("LUMORA_MAIN_GRPC_PORT=" + *port);
  }
  return out;
}

// The caller holds the game-start lease (its context is the lease's), so that no
// account change starts between its own steps and the launch.
Error Manager::Play(const Context& ctx, std::uint64_t app_id, const std::string& client_id,
                    const std::optional<Invite>& invite, const PlayOptions* options) {
  if (Stopping()) return ErrStopping();
  ASSIGN_OR_RETURN(PCGamePtr pc, store_.GetPC(app_id));
  if (pc->IsLocal()) return play_ops_.play_local(ctx, pc, client_id, invite);
  // A shared hold lets launches of different games run side by side, while code that takes this
  // mutex exclusively has to wait for those already inside.
  std::shared_lock play_lock(managed_play_mu_);
  // Taking the lock may have blocked while the manager began to stop, so the test at the top is
  // repeated under it.
  if (Stopping()) return ErrStopping();
  ASSIGN_OR_RETURN(std::function<void()> release_gate, LockPlay(ctx, app_id));
  // The gate is released on each way out of this method, early error returns included. It is
  // destroyed before `play_lock`, so the two are given up in reverse order.
  core::scopex::ScopeExit gate{[f = std::move(release_gate)] { f(); }};
  PlayingGameEntryPtr previous;
  // `save_exited` means the processes have ended but the save work after them may not have.
  // Launching then would overlap that work, so the call waits for `save_done` and passes the old
  // entry on to the save step. An entry whose game still runs is not waited for; `PlayManaged`
  // finds it and returns without a second start.
  if (PlayingGameEntryPtr e = GetPlaying(app_id);
      e && e->save_done && e->exit_handled && e->save_exited.load()) {
    if (!e->save_done->Done().Wait(ctx)) return ctx.Err();
    previous = e;
  }
  // Read again under the gate: an uninstall may have ended while this call waited for it.
  // From here on the gate keeps the record in place, and PlayManaged works on this one.
  ASSIGN_OR_RETURN(pc, store_.GetPC(app_id));
  // Never destroyed: tasks may still use it while the process exits.
  static const PlayOptions& kNone = *new PlayOptions();
  return PlayManaged(ctx, pc, client_id, invite, previous, options ? *options : kNone);
}

// Success does not always mean a new process: the method also returns without error when a running
// game took the invite or when the game is already playing. Each failure before the start undoes
// its reservations through the scope guards.
Error Manager::PlayManaged(const Context& ctx, const PCGamePtr& pc, const std::string& client_id,
                           const std::optional<Invite>& invite, const PlayingGameEntryPtr& previous,
                           const PlayOptions& options) {
  const std::uint64_t app_id = pc->AppID();
  if (invite) {
    // The result is the number of running games reached. Above zero, the game is only brought to
    // the front; with zero the launch goes on, and the invite's scheme travels as a command-line
    // argument instead.
    Result<int> sent = SendInviteToRunningGame(ctx, client_id, invite);
    if (!sent) {
      Log().Infow("send invite to running game failed", "app_id", app_id, "error",
                  sent.error().message());
      // The cause remains `ErrInvalidArguments`, so callers can still match the error while the
      // text names the game and the reason.
      return errors::WithCause(
          fmt::format("{}: game {}: {}", api_errors::ErrInvalidArguments.message(), app_id,
                      sent.error().message()),
          api_errors::ErrInvalidArguments);
    }
    if (*sent > 0) {
      (void)BringToForeground(ctx, app_id);
      return Error();
    }
  }
  if (GetPlaying(app_id) || pc->Status() == m::Game_Status_PLAYING) return Error();
  // This has to follow the playing test: a game in PLAYING is not READY_TO_PLAY either and would
  // be refused here instead of being accepted as already running.
  if (pc->Status() != m::Game_Status_READY_TO_PLAY) return ErrGameIsNotReadyToPlay;

  // Stays empty when save sync is off. Otherwise the account session is captured once, used by the
  // save step and stored in the playing entry, so the work before and after the game refers to the
  // same session.
  settings::AccountSessionRef session;
  if (options.enable_save_sync) {
    Result<settings::AccountSessionRef> got =
        buildinfo::SupportsMultiAccount() ? settings::CaptureAccountSessionForReference(
                                                settings::account_repo::Default().ReferenceForUser(
                                                    server_api::AccountUserID(ctx)))
                                          : settings::CaptureAccountSession();
    // A capture that succeeds but yields no session is refused too, since an empty reference would
    // later read as a launch without save sync.
    if (!got || !*got) return settings::ErrAccountChanged;
    session = *got;
  }

  const std::string install_dir = pc->InstallDir();
  // Runs ahead of the resolve step, which is given the same record and store and so sees whatever
  // was changed in them.
  RETURN_IF_ERROR(play_ops_.fix_launch_config(ctx, store_, pc));
  // A null request means that the caller chose no particular launch option.
  ASSIGN_OR_RETURN(records::game_repo::LaunchRecord entry,
                   play_ops_.resolve_launch(
                       store_, *pc, options.launch_option ? &*options.launch_option : nullptr));
  // The entry must stay inside the installation directory, links followed.
  ASSIGN_OR_RETURN(const std::string exec_path,
                   records::game_repo::EntryInside(install_dir, entry.entry()));
  struct stat st {};
  if (::stat(exec_path.c_str(), &st) != 0) {
    // `errno` is copied at once because formatting the message may call library functions that
    // overwrite it.
    const int err = errno;
    // A missing file or path component means that the installation is incomplete. Other errors,
    // such as a denied access, say nothing about the game's files and keep their own error.
    if (err == ENOENT || err == ENOTDIR) {
      return errors::WithCause(
          fmt::format("{}: game {}: {}", ErrGameFilesCorrupted.message(), app_id, exec_path),
          ErrGameFilesCorrupted);
    }
    return errors::Wrap(errors::FromErrno(err), "stat " + exec_path);
  }
  const std::vector<std::string> envs = PCGameEnvs(ctx, app_id, install_dir, client_id, false);
  std::vector<std::string> args(entry.args().begin(), entry.args().end());
  if (invite && !invite->Scheme.empty()) args.push_back("--lum_invite_scheme=" + invite->Scheme);

  // Remains null in builds without multi-account support, which is why each later use tests it.
  InstanceSaveLeasePtr lease;
  if (buildinfo::SupportsMultiAccount()) {
    ASSIGN_OR_RETURN(lease, leases_->ReserveLegacySaveFiles(
                                ctx, app_id, server_api::AccountUserID(ctx), install_dir));
  }
  // The capture is by reference on purpose: resetting `lease` after a successful start disarms the
  // guard, while a return before that point releases the reservation.
  core::scopex::ScopeExit lease_guard{[&lease] {
    if (lease) lease->Release();
  }};

  ASSIGN_OR_RETURN(std::function<void()> release_save,
                   BeforeSaveLaunch(ctx, app_id, install_dir, session, previous));
  // Unlike the lease guard, this one also runs after a successful start. It is declared later and
  // so runs first, before a failed launch gives up its lease.
  core::scopex::ScopeExit save_guard{[f = std::move(release_save)] {
    if (f) f();
  }};

  // The save step may have taken long: the game must still be ready where it was.
  if (pc->Status() != m::Game_Status_READY_TO_PLAY || pc->InstallDir() != install_dir) {
    return ErrGameIsNotReadyToPlay;
  }
  // The start receives its own reference. If it fails, `lease` is still set here and the guard
  // above releases the reservation.
  InstanceSaveLeasePtr owned = lease;
  RETURN_IF_ERROR(
      StartPCGameProcess(ctx, pc, install_dir, exec_path, args, envs, client_id, session, owned));
  lease.reset();  // the exit waiter owns it now
  // Reached only when this call started a process, so a launch that found the game already running
  // does not report its option as applied.
  if (options.on_launch_option_applied) options.on_launch_option_applied();
  return Error();
}

// Until `group->Start()` succeeds, a failure leaves nothing to undo here. After it no error is
// returned, because a process exists and the exit waiter must follow it.
Error Manager::StartPCGameProcess(const Context& ctx, const PCGamePtr& pc,
                                  const std::string& install_dir, const std::string& exec_path,
                                  const std::vector<std::string>& args,
                                  const std::vector<std::string>& envs,
                                  const std::string& client_id,
                                  const settings::AccountSessionRef& session,
                                  InstanceSaveLeasePtr lease) {
  const std::uint64_t app_id = pc->AppID();
  // Kept for the status update below, which reports the change from this value after the record
  // already says PLAYING.
  const GameStatus prev = pc->Status();
  platform::execx::Cmd cmd(exec_path, args);
  cmd.SetDir(install_dir);
  // The game's own variables come second and therefore win over inherited ones of the same name.
  cmd.SetEnv(MergeEnv(InheritedClientEnv(play_ops_.client_environ()), envs));
  const std::uint64_t user_id = server_api::AccountUserID(ctx);
  ASSIGN_OR_RETURN(std::unique_ptr<platform::process_group::ProcessGroup> made,
                   play_ops_.new_process_group(std::move(cmd), pc->IsLocal()));
  ProcessGroupPtr group(std::move(made));
  {
    std::string shown;
    for (const std::string& e : RedactDownloadClickID(envs)) {
      if (!shown.empty()) shown += ' ';
      shown += e;
    }
    logging::Named("gamemgr").Debugw("start process", "app_id", app_id, "exec_path", exec_path,
                                     "args_count", args.size(), "envs", shown, "dir", install_dir);
  }
  // The last chance to give up without a process to clean up: the group has been created but not
  // started.
  if (ctx.Done()) return ctx.Err();
  if (!pc->IsLocal() && Stopping()) return ErrStopping();

  auto entry = std::make_shared<PlayingGameEntry>();
  const std::string session_id = NewPlaySessionID();
  {
    // The start and the registration happen under one lock, so code holding this mutex sees either
    // no process or one whose entry and pid are already in place.
    std::lock_guard bind(launch_binding_mu_);
    if (Error err = group->Start()) return errors::Wrap(err, "start process");
    entry->pg = group;
    entry->wrapper_pid = group->Pid();
    entry->client_id = client_id;
    entry->account_user_id = user_id;
    if (session) {
      entry->save_session = AccountSession{settings::SessionUserID(session), session};
      entry->save_install_dir = install_dir;
    }
    // The signals exist only if something has to happen after the exit, for a session or for a
    // lease. Their absence tells `Play` and `ExitWaiter` that this run has no save work.
    if (session || lease) {
      entry->save_done = std::make_shared<core::tasks::State>();
      entry->exit_handled = std::make_shared<core::tasks::State>();
    }
    (void)RemovePlaying(app_id);
    (void)AddPlaying(app_id, entry);
  }
  // The entry owns the group and the group keeps this callback, so a strong pointer to the entry
  // would form a cycle that is never freed. Process changes are still reported when the entry is
  // gone; only the window watch is skipped.
  group->SetEventCallback([app_id, session_id, weak = std::weak_ptr<PlayingGameEntry>(entry)](
                              const platform::process_group::ProcessEvent& ev) {
    process_reports::ReportGameProcessChange(app_id, session_id, ev.Type, ev.TriggerPID, ev.PIDs);
    if (auto e = weak.lock()) {
      process_reports::NotePlayingGameEvent(e->window_watch, ev.Type, ev.TriggerPID, ev.PIDs);
    }
  });
  process_reports::StartPlayingGameWatcher(entry->window_watch, entry->pg, app_id, session_id);
  pc->SetStatus(m::Game_Status_PLAYING);
  // A failed save is only logged, since the game is already running and cannot be refused any
  // more.
  if (Error err = store_.SavePC({pc})) {
    Log().Warnw("save playing status failed", "app_id", app_id, "error", err.message());
  }
  SendGameStatusUpdate(ctx, pc, prev, entry->wrapper_pid);
  // Counted before the task is created, so the number cannot read zero while a started game still
  // lacks its waiter. The task lowers it after `ExitWaiter` has returned.
  exit_waiters_++;
  GoTracked("pcgame-exit-waiter", [this, app_id, entry, lease, session_id] {
    ExitWaiter(app_id, entry, lease, session_id);
    exit_waiters_--;
  });
  return Error();
}

// Waits for the whole process group and then takes one of three ways: no save work, an exit that
// could not be confirmed, or the normal end. Where the entry has signals, both are closed on each
// way, so a launch waiting for them cannot hang.
void Manager::ExitWaiter(std::uint64_t app_id, PlayingGameEntryPtr entry,
                         InstanceSaveLeasePtr lease, std::string /*session_id*/) {
  const Error waited = entry->pg->Wait();
  // A background context is used here and below because the launch's own context may have ended
  // long before the game does.
  process_reports::StopPlayingGameWatcher(entry->window_watch, Context::Background());
  if (!entry->save_done) {
    // The status goes back to ready only if the removal succeeded for this very entry; a later
    // launch may have put its own in place.
    if (RemovePlayingIf(app_id, entry)) {
      FinalizeGameReadyToPlay(Context::Background(), app_id, "play ended");
    }
    return;
  }
  if (waited) {
    Log().Warnw("cannot confirm game process group exit", "app_id", app_id, "error",
                waited.message());
    // The processes may still be writing, so the lease is neither marked exited nor released and
    // the entry stays registered. Later claims on this directory are refused while the lease is
    // live.
    entry->exit_handled->Close();
    entry->save_done->Close();
    return;
  }
  // From here on a competing claim waits for the lease to end instead of failing with
  // `ErrFilesInUse`.
  if (lease) lease->MarkExited();
  // Set before the status returns to ready. In the other order, a `Play` arriving in between would
  // take the entry for a running game and return without launching.
  entry->save_exited.store(true);
  if (GetPlaying(app_id) == entry) {
    FinalizeGameReadyToPlay(Context::Background(), app_id, "play ended");
  }
  // Announces that the exit itself has been dealt with, ahead of the save work, which has its own
  // signal.
  entry->exit_handled->Close();
  AfterSaveExit(entry, app_id);
  (void)RemovePlayingIf(app_id, entry);
  if (lease) lease->Release();
  // Closed last: a `Play` woken by it must find the entry removed and the lease released, or it
  // would run into the remains of this run.
  entry->save_done->Close();
}

}  // namespace lumora::gamemgr::pcgamemgr
