/*
 * Starts PC games that were installed outside the client. The manager's operation takes the app's
 * play gate, reads the record again and hands it to `PlayLocal`, which deals with an invite and
 * the status before it picks a path by provider. Local programs and bundles are checked on disk
 * and started through the manager, while Steam and WeGame games are started through replaceable
 * hooks and then compared with the runtime monitor. The hooks are shared by the whole process and
 * get their defaults each time they are read.
 */
#include "gamemgr/pcgamemgr/play_local.h"
#include "core/textx/textx.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "core/api_errors/api_errors.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "gamemgr/gamemgr/local_bundle.h"
#include "gamemgr/pcgamemgr/bundle_play.h"
#include "gamemgr/pcgamemgr/hook_slot.h"
#include "gamemgr/pcgamemgr/internal/log.h"
#include "platform/execx/command.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::pcgamemgr {
namespace {

namespace m = apis::lumpc::m;
using Provider = LocalInstallProvider;

using internal::Log;

// Keeps the sentinel as the cause, so the error stays tied to invalid arguments while its text
// adds the app id and the reason.
Error InvalidGame(std::uint64_t app_id, std::string_view why) {
  return errors::WithCause(
      fmt::format("{}: game {}: {}", api_errors::ErrInvalidArguments.message(), app_id, why),
      api_errors::ErrInvalidArguments);
}

// A store-started game that the monitor already sees becomes PLAYING now.
void ApplyRuntimeMonitorState(const Context& ctx, Manager& mgr, std::uint64_t app_id,
                              Provider provider, const PlayLocalHooks& hooks) {
  bool seen = false;
  for (const LocalRunningDetail& d : hooks.running_details()) {
    // Both must match: the same app id seen running under another provider does not count as this
    // launch.
    if (d.AppID == app_id && d.Provider == provider) {
      seen = true;
      break;
    }
  }
  if (!seen) return;
  // Read again because the caller's part may be from before the Steam wait, and saving that one
  // could undo a change made in the meantime.
  Result<PCGamePtr> pc = mgr.GameStore().GetPC(app_id);
  if (!pc) return;
  const GameStatus prev = (*pc)->Status();
  // Already marked by someone else, so neither a second save nor a repeated push is needed.
  if (prev == GameStatus::Game_Status_PLAYING) return;
  (*pc)->SetStatus(GameStatus::Game_Status_PLAYING);
  // Saved before it is pushed, so the user interface is not told of a status that the store failed
  // to keep. A failure is only logged, as the game itself has started.
  if (Error err = mgr.GameStore().SavePC({*pc})) {
    Log().Warnw("save local url scheme runtime status failed", "app_id", app_id, "provider",
                m::PCGame_LocalInstall_Provider_Name(provider), "error", err);
    return;
  }
  mgr.SendGameStatusUpdate(ctx, *pc, prev, 0);
}

Error PlayLocalURLScheme(const Context& ctx, Manager& mgr, const PCGamePtr& pc, Provider provider) {
  // One copy serves the whole launch, so replacing the hooks during the wait does not affect this
  // call.
  const PlayLocalHooks hooks = GetPlayLocalHooks();
  const std::uint64_t app_id = pc->AppID();
  std::string game_id;
  if (std::optional<records::game_repo::LocalInstallRecord> local = pc->LocalInstall()) {
    game_id = core::textx::TrimmedBlanks(local->provider_game_id());
  }
  Log().Debugw("open local source url scheme", "app_id", app_id, "provider",
               m::PCGame_LocalInstall_Provider_Name(provider), "provider_game_id", game_id);
  const std::string app_text = std::to_string(app_id);
  if (provider == Provider::PCGame_LocalInstall_Provider_STEAM) {
    // A failed start returns here, before the wait, so it is neither recorded nor looked up in the
    // monitor.
    RETURN_IF_ERROR(hooks.play_steam_game(game_id));
    // Steam takes a while to start the game; the registry is marked once it
    // had that time.
    if (!hooks.clock->SleepFor(ctx, hooks.steam_launch_wait)) return ctx.Err();
    hooks.mark_played("steam", app_text);
  } else {
    RETURN_IF_ERROR(hooks.launch_wegame_game(ctx, game_id, hooks.open_url));
    hooks.mark_played("wegame", app_text);
  }
  ApplyRuntimeMonitorState(ctx, mgr, app_id, provider, hooks);
  return Error();
}

Error PlayLocalProgram(const Context& ctx, Manager& mgr, const PCGamePtr& pc,
                       const std::string& client_id, const std::optional<Invite>& invite) {
  const std::uint64_t app_id = pc->AppID();
  const std::string path = pc->LocalExecutablePath();
  // Comes before `stat`, so a path refused as remote is not touched on disk.
  RETURN_IF_ERROR(RejectRemoteLocalExecutablePath(path));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // Saved at once, since building the error text may change `errno`.
    const int err = errno;
    // ENOTDIR means that a parent in the path is not a directory, so the target is missing just as
    // with ENOENT. Other failures, such as denied access, keep their own error.
    if (err == ENOENT || err == ENOTDIR) {
      return errors::WithCause(
          fmt::format("{}: local game {}: {}", ErrGameFilesCorrupted.message(), app_id, path),
          ErrGameFilesCorrupted);
    }
    return errors::Wrap(errors::FromErrno(err), "stat " + path);
  }
  ASSIGN_OR_RETURN(const std::string exe, LocalGameLaunchExecutablePath(path, st));
  RETURN_IF_ERROR(RejectRemoteLocalExecutablePathTarget(exe));
  std::vector<std::string> args = pc->EntryArgs();
  // A scheme of "abc" adds "--lum_invite_scheme=abc" after the entry's own arguments; an invite
  // with an empty scheme adds nothing.
  if (invite && !invite->Scheme.empty()) args.push_back("--lum_invite_scheme=" + invite->Scheme);
  // A bundle is opened by its resolved path and `exe` is not used for it, but the remote check on
  // `exe` has already been applied.
  if (IsMacOSAppBundle(path, st)) {
    ASSIGN_OR_RETURN(const std::string bundle, MacOSAppBundleOpenPath(path));
    const std::vector<std::string> envs = mgr.PCGameEnvs(ctx, 0, bundle, client_id, false);
    return StartMacOSAppBundle(ctx, mgr, pc, bundle, args, envs, client_id);
  }
  const std::string dir = pc->LocalInstallDir();
  const std::vector<std::string> envs = mgr.PCGameEnvs(ctx, 0, dir, client_id, false);
  return mgr.StartPCGameProcess(ctx, pc, dir, exe, args, envs, client_id, {}, nullptr);
}

}  // namespace

PlayLocalHooks GetPlayLocalHooks() {
  PlayLocalHooks h = internal::HooksOf<PlayLocalHooks>().Get();
  if (!h.open_url)
    h.open_url = [](std::string_view url) { return platform::execx::ShellOpenPath(url); };
  if (!h.play_steam_game) {
    h.play_steam_game = [open = h.open_url](std::string_view id) {
      return open("steam://rungameid/" + std::string(id));
    };
  }
  if (!h.launch_wegame_game) {
    h.launch_wegame_game = [](const Context&, std::string_view, const LocalURLOpener&) {
      return ErrWeGameLaunchUnavailable;
    };
  }
  if (!h.mark_played) h.mark_played = [](std::string_view, std::string_view) {};
  if (!h.running_details) h.running_details = [] { return LocalRuntimeRunningDetails(); };
  if (h.clock == nullptr) h.clock = &core::clock::Real();
  // Zero and negative waits both count as unset, so a caller that wants almost no delay has to set
  // a small positive wait or supply its own clock.
  if (h.steam_launch_wait <= std::chrono::nanoseconds::zero()) {
    h.steam_launch_wait = std::chrono::seconds(10);
  }
  return h;
}

void SetPlayLocalHooks(PlayLocalHooks hooks) {
  internal::HooksOf<PlayLocalHooks>().Set(std::move(hooks));
}

Error PlayLocal(const Context& ctx, Manager& mgr, const PCGamePtr& pc, const std::string& client_id,
                const std::optional<Invite>& invite) {
  if (!pc || !pc->IsLocal()) return errors::New("pc game is not local");
  const std::uint64_t app_id = pc->AppID();
  if (invite) {
    // Tried before the status check. An error ends the call, whereas a count of 0 means that no
    // process took the invite, and the normal launch goes on with it.
    Result<int> sent = mgr.SendInviteToRunningGame(ctx, client_id, invite);
    if (!sent) {
      Log().Infow("send invite to running game failed", "app_id", app_id, "error",
                  sent.error().message());
      return InvalidGame(app_id, sent.error().message());
    }
    if (*sent > 0) {
      // The invite has been delivered by now, so failing to raise the window is logged and the
      // call still succeeds.
      if (Error err = mgr.BringToForeground(ctx, app_id)) {
        Log().Infow("bring local game to foreground failed", "app_id", app_id, "error",
                    err.message());
      }
      return Error();
    }
  }
  const GameStatus status = pc->Status();
  if (status == GameStatus::Game_Status_PLAYING) return Error();
  if (status != GameStatus::Game_Status_READY_TO_PLAY) return ErrGameIsNotReadyToPlay;
  const Provider provider = pc->LocalInstallProvider();
  switch (provider) {
    case Provider::PCGame_LocalInstall_Provider_LOCAL:
      return PlayLocalProgram(ctx, mgr, pc, client_id, invite);
    case Provider::PCGame_LocalInstall_Provider_STEAM:
    case Provider::PCGame_LocalInstall_Provider_WEGAME:
      return PlayLocalURLScheme(ctx, mgr, pc, provider);
    default:
      return errors::Newf("unsupported local pc game provider {}",
                          m::PCGame_LocalInstall_Provider_Name(provider));
  }
}

std::function<Error(const Context&, const PCGamePtr&, const std::string&,
                    const std::optional<Invite>&)>
PlayLocalOp(Manager& mgr) {
  // The returned function keeps this plain pointer, so the manager must outlive it.
  Manager* m = &mgr;
  return [m](const Context& ctx, const PCGamePtr& pc, const std::string& client_id,
             const std::optional<Invite>& invite) -> Error {
    if (!pc) return errors::New("pc game is not local");
    // Held until the launch returns, including the wait after a Steam start, so another caller
    // that needs this app's gate waits that long.
    ASSIGN_OR_RETURN(std::function<void()> release, m->LockPlay(ctx, pc->AppID()));
    core::scopex::ScopeExit gate{[f = std::move(release)] {
      if (f) f();
    }};
    // The caller's part may have gone stale while waiting for the gate; only its app id is used
    // from here on.
    ASSIGN_OR_RETURN(PCGamePtr now, m->GameStore().GetPC(pc->AppID()));
    return PlayLocal(ctx, *m, now, client_id, invite);
  };
}

std::pair<bool, Error> StopLocalRuntimeGameOp(const Context& ctx, std::uint64_t app_id) {
  Result<bool> handled = StopLocalRuntimeGame(ctx, app_id);
  // An error is reported as handled, so a false first value comes only with an empty error.
  if (!handled) return {true, handled.error()};
  return {*handled, Error()};
}

}  // namespace lumora::gamemgr::pcgamemgr
