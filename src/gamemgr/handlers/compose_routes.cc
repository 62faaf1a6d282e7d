// The compose, pause and resume routes and the desktop-shortcut and
// open-folder routes of the Gamemgr service.
//
// Dispatch by the request's game type: Epic and Steam are refused with the
// invalid-arguments error (code 5) on compose, pause and resume; Android goes
// to the Android games' operations; a mini game's compose to the mini games'
// and its pause and resume to the PC game manager; everything else (PC, cloud,
// unset, numbers outside the table) to the PC game manager. Errors of the
// called operations are answered unchanged.

#include "gamemgr/handlers/internal/compose_routes.h"
#include "gamemgr/handlers/internal/unavailable.h"

#include "gamemgr/handlers/handlers.h"

#include "apis/clientapi/pcgame/pcgame.pb.h"
#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/platformpath/platformpath.h"
#include "gamemgr/pcgamemgr/local_source.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/pcgamemgr/shortcuts.h"
#include "records/game_repo/store.h"
#include "server_api/client_api/client_api.h"

namespace lumora::gamemgr::handlers {

namespace pb = apis::lumpc::gamemgr;
namespace m = apis::lumpc::m;
namespace http_service = ui_api::http_service;

namespace {

// Allocated once and never destroyed, so a request still running at process exit can't log through
// a destroyed logger. The two functions below keep their objects alive the same way.
const logging::Logger& ComposeLog() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("api.http.gamemgr"));
  return l;
}

std::mutex& NeighboursMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
// Hands out the shared object itself, so a caller must hold `NeighboursMu` for as long as it uses
// the reference.
Neighbours& NeighboursSlot() {
  static Neighbours* n = new Neighbours();
  return *n;
}

// Returns a copy made under the lock. A handler thus works with one consistent set for its whole
// request, and the lock is not held during the long operations it calls; a later `SetNeighbours`
// affects later requests.
Neighbours Current() {
  std::lock_guard lock(NeighboursMu());
  return NeighboursSlot();
}

// Without a manager among the neighbours the process-wide default is used; `Store` below does the
// same for the game store.
pcgamemgr::Manager& Mgr(const Neighbours& n) {
  return n.manager ? *n.manager : pcgamemgr::Default();
}
records::game_repo::Store& Store(const Neighbours& n) {
  return n.store ? *n.store : records::game_repo::DefaultStore();
}

// Asks the platform for a shortcut's name and icon URL, in that order in the pair. A reply without
// a shortcut is a success with two empty strings, so callers can't take success to mean that there
// is a name.
Result<std::pair<std::string, std::string>> FetchShortcutMetadata(const Context& ctx,
                                                                  std::uint64_t app_id,
                                                                  int game_type) {
  namespace pcg = apis::clientapi::pcgame;
  pcg::ShortcutMetadataRequest req;
  req.set_app_id(app_id);
  // Unset (0) and 1 both ask for PC. The numbers 2 to 6 are cast directly, which requires that the
  // request's game types and the platform's enum agree on them; a new type must be checked against
  // both. Anything else, such as 7 or -1, is refused before a request is made.
  if (game_type == 0 || game_type == 1) {
    req.set_game_type(pcg::PC);
  } else if (game_type >= 2 && game_type <= 6) {
    req.set_game_type(static_cast<pcg::ShortcutMetadataGameType>(game_type));
  } else {
    return Fail(api_errors::ErrInvalidArguments);
  }
  ASSIGN_OR_RETURN(pcg::ShortcutMetadataResponse resp,
                   server_api::client_api::PCGame().ShortcutMetadata(ctx, req));
  if (!resp.has_shortcut()) return std::pair<std::string, std::string>();
  return std::pair<std::string, std::string>(resp.shortcut().name(), resp.shortcut().icon_url());
}

using MetaFn =
    std::function<Result<std::pair<std::string, std::string>>(const Context&, std::uint64_t, int)>;

// Values from the request win, and the fetch fills in just what is empty: a request with the name
// "Foo" and no icon yields "Foo" and the fetched icon. With both given nothing is fetched, so such
// a request can't fail here.
Result<std::pair<std::string, std::string>> ShortcutMetaForRequest(
    const Context& ctx, const pb::AddDesktopShortcutRequest& r, const MetaFn& meta) {
  if (!r.name().empty() && !r.icon_url().empty()) {
    return std::pair<std::string, std::string>(r.name(), r.icon_url());
  }
  ASSIGN_OR_RETURN(auto got, meta(ctx, r.app_id(), static_cast<int>(r.game_type())));
  return std::pair<std::string, std::string>(r.name().empty() ? got.first : r.name(),
                                             r.icon_url().empty() ? got.second : r.icon_url());
}

// Turns an operation's plain error into the result of a route whose response has no fields: an
// error is passed on unchanged, no error becomes an empty response.
template <typename T>
Result<std::unique_ptr<T>> ComposeEmpty(Error err) {
  if (err) return Fail(std::move(err));
  return std::make_unique<T>();
}

// The order of the checks matters: the game type is dispatched first, then a local game is split
// off by its stored record, and what remains goes to the manager's `Compose`.
Error ComposeHandler(const Context& ctx, const pb::ComposeRequest& r) {
  const Neighbours n = Current();
  switch (r.game_type()) {
    case pb::GAME_TYPE_EPIC:
    case pb::GAME_TYPE_STEAM: return api_errors::ErrInvalidArguments;
    case pb::GAME_TYPE_ANDROID:
      // The Android and mini game operations are optional neighbours; calling an empty
      // std::function would throw, so an absent one is answered with its own error.
      return n.android_compose ? n.android_compose(ctx, r) : ErrAndroidUnavailable();
    case pb::GAME_TYPE_MINIAPP:
      return n.miniapp_compose ? n.miniapp_compose(ctx, r) : ErrMiniappUnavailable();
    default: break;
  }
  pcgamemgr::Manager& mgr = Mgr(n);
  // The remote task id travels in the context and not in the request struct, so both the uninstall
  // and the compose below must get `c` and not `ctx`.
  Context c = pcgamemgr::WithRemoteTaskID(ctx, r.remote_task_id());
  // A failed lookup is not answered as an error. A game without a readable PC record is treated as
  // not local and goes on to `Compose`.
  if (Result<records::game_repo::PCGamePtr> pc = Store(n).GetPC(r.app_id());
      pc && (*pc)->IsLocal()) {
    // Uninstall is the one action carried out for a local game. Every other action is answered by
    // the manager's error function, so none reaches `Compose`.
    if (r.action() == m::Composer_Action_UNINSTALL) {
      return mgr.UninstallLocal(c, r.app_id());
    }
    return pcgamemgr::LocalPCComposerActionError(r.action());
  }
  pcgamemgr::ComposeRequest req;
  req.app_id = r.app_id();
  req.package_id = r.package_id();
  req.install_disk = r.install_disk();
  req.action = r.action();
  req.create_desktop_shortcut = r.create_desktop_shortcut();
  req.create_start_menu_shortcut = r.create_start_menu_shortcut();
  return mgr.Compose(c, req);
}

// Serves both routes, with `pause` choosing the operation. Mini games have no branch here and so
// go to the PC game manager, unlike in `ComposeHandler`.
Error PauseOrResume(const Context& ctx, pb::GameType type, std::uint64_t app_id, bool pause) {
  const Neighbours n = Current();
  if (type == pb::GAME_TYPE_EPIC || type == pb::GAME_TYPE_STEAM) {
    return api_errors::ErrInvalidArguments;
  }
  if (type == pb::GAME_TYPE_ANDROID) {
    const auto& fn = pause ? n.android_pause : n.android_resume;
    return fn ? fn(ctx, app_id) : ErrAndroidUnavailable();
  }
  return pause ? Mgr(n).Pause(ctx, app_id) : Mgr(n).Resume(ctx, app_id);
}

// Has two paths. Create-only requests name the game type as text and go to one shared function;
// the others go to the operation of their game type. Both take name and icon from the same lookup,
// but a failed lookup can be survived in review mode only.
Error AddDesktopShortcutHandler(const Context& ctx, const pb::AddDesktopShortcutRequest& r) {
  const Neighbours n = Current();
  // Review mode exists for create-only requests alone. Past this line, a request without
  // create_only is known to have review mode off.
  if (r.review_mode() && !r.create_only()) return api_errors::ErrInvalidArguments;
  // A neighbour can replace the platform request; without one the real fetch is used.
  const MetaFn meta = n.shortcut_metadata ? n.shortcut_metadata : MetaFn(FetchShortcutMetadata);
  if (r.create_only()) {
    std::string type;
    switch (r.game_type()) {
      case pb::GAME_TYPE_PC: type = "pc"; break;
      case pb::GAME_TYPE_ANDROID: type = "android"; break;
      case pb::GAME_TYPE_CLOUD: type = "cloud"; break;
      case pb::GAME_TYPE_EPIC: type = "epic"; break;
      case pb::GAME_TYPE_STEAM: type = "steam"; break;
      // Unset, mini game and unknown types are refused here, whereas the path further down passes
      // them to the PC game manager.
      default: return api_errors::ErrInvalidArguments;
    }
    if (r.mini_mode() && r.review_mode()) return api_errors::ErrInvalidArguments;
    // Start with the request's own values, which are what remains if the lookup fails in review
    // mode.
    std::string name = r.name();
    std::string icon = r.icon_url();
    Result<std::pair<std::string, std::string>> got = ShortcutMetaForRequest(ctx, r, meta);
    if (got) {
      name = got->first;
      icon = got->second;
    } else if (r.review_mode() && !r.name().empty()) {
      // The lookup can fail only when name or icon was missing. The name is known to be set here,
      // so it is the icon that is empty, and the call below gets the request's name with an empty
      // icon.
      ComposeLog().Warnw("fetch review shortcut metadata failed, fallback to executable icon",
                         "app_id", r.app_id());
    } else {
      return got.error();
    }
    return pcgamemgr::AddDesktopShortcutCreateOnly(ctx, r.app_id(), type, name, icon,
                                                   r.update_only(), r.auto_download(),
                                                   r.mini_mode(), r.review_mode());
  }
  // From here on a failed lookup ends the request, with no fallback to the request's own values.
  ASSIGN_OR_RETURN(auto got, ShortcutMetaForRequest(ctx, r, meta));
  const auto& [name, icon] = got;
  switch (r.game_type()) {
    case pb::GAME_TYPE_ANDROID:
      return n.android_shortcut ? n.android_shortcut(ctx, r.app_id(), name, icon, r.update_only())
                                : ErrAndroidUnavailable();
    case pb::GAME_TYPE_CLOUD:
      return n.cloud_shortcut ? n.cloud_shortcut(ctx, r.app_id(), name, icon, r.update_only())
                              : ErrMiniappUnavailable();
    case pb::GAME_TYPE_EPIC:
      // The two trailing false values are mini mode and review mode, in the order used by the
      // create-only call above.
      return pcgamemgr::AddDesktopShortcutCreateOnly(
          ctx, r.app_id(), "epic", name, icon, r.update_only(), r.auto_download(), false, false);
    case pb::GAME_TYPE_STEAM:
      return pcgamemgr::AddDesktopShortcutCreateOnly(
          ctx, r.app_id(), "steam", name, icon, r.update_only(), r.auto_download(), false, false);
    // Takes `update_only` before name and icon, unlike the other shortcut calls, so arguments
    // can't be copied from a neighbouring case. PC, mini game, unset and unknown types end up
    // here.
    default: return Mgr(n).AddDesktopShortcut(ctx, r.app_id(), r.update_only(), name, icon);
  }
}

// For Android the folder is the emulator's, for the types not refused it is the PC record's
// installation folder. A game missing from the store is answered with the store's error.
Error OpenFolderHandler(const Context&, const pb::OpenFolderRequest& r) {
  const Neighbours n = Current();
  if (r.game_type() == pb::GAME_TYPE_EPIC || r.game_type() == pb::GAME_TYPE_STEAM) {
    return api_errors::ErrInvalidArguments;
  }
  if (r.game_type() == pb::GAME_TYPE_ANDROID) {
    ASSIGN_OR_RETURN(records::game_repo::GamePtr game, Store(n).Get(r.app_id()));
    // The Android part and its emulator index are read only after each was found present, so a
    // missing index gives an error and not the folder of some default emulator.
    if (!game->HasAndroidGame()) return errors::New("android game is not installed");
    records::game_repo::AndroidGamePtr android = game->Android();
    if (!android->HasEmulatorIndex()) return errors::New("empty emulator index");
    // An index of 3 gives the folder avd_3 below the emulator directory.
    const std::string dir = core::platformpath::Current().EmulatorAVDDir + "/avd_" +
                            std::to_string(android->EmulatorIndex());
    return pcgamemgr::OpenExistingFolder(dir);
  }
  ASSIGN_OR_RETURN(records::game_repo::PCGamePtr pc, Store(n).GetPC(r.app_id()));
  return pcgamemgr::OpenExistingFolder(pc->InstallDir());
}

}  // namespace

Neighbours CurrentNeighbours() { return Current(); }
pcgamemgr::Manager& ManagerOf(const Neighbours& n) { return Mgr(n); }
records::game_repo::Store& StoreOf(const Neighbours& n) { return Store(n); }

// Replaces the whole set and merges nothing: a member left empty in `n` goes back to its default
// or to the "unavailable" error, even if an earlier call had set it.
void SetNeighbours(Neighbours n) {
  std::lock_guard lock(NeighboursMu());
  NeighboursSlot() = std::move(n);
}

// Each handler looks up the neighbours when a request arrives, not here, so `SetNeighbours` may be
// called before or after the routes are registered.
void AddComposeRoutes(http_service::MethodTable& t) {
  // Games installed outside the client: binding and unbinding.
  t.On<pb::AddLocalPCGameRequest, pb::AddLocalPCGameResponse>(
      "AddLocalPCGame",
      [](const Context& ctx, const pb::AddLocalPCGameRequest& r)
          -> Result<std::unique_ptr<pb::AddLocalPCGameResponse>> {
        const std::vector<std::string> args(r.launch_args().begin(), r.launch_args().end());
        ASSIGN_OR_RETURN(records::game_repo::GamePtr game,
                         pcgamemgr::AddLocalSource(ctx, Mgr(Current()), r.app_id(), r.provider(),
                                                   r.provider_game_id(), r.game_name(),
                                                   r.executable_path(), r.install_dir(), args));
        // The response gets its own copy of the game's message, so it does not depend on the
        // stored game once the handler has returned.
        auto out = std::make_unique<pb::AddLocalPCGameResponse>();
        *out->mutable_game() = game->Proto();
        return out;
      });
  t.On<pb::RemoveLocalPCGameRequest, pb::RemoveLocalPCGameResponse>(
      "RemoveLocalPCGame", [](const Context& ctx, const pb::RemoveLocalPCGameRequest& r) {
        return ComposeEmpty<pb::RemoveLocalPCGameResponse>(
            pcgamemgr::RemoveLocal(ctx, Mgr(Current()), r.app_id()));
      });
  t.On<pb::ComposeRequest, pb::ComposeResponse>(
      "Compose", [](const Context& ctx, const pb::ComposeRequest& r) {
        return ComposeEmpty<pb::ComposeResponse>(ComposeHandler(ctx, r));
      });
  t.On<pb::PauseRequest, pb::PauseResponse>(
      "Pause", [](const Context& ctx, const pb::PauseRequest& r) {
        return ComposeEmpty<pb::PauseResponse>(PauseOrResume(ctx, r.game_type(), r.app_id(), true));
      });
  t.On<pb::ResumeRequest, pb::ResumeResponse>("Resume", [](const Context& ctx,
                                                           const pb::ResumeRequest& r) {
    return ComposeEmpty<pb::ResumeResponse>(PauseOrResume(ctx, r.game_type(), r.app_id(), false));
  });
  t.On<pb::AddDesktopShortcutRequest, pb::AddDesktopShortcutResponse>(
      "AddDesktopShortcut", [](const Context& ctx, const pb::AddDesktopShortcutRequest& r) {
        return ComposeEmpty<pb::AddDesktopShortcutResponse>(AddDesktopShortcutHandler(ctx, r));
      });
  t.On<pb::OpenFolderRequest, pb::OpenFolderResponse>(
      "OpenFolder", [](const Context& ctx, const pb::OpenFolderRequest& r) {
        return ComposeEmpty<pb::OpenFolderResponse>(OpenFolderHandler(ctx, r));
      });
}

}  // namespace lumora::gamemgr::handlers
