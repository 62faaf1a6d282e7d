// The library queries and the remaining routes of the Gamemgr service.
//
// Get and List answer the game records as the user interface shows them:
// after the stores' initial id mappings are available, with the installed
// version read again from each managed game's meta file (a failure is only
// logged), the emulator's device identifiers attached to Android parts, and
// without the PC part of a legacy Steam install that the game's own Steam
// entry stands for. List leaves out games with nothing left to show; its
// short form (`pc_package_ids_only`) lists the installed managed PC games by
// package id only, waits for nothing and writes empty lists as null.
//
// The other routes pass their fields on to the part that owns the work and
// answer its result or error unchanged: the local games' candidate scan and
// recommendations, the Android update size (Android updates only; everything
// else is invalid arguments), the mini-app check, the hand-off import, the
// re-keying of a record and the debug start of a mini game.

#include "gamemgr/handlers/internal/library_routes.h"
#include "core/textx/textx.h"

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/boltdb/boltdb.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/internal/compose_routes.h"
#include "gamemgr/meta_sync/meta_sync.h"
#include "gamemgr/minihandoff/import.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/relocation/relocation.h"
#include "records/game_repo/store.h"

namespace lumora::gamemgr::handlers {

namespace pb = apis::lumpc::gamemgr;
namespace m = apis::lumpc::m;
namespace http_service = ui_api::http_service;
using records::game_repo::GamePtr;

namespace {

using namespace std::chrono_literals;
// Bounds the whole debug start and not just the download: PlayDebug makes one context from it for
// both the runtime and the launch, so time spent on the first is gone for the second.
constexpr auto kDebugRuntimeLimit = 600s;

// The logger is allocated once and not deleted, so code that still logs while static objects are
// being destroyed finds it alive.
const logging::Logger& LibraryLog() {
  static const logging::Logger& l = *new logging::Logger(logging::Named("api.http.gamemgr"));
  return l;
}

// Waits for Epic, then Steam; the first error ends the wait and an unconnected hook is skipped.
// The last check still answers a cancelled caller when neither hook is connected or a hook
// returned without an error.
Error WaitStores(const Context& ctx, const Neighbours& n) {
  if (n.wait_initial_epic) RETURN_IF_ERROR(n.wait_initial_epic(ctx));
  if (n.wait_initial_steam) RETURN_IF_ERROR(n.wait_initial_steam(ctx));
  if (ctx.Done()) return ctx.Err();
  return Error();
}

// Picks who does the sync: the connected hook first, otherwise the manager's own meta sync.
// `force` sets both switches in either case, so a forced sync also waits for the resolve.
Error SyncMeta(const Neighbours& n, bool force, const std::vector<std::uint64_t>& ids) {
  if (ids.empty()) return Error();
  if (n.sync_pc_meta) return n.sync_pc_meta(force, force, ids);
  // A store handed in through the neighbours without a sync hook means no sync at all; the manager
  // is used only when neither is set.
  if (n.store != nullptr) return Error();
  meta_sync::SyncOptions o;
  o.force = force;
  o.wait_resolve = force;
  return ManagerOf(n).MetaSync().SyncMetaWithOptions(o, ids);
}

// Any status but NOT_INSTALLED counts, so a game that is playing is included. Local installs do
// not count, which keeps them out of the meta sync and leaves their install directory out of Get's
// answer.
bool ManagedInstalled(const GamePtr& g) {
  if (!g->HasPCGame()) return false;
  records::game_repo::PCGamePtr pc = g->PC();
  return pc->Status() != m::Game_Status_NOT_INSTALLED && !pc->IsLocal();
}

// Whether the copy's PC part is a Steam install outside the client that a
// Steam entry of `steam_ids` stands for.
bool LegacySteam(const m::Game& copy, const std::set<std::uint64_t>& steam_ids) {
  // Without a local install there is nothing to compare, so the PC part of a managed game is not
  // dropped here.
  if (!copy.has_pc_game() || !copy.pc_game().has_local_install()) return false;
  return pcgamemgr::IsLegacySteamLocalInstall(copy.pc_game().local_install(), steam_ids);
}

// The order matters: wait for the stores, read the record, sync its meta, and only then take the
// copy, so that a version the sync writes into the record can still reach the answer.
Result<std::unique_ptr<pb::GetResponse>> GetHandler(const Context& ctx, const pb::GetRequest& r) {
  const Neighbours n = CurrentNeighbours();
  RETURN_IF_ERROR(WaitStores(ctx, n));
  Result<GamePtr> got = StoreOf(n).Get(r.app_id());
  if (!got) {
    // Only the store's own not-found error is translated, to the one callers of this service know;
    // other store errors pass through as they are.
    if (errors::Is(got.error(), core::boltdb::ErrNotFound)) return Fail(relocation::ErrNotFound);
    return Fail(got.error());
  }
  const GamePtr& game = *got;
  if (ManagedInstalled(game)) {
    // A failed sync does not end the request: the answer is then built from the record as it
    // stands.
    if (Error err = SyncMeta(n, r.force_sync_pc_meta(), {game->AppID()})) {
      LibraryLog().WithError(err).Warn("sync pc game meta in read path failed");
    }
  }
  auto out = std::make_unique<pb::GetResponse>();
  // Everything below edits this copy, so clearing the PC part hides it from the answer without
  // touching the stored record.
  m::Game copy = game->Proto();
  AttachEmulatorDeviceIdentifiers(n, copy);
  // Get compares with this game's own Steam id only, while List compares with the ids of all
  // listed records. An id of 0 means the game has no Steam entry.
  if (game->SteamAppID() != 0 && LegacySteam(copy, {game->SteamAppID()})) copy.clear_pc_game();
  // The record and the copy are both asked: the record rules out local installs, the copy rules
  // out a PC part cleared just above. Otherwise the directory stays empty.
  if (ManagedInstalled(game) && copy.has_pc_game() &&
      copy.pc_game().status() != m::Game_Status_NOT_INSTALLED) {
    out->set_pc_install_dir(game->PC()->InstallDir());
  }
  *out->mutable_game() = std::move(copy);
  return out;
}

// The full form works on two vectors of the same length and order: copies[i] is the editable
// message of games[i]. Whoever filters or sorts one must do the same to the other.
Result<std::unique_ptr<pb::ListResponse>> ListHandler(const Context& ctx,
                                                      const pb::ListRequest& r) {
  const Neighbours n = CurrentNeighbours();
  auto out = std::make_unique<pb::ListResponse>();
  if (r.pc_package_ids_only()) {
    // The fields are looked up by name at run time, so the compiler does not notice a renamed one.
    // Nothing here fills `runtimes`, so the short form always answers it as null; `games` is null
    // only when no game qualifies.
    http_service::SetUnsetLists(ctx, {pb::ListResponse::descriptor()->FindFieldByName("games"),
                                      pb::ListResponse::descriptor()->FindFieldByName("runtimes")});
    ASSIGN_OR_RETURN(std::vector<GamePtr> games, StoreOf(n).List());
    for (const GamePtr& g : games) {
      if (!g->HasPCGame()) continue;
      records::game_repo::PCGamePtr pc = g->PC();
      // The same test as ManagedInstalled plus a package id: an entry with id 0 would tell a
      // caller that asks for package ids nothing.
      if (pc->Status() == m::Game_Status_NOT_INSTALLED || pc->PackageId() == 0 || pc->IsLocal()) {
        continue;
      }
      m::Game* e = out->add_games();
      e->set_app_id(g->AppID());
      e->mutable_pc_game()->set_package_id(pc->PackageId());
      // An origin equal to the record's own id is not sent and reads as 0. A record moved from 3
      // to 30 sends 3.
      if (pc->MigrateFromAppID() != g->AppID()) e->set_migrate_from_app_id(pc->MigrateFromAppID());
    }
    return out;
  }

  RETURN_IF_ERROR(WaitStores(ctx, n));
  ASSIGN_OR_RETURN(std::vector<GamePtr> games, StoreOf(n).List());
  // The ids are gathered first so that one call syncs them all; with none, SyncMeta returns at
  // once. List never forces, so it does not ask the sync to wait for the resolve.
  std::vector<std::uint64_t> sync;
  for (const GamePtr& g : games) {
    if (ManagedInstalled(g)) sync.push_back(g->AppID());
  }
  if (Error err = SyncMeta(n, false, sync)) {
    LibraryLog().WithError(err).Warn("sync pc game meta in read path failed");
  }
  std::vector<m::Game> copies;
  // The set must be complete before any copy is tested, hence the two loops: the Steam entry that
  // stands for a legacy install may sit on a later record.
  std::set<std::uint64_t> steam_ids;
  copies.reserve(games.size());
  for (const GamePtr& g : games) {
    copies.push_back(g->Proto());
    AttachEmulatorDeviceIdentifiers(n, copies.back());
    if (g->SteamAppID() != 0) steam_ids.insert(g->SteamAppID());
  }
  for (std::size_t i = 0; i < copies.size(); ++i) {
    m::Game& c = copies[i];
    // Clearing comes before the check below, so a record whose only content was the legacy install
    // can drop out of the list.
    if (LegacySteam(c, steam_ids)) c.clear_pc_game();
    const GamePtr& g = games[i];
    // One remaining entry is enough to keep a game. Protobuf reads an absent part as its default
    // message, so a missing PC or Android part counts as not installed only while that status is
    // the default value.
    const bool nothing = c.pc_game().status() == m::Game_Status_NOT_INSTALLED &&
                         c.android_game().status() == m::Game_Status_NOT_INSTALLED &&
                         core::textx::TrimmedSpace(c.miniapp_game().miniapp_id()).empty() &&
                         core::textx::TrimmedSpace(g->EpicNamespace()).empty() &&
                         g->SteamAppID() == 0;
    if (nothing) continue;
    *out->add_games() = std::move(c);
  }
  return out;
}

// Turns the plain Error of a call without a result into a route's answer: the error itself, or an
// empty message on success.
template <typename T>
Result<std::unique_ptr<T>> LibraryEmpty(Error err) {
  if (err) return Fail(std::move(err));
  return std::make_unique<T>();
}

enum class Part { kAndroid, kMiniapp, kLocal };

// The answer of a route whose part the application has not connected.
const Error& Unavailable(Part part) {
  // The sentinels are made once, on the first call, and the same objects are returned from then
  // on, which is why references can be handed out.
  static const Error& android = errors::Sentinel("android game manager is not available");
  static const Error& miniapp = errors::Sentinel("mini game manager is not available");
  static const Error& local = errors::Sentinel("local game manager is not available");
  switch (part) {
    case Part::kAndroid: return android;
    case Part::kMiniapp: return miniapp;
    // Leaves the switch for the final return, so the function returns a value on every path
    // without a default label.
    case Part::kLocal: break;
  }
  return local;
}

}  // namespace

// Edits only the message it is given. A negative index means no emulator, while 0 is a valid one;
// if the hook is unset or does not know the index, the message stays as it was.
void AttachEmulatorDeviceIdentifiers(const Neighbours& n, m::Game& game) {
  if (!game.has_android_game() || game.android_game().emulator_index() < 0) return;
  if (!n.emulator_device_identifiers) return;
  auto ids = n.emulator_device_identifiers(game.android_game().emulator_index());
  if (!ids) return;
  game.mutable_android_game()->set_emulator_oaid(ids->first);
  game.mutable_android_game()->set_emulator_vdid(ids->second);
}

// Each handler takes its own copy of the neighbours when it is called. Parts connected later
// therefore serve the next request, and a request in progress keeps the hooks it began with.
void AddLibraryRoutes(http_service::MethodTable& t) {
  t.On<pb::GetRequest, pb::GetResponse>("Get", GetHandler);
  t.On<pb::ListRequest, pb::ListResponse>("List", ListHandler);

  t.On<pb::ListLocalGameCandidatesRequest, pb::ListLocalGameCandidatesResponse>(
      "ListLocalGameCandidates",
      [](const Context& ctx, const pb::ListLocalGameCandidatesRequest&)
          -> Result<std::unique_ptr<pb::ListLocalGameCandidatesResponse>> {
        const Neighbours n = CurrentNeighbours();
        if (!n.list_local_game_candidates) return Fail(Unavailable(Part::kLocal));
        return n.list_local_game_candidates(ctx);
      });
  t.On<pb::BatchLocalGameAssociationRecommendationsRequest,
       pb::BatchLocalGameAssociationRecommendationsResponse>(
      "BatchLocalGameAssociationRecommendations",
      [](const Context& ctx, const pb::BatchLocalGameAssociationRecommendationsRequest& r)
          -> Result<std::unique_ptr<pb::BatchLocalGameAssociationRecommendationsResponse>> {
        const Neighbours n = CurrentNeighbours();
        if (!n.local_game_recommendations) return Fail(Unavailable(Part::kLocal));
        return n.local_game_recommendations(ctx, r);
      });

  t.On<pb::GetDownloadSizeRequest, pb::GetDownloadSizeResponse>(
      "GetDownloadSize",
      [](const Context& ctx, const pb::GetDownloadSizeRequest& r)
          -> Result<std::unique_ptr<pb::GetDownloadSizeResponse>> {
        // The arguments are checked before the hook, so a PC request gets invalid arguments even
        // while no Android part is connected.
        if (r.game_type() != pb::GAME_TYPE_ANDROID || r.action() != m::Composer_Action_UPDATE ||
            r.app_id() == 0 || r.apk_id() == 0) {
          return Fail(api_errors::ErrInvalidArguments);
        }
        const Neighbours n = CurrentNeighbours();
        if (!n.android_download_size) return Fail(Unavailable(Part::kAndroid));
        // The tuple holds download bytes, raw bytes and whether the update is a patch: (100, 2000,
        // true) is answered as 100, 2000 and PATCH.
        ASSIGN_OR_RETURN(auto size, n.android_download_size(ctx, r.app_id(), r.apk_id(),
                                                            static_cast<int>(r.action())));
        auto out = std::make_unique<pb::GetDownloadSizeResponse>();
        out->set_download_bytes(std::get<0>(size));
        out->set_raw_bytes(std::get<1>(size));
        out->set_update_type(std::get<2>(size) ? pb::PATCH : pb::FULL);
        return out;
      });

  t.On<pb::IsMiniappInstalledRequest, pb::IsMiniappInstalledResponse>(
      "IsMiniappInstalled",
      [](const Context& ctx, const pb::IsMiniappInstalledRequest& r)
          -> Result<std::unique_ptr<pb::IsMiniappInstalledResponse>> {
        if (r.app_id() == 0) return Fail(api_errors::ErrInvalidArguments);
        const Neighbours n = CurrentNeighbours();
        if (!n.miniapp_installed) return Fail(Unavailable(Part::kMiniapp));
        ASSIGN_OR_RETURN(bool installed, n.miniapp_installed(ctx, r.app_id()));
        auto out = std::make_unique<pb::IsMiniappInstalledResponse>();
        out->set_installed(installed);
        return out;
      });

  t.On<pb::ImportMiniHandoffRequest, pb::ImportMiniHandoffResponse>(
      "ImportMiniHandoff",
      [](const Context& ctx, const pb::ImportMiniHandoffRequest& r)
          -> Result<std::unique_ptr<pb::ImportMiniHandoffResponse>> {
        const Neighbours n = CurrentNeighbours();
        // A connected hook replaces the built-in import entirely; there is no second try with the
        // other when one fails.
        Result<GamePtr> game = n.import_mini_handoff
                                   ? n.import_mini_handoff(ctx, r.handoff_id())
                                   : minihandoff::ImportMiniHandoff(ctx, r.handoff_id());
        if (!game) return Fail(game.error());
        auto out = std::make_unique<pb::ImportMiniHandoffResponse>();
        // A successful import may still carry a null game; the field then stays unset and the
        // pointer is not followed.
        if (*game) *out->mutable_game() = (*game)->Proto();
        return out;
      });

  t.On<pb::MigrateRequest, pb::MigrateResponse>(
      "Migrate", [](const Context& ctx, const pb::MigrateRequest& r) {
        const Neighbours n = CurrentNeighbours();
        // The new id goes first, the old one second. An error does not prove that nothing changed:
        // the record may already be re-keyed when a later step fails.
        return LibraryEmpty<pb::MigrateResponse>(
            ManagerOf(n).Migrate(ctx, r.app_id(), r.migrate_from_app_id()));
      });

  t.On<pb::PlayDebugRequest, pb::PlayDebugResponse>(
      "PlayDebug",
      [](const Context& ctx,
         const pb::PlayDebugRequest& r) -> Result<std::unique_ptr<pb::PlayDebugResponse>> {
        static const logging::Logger& log =
            *new logging::Logger(logging::Named("api.http.gamemgr.PlayDebug"));
        const Neighbours n = CurrentNeighbours();
        // All three hooks are required up front, so a start cannot fetch the runtime and only then
        // find that nothing can launch the game.
        if (!n.validate_debug_link || !n.ensure_debug_runtime || !n.play_debug_miniapp) {
          return Fail(Unavailable(Part::kMiniapp));
        }
        // Filled through a pointer, apart from the Result, so that the log line below can use it
        // even when the link is refused.
        std::string miniapp_id;
        Result<std::pair<std::string, std::string>> link =
            n.validate_debug_link(r.url(), &miniapp_id);
        if (!link) {
          log.Warnw("invalid test link", "miniapp_id", miniapp_id, "reason",
                    link.error().message());
          // The user sees one fixed message; the actual reason goes to the log only.
          return Fail(errors::New("测试链接无效"));
        }
        auto [dctx, cancel] = context::WithTimeout(ctx, kDebugRuntimeLimit);
        // Runs on every return, success included, so nothing that outlives this call may depend on
        // `dctx`. The capture is written as an initializer because a structured binding cannot be
        // captured directly before C++20.
        core::scopex::ScopeExit cancel_guard{[&cancel = cancel] { cancel(); }};
        if (Error err = n.ensure_debug_runtime(dctx)) {
          // The time-out message is for this route's own limit only. If the caller's shorter
          // deadline ran out, `dctx` reports the same error, but `ctx` is done too and the
          // original error is returned.
          if (errors::Is(dctx.Err(), context::ErrDeadlineExceeded) && !ctx.Done()) {
            return Fail(errors::New("小游戏运行时下载超时，请重试"));
          }
          return Fail(err);
        }
        // An error here passes unchanged, even when the ten minutes ran out during the launch.
        RETURN_IF_ERROR(n.play_debug_miniapp(dctx, link->first, link->second));
        return std::make_unique<pb::PlayDebugResponse>();
      });
}

}  // namespace lumora::gamemgr::handlers
