// The play, stop, show, bring-to-foreground, invite and managed-instance
// routes of the Gamemgr service.
//
// Play and Stop dispatch by the request's game type: Epic and Steam are
// refused with the invalid-arguments error (code 5); Android and mini games
// go to their managers; everything else is a PC game of the PC game manager.
// A mini game's `track_context_json` holds at most 4096 bytes. An invite
// request for another game type is logged whole (its link's query holds the
// players' ids only).

#include "gamemgr/handlers/internal/play_routes.h"
#include "gamemgr/handlers/internal/unavailable.h"

#include <chrono>

#include "apis/lumpc/gamemgr/gamemgr.pb.h"
#include "core/api_errors/api_errors.h"
#include "core/buildinfo/buildinfo.h"
#include "core/logging/logging.h"
#include "core/scopex/scope_exit.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/handlers/internal/compose_routes.h"
#include "gamemgr/pcgamemgr/instances.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "gamemgr/relocation/relocation.h"
#include "lumsdk/relation/relation.h"
#include "records/game_repo/store.h"
#include "server_api/server_api/identity.h"
#include "settings/account_repo/account_repo.h"

namespace lumora::gamemgr::handlers {

namespace pb = apis::lumpc::gamemgr;
namespace gi = records::game_instances;
namespace http_service = ui_api::http_service;
using lumsdk::relation::ParseInviteScheme;

namespace {

// The limit itself is allowed: 4096 bytes pass and 4097 are refused.
constexpr std::size_t kMaxTrackContextBytes = 4096;
// Bounds how long a stop or cancel request may wait for a managed instance.
constexpr auto kInstanceOpLimit = std::chrono::seconds(20);

const logging::Logger& PlayLog() {
  // The logger is allocated once and never destroyed, so it stays usable while other static
  // objects are being torn down.
  static const logging::Logger& l = *new logging::Logger(logging::Named("api.http.gamemgr"));
  return l;
}

// Turns the plain Error of a handler into what the method table expects: a failure if it is set,
// otherwise an empty response of type T.
template <typename T>
Result<std::unique_ptr<T>> PlayEmpty(Error err) {
  if (err) return Fail(std::move(err));
  return std::make_unique<T>();
}

// A default time point means that the moment has not come or was not given, and it is answered as
// 0. Other times are cut to whole milliseconds.
std::int64_t Ms(gi::WallTime t) {
  if (t == gi::WallTime{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

void ToInstance(const gi::Snapshot& s, pb::GameInstance* out) {
  out->set_id(s.ID);
  out->set_app_id(s.AppID);
  out->set_client_id(s.ClientID);
  out->set_bound_user_id(s.BoundUserID);
  out->set_launch_check_user_id(s.LaunchCheckUserID);
  out->set_anonymous(s.Anonymous);
  out->set_state(s.State);
  out->set_root_pid(s.RootPID);
  out->set_error(s.Error);
  out->set_operation_id(s.OperationID);
  out->set_close_on_account_switch(s.CloseOnAccountSwitch);
  out->set_started_at_ms(Ms(s.StartedAt));
  out->set_ended_at_ms(Ms(s.EndedAt));
  out->set_launch_deadline_ms(Ms(s.Deadline));
}

// Epoch, revision and instances come from one Read, so they describe the same moment. Separate
// reads could pair a revision with a list it does not belong to.
void RuntimeSnapshot(std::uint64_t app_id, bool include_exited, pb::GameRuntime* out) {
  gi::Manager::ReadResult r = pcgamemgr::ManagedInstances().Read(app_id, include_exited);
  out->set_app_id(app_id);
  out->set_manager_epoch(r.epoch);
  out->set_revision(r.revision);
  for (const gi::Snapshot& s : r.instances) ToInstance(s, out->add_instances());
}

// Android and mini games leave through the switch. A PC game goes on below it: take the game-start
// lease, find the SDK client id, then hand everything to the manager's Play.
Result<std::unique_ptr<pb::PlayResponse>> PlayHandler(const Context& ctx,
                                                      const pb::PlayRequest& r) {
  // Taken once, so the whole request works with the same set of neighbours even if another set is
  // installed meanwhile.
  const Neighbours n = CurrentNeighbours();
  auto out = std::make_unique<pb::PlayResponse>();
  switch (r.game_type()) {
    case pb::GAME_TYPE_EPIC:
    case pb::GAME_TYPE_STEAM: return Fail(api_errors::ErrInvalidArguments);
    case pb::GAME_TYPE_ANDROID: {
      if (!n.android_play) return Fail(ErrAndroidUnavailable());
      ASSIGN_OR_RETURN(auto ids, n.android_play(ctx, r.app_id()));
      out->set_emulator_oaid(ids.first);
      out->set_emulator_vdid(ids.second);
      return out;
    }
    case pb::GAME_TYPE_MINIAPP:
      // The size is checked before the mini-game manager is looked up, so an oversized context
      // gets this error even where mini games are unavailable.
      if (r.track_context_json().size() > kMaxTrackContextBytes) {
        return Fail(errors::Newf("track_context_json too large: {} > {}",
                                 r.track_context_json().size(), kMaxTrackContextBytes));
      }
      if (!n.miniapp_play) return Fail(ErrMiniappUnavailable());
      RETURN_IF_ERROR(n.miniapp_play(ctx, r.app_id(), r.miniapp_id(), r.track_context_json()));
      return out;
    default: break;
  }
  pcgamemgr::Manager& mgr = ManagerOf(n);
  // The lease is held from here until the manager's Play has returned, over the client id lookup
  // as well.
  ASSIGN_OR_RETURN(auto lease, settings::account_repo::Default().HoldGameStartLease(ctx));
  // Gives the lease back on every way out, early errors included. The release function may be
  // empty, so it is tested before the call.
  core::scopex::ScopeExit held{[r = std::move(lease.second)] {
    if (r) r();
  }};
  // The calls below use the lease's context and not the caller's, so that they run under the
  // lease.
  const Context& lctx = lease.first;
  // A missing or unreadable link gives no invite, and the game is then played without one.
  std::optional<lumsdk::relation::Invite> invite = ParseInviteScheme(r.invite_scheme());
  std::string client_id;
  if (buildinfo::Get().region != "global") {
    Result<std::string> got = mgr.PlayHooks().sdk_client_id(lctx, r.app_id());
    if (got) {
      client_id = *got;
    } else {
      Result<records::game_repo::PCGamePtr> pc = StoreOf(n).GetPC(r.app_id());
      // Only a game known to be local may go on without a client id. If the store lookup fails as
      // well, the answer is the SDK error and not the lookup's.
      if (!pc || !(*pc)->IsLocal()) return Fail(got.error());
      PlayLog().Warnw("init lumsdk for local pc game failed, continue play", "app_id", r.app_id(),
                      "error", got.error().message());
    }
  }
  // The invite names a client id of its own, which serves when none was found above: in the
  // "global" region, or for a local game whose lookup failed. A found id takes precedence.
  if (client_id.empty() && invite) client_id = invite->ClientId;
  pcgamemgr::PlayOptions opts;
  opts.enable_save_sync = r.enable_save_sync();
  // An absent option stays unset in `opts`, which is different from an option with empty fields.
  if (r.has_launch_option()) opts.launch_option = r.launch_option();
  pb::PlayResponse* reply = out.get();
  // The callback writes through a plain pointer into the response owned by `out`, so it may run
  // only while this function is still active.
  opts.on_launch_option_applied = [reply] { reply->set_launch_option_applied(true); };
  RETURN_IF_ERROR(mgr.Play(lctx, r.app_id(), client_id, invite, &opts));
  return out;
}

// Repeats the choice by game type made in PlayHandler, and the two must agree, or a game could be
// started by one manager and stopped through another.
Error StopHandler(const Context& ctx, const pb::StopRequest& r) {
  const Neighbours n = CurrentNeighbours();
  switch (r.game_type()) {
    case pb::GAME_TYPE_EPIC:
    case pb::GAME_TYPE_STEAM: return api_errors::ErrInvalidArguments;
    case pb::GAME_TYPE_ANDROID:
      return n.android_stop ? n.android_stop(ctx, r.app_id()) : ErrAndroidUnavailable();
    case pb::GAME_TYPE_MINIAPP:
      return n.miniapp_stop ? n.miniapp_stop(ctx, r.app_id()) : ErrMiniappUnavailable();
    default: return ManagerOf(n).Stop(ctx, r.app_id());
  }
}

// Only Android has something to show. PC and mini games succeed without any action, and so does
// Android when no neighbour is installed, whereas Stop answers an error in that case.
Error ShowHandler(const Context& ctx, const pb::ShowRequest& r) {
  const Neighbours n = CurrentNeighbours();
  if (r.game_type() == pb::GAME_TYPE_EPIC || r.game_type() == pb::GAME_TYPE_STEAM) {
    return api_errors::ErrInvalidArguments;
  }
  if (r.game_type() == pb::GAME_TYPE_ANDROID && n.android_show) n.android_show(ctx, r.app_id());
  return Error();
}

Error ForwardInviteHandler(const Context& ctx, const pb::ForwardInviteResponseToGameRequest& r) {
  if (r.game_type() != pb::GAME_TYPE_PC) {
    // The whole request, link included: its query holds the players' ids only.
    PlayLog().Infow("invalid game type", "req", r.ShortDebugString());
    return api_errors::ErrInvalidArguments;
  }
  std::optional<lumsdk::relation::Invite> invite = ParseInviteScheme(r.invite_scheme());
  // Here a link that does not parse is an error, while PlayHandler ignores it: without an invite
  // there is nothing to forward.
  if (r.app_id() == 0 || !invite) return api_errors::ErrInvalidArguments;
  pcgamemgr::Manager& mgr = ManagerOf(CurrentNeighbours());
  // A named instance receives the invite itself. Without an id the manager chooses by game.
  if (!r.instance_id().empty()) {
    return mgr.ForwardInviteToInstance(ctx, r.app_id(), r.instance_id(), invite);
  }
  return mgr.ForwardInviteResponseToGame(ctx, r.app_id(), invite);
}

// Checks who the launch is for before anything starts. An ordinary launch names its user: user_id
// 7 alone passes, and so does 7 with launch_check_user_id 7, but 7 with 8 is refused. Anonymous
// and unbound exclude each other.
Error CheckPlayInstance(const pb::PlayInstanceRequest& r) {
  if (r.app_id() == 0 || r.operation_id().empty() || r.launch_deadline_ms() < 0 ||
      (r.anonymous() && r.unbound())) {
    return api_errors::ErrInvalidArguments;
  }
  // These launches belong to no user, so user_id must be 0, but the account that passed the launch
  // check must be named, because the server calls are made for it.
  if (r.anonymous() || r.unbound()) {
    if (r.user_id() != 0 || r.launch_check_user_id() == 0) return api_errors::ErrInvalidArguments;
  } else if (r.user_id() == 0 ||
             (r.launch_check_user_id() != 0 && r.launch_check_user_id() != r.user_id())) {
    return api_errors::ErrInvalidArguments;
  }
  // An empty link means no invite. A link that is present has to parse.
  if (!r.invite_scheme().empty() && !ParseInviteScheme(r.invite_scheme())) {
    return api_errors::ErrInvalidArguments;
  }
  return Error();
}

}  // namespace

void AddPlayRoutes(http_service::MethodTable& t) {
  t.On<pb::PlayRequest, pb::PlayResponse>("Play", PlayHandler);
  t.On<pb::StopRequest, pb::StopResponse>("Stop", [](const Context& ctx, const pb::StopRequest& r) {
    return PlayEmpty<pb::StopResponse>(StopHandler(ctx, r));
  });
  t.On<pb::ShowRequest, pb::ShowResponse>("Show", [](const Context& ctx, const pb::ShowRequest& r) {
    return PlayEmpty<pb::ShowResponse>(ShowHandler(ctx, r));
  });
  t.On<pb::BringToForegroundRequest, pb::BringToForegroundResponse>(
      "BringToForeground", [](const Context& ctx, const pb::BringToForegroundRequest& r) {
        if (r.app_id() == 0) {
          return PlayEmpty<pb::BringToForegroundResponse>(api_errors::ErrInvalidArguments);
        }
        return PlayEmpty<pb::BringToForegroundResponse>(
            ManagerOf(CurrentNeighbours()).BringToForeground(ctx, r.app_id()));
      });
  t.On<pb::ForwardInviteResponseToGameRequest, pb::ForwardInviteResponseToGameResponse>(
      "ForwardInviteResponseToGame",
      [](const Context& ctx, const pb::ForwardInviteResponseToGameRequest& r) {
        return PlayEmpty<pb::ForwardInviteResponseToGameResponse>(ForwardInviteHandler(ctx, r));
      });
  t.On<pb::GetInstancesRequest, pb::GetInstancesResponse>(
      "GetInstances",
      [](const Context&,
         const pb::GetInstancesRequest& r) -> Result<std::unique_ptr<pb::GetInstancesResponse>> {
        // The runtime is read into a temporary message because this response has the same fields
        // at its top level instead of a nested runtime.
        pb::GameRuntime rt;
        RuntimeSnapshot(r.app_id(), r.include_exited(), &rt);
        auto out = std::make_unique<pb::GetInstancesResponse>();
        out->set_manager_epoch(rt.manager_epoch());
        out->set_revision(rt.revision());
        *out->mutable_instances() = rt.instances();
        out->set_supported(pcgamemgr::ManagedInstancesSupported());
        return out;
      });
  t.On<pb::PlayInstanceRequest, pb::PlayInstanceResponse>(
      "PlayInstance",
      [](const Context& ctx,
         const pb::PlayInstanceRequest& r) -> Result<std::unique_ptr<pb::PlayInstanceResponse>> {
        RETURN_IF_ERROR(CheckPlayInstance(r));
        // The launch request as the manager takes it. An anonymous or unbound
        // launch makes its server calls for the account that passed the
        // launch check.
        gi::Request req;
        req.AppID = r.app_id();
        req.BoundUserID = r.user_id();
        req.LaunchCheckUserID = r.launch_check_user_id();
        req.Anonymous = r.anonymous();
        req.Unbound = r.unbound();
        req.OperationID = r.operation_id();
        req.SaveSync = r.enable_save_sync();
        // A deadline of 0 means none and leaves req.Deadline at its default. CheckPlayInstance has
        // already refused negative values.
        if (r.launch_deadline_ms() > 0) {
          req.Deadline = gi::WallTime(std::chrono::milliseconds(r.launch_deadline_ms()));
        }
        req.Policy.Multiple = r.allow_multiple();
        req.Policy.Anonymous = r.anonymous();
        // If the request does not say, an unbound instance closes on an account switch and the
        // others stay. An explicit false is respected, hence the test for presence.
        req.Policy.CloseOnAccountSwitch =
            r.has_close_on_account_switch() ? r.close_on_account_switch() : r.unbound();
        req.MaxInstances = r.max_instances();
        const Context call = r.anonymous() || r.unbound()
                                 ? server_api::ContextWithUserID(ctx, r.launch_check_user_id())
                                 : ctx;
        auto [snap, err] = pcgamemgr::StartManagedInstance(call, req);
        if (err) return Fail(err);
        // The snapshot of the new instance is not returned, and the client can read it through
        // GetInstances.
        return std::make_unique<pb::PlayInstanceResponse>();
      });
  t.On<pb::StopInstanceRequest, pb::StopInstanceResponse>(
      "StopInstance",
      [](const Context& ctx,
         const pb::StopInstanceRequest& r) -> Result<std::unique_ptr<pb::StopInstanceResponse>> {
        if (r.instance_id().empty()) return Fail(api_errors::ErrInvalidArguments);
        auto [c, cancel] = context::WithTimeout(ctx, kInstanceOpLimit);
        Error err = pcgamemgr::StopManagedInstance(c, r.instance_id());
        // Called before the error is looked at, so the timer is released on both paths.
        cancel();
        if (err) return Fail(err);
        // The request names no game, so the search covers the instances of every game. Exited ones
        // are included because the instance has just been stopped.
        for (const gi::Snapshot& s : pcgamemgr::ManagedInstances().Read(0, true).instances) {
          if (s.ID != r.instance_id()) continue;
          auto out = std::make_unique<pb::StopInstanceResponse>();
          ToInstance(s, out->mutable_instance());
          // Exited instances are left out here, so the stopped one may appear in `instance` and be
          // absent from the runtime's list.
          RuntimeSnapshot(s.AppID, false, out->mutable_runtime());
          return out;
        }
        return Fail(relocation::ErrNotFound);
      });
  t.On<pb::CancelInstanceOperationRequest, pb::CancelInstanceOperationResponse>(
      "CancelInstanceOperation",
      [](const Context& ctx, const pb::CancelInstanceOperationRequest& r)
          -> Result<std::unique_ptr<pb::CancelInstanceOperationResponse>> {
        // An id of exactly kMaxOperationIDBytes is still accepted, and the length is counted in
        // bytes, not characters.
        if (r.app_id() == 0 || r.operation_id().empty() ||
            r.operation_id().size() > gi::kMaxOperationIDBytes) {
          return Fail(api_errors::ErrInvalidArguments);
        }
        auto [c, cancel] = context::WithTimeout(ctx, kInstanceOpLimit);
        auto [snap, err] =
            pcgamemgr::ManagedInstances().CancelOperation(c, r.app_id(), r.operation_id());
        cancel();
        if (err) return Fail(err);
        auto out = std::make_unique<pb::CancelInstanceOperationResponse>();
        RuntimeSnapshot(r.app_id(), false, out->mutable_runtime());
        // An empty ID means that the operation had started no instance. The field then stays
        // unset, which the client sees as null.
        if (!snap.ID.empty()) ToInstance(snap, out->mutable_instance());
        return out;
      });
}

}  // namespace lumora::gamemgr::handlers
