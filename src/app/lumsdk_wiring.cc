#include "app/lumsdk_wiring.h"

#include <memory>

#include "accounts/accounts/accounts.h"
#include "gamemgr/pcgamemgr/instances.h"
#include "gamemgr/pcgamemgr/pcgamemgr.h"
#include "lumsdk/lumsdk/lumsdk.h"
#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"
#include "lumsdk/lumsdk_stream/lumsdk_stream.h"
#include "minigame/miniapp_gamemgr/miniapp_gamemgr.h"

namespace lumora::app {
namespace {

namespace instances = records::game_instances;

// A stream of a session bound to a managed instance is accepted while the
// instance's binding is held, when the instance is not anonymous and belongs
// to the session's account and client id.
Result<std::function<void()>> AdmitInstanceSession(const lumsdk::lumsdk_stream::SessionPtr& s) {
  Result<std::pair<instances::BindingHold, instances::Snapshot>> held =
      gamemgr::pcgamemgr::ManagedInstances().HoldBinding(s->InstanceID);
  if (!held) return Fail(held.error());
  instances::Snapshot& snap = held->second;
  const std::uint64_t user = snap.BoundUserID != 0 ? snap.BoundUserID : snap.LaunchCheckUserID;
  if (snap.Anonymous || user != s->AccountUserID || snap.ClientID != s->ClientId) {
    held->first.Release();
    return Fail(errors::New("SDK stream does not match game instance"));
  }
  auto hold = std::make_shared<instances::BindingHold>(std::move(held->first));
  return std::function<void()>([hold] { hold->Release(); });
}

}  // namespace

Result<std::string> SdkClientIdOfApp(const Context& ctx, std::uint64_t app_id) {
  ASSIGN_OR_RETURN(lumsdk::ClientInfoPtr info, lumsdk::InitByAppId(ctx, app_id));
  return info->ClientId;
}

void WireGameSdk() {
  gamemgr::pcgamemgr::Manager& mgr = gamemgr::pcgamemgr::Default();
  lumsdk::lumsdk_grpc::SetProcessCheck([&mgr](const std::string& client_id, std::uint32_t pid) {
    return mgr.HasProcessID(client_id, static_cast<int>(pid));
  });
  lumsdk::lumsdk_stream::SetInstanceAdmission(AdmitInstanceSession);
  // The launch instance of a caller's process, for the observation of Init
  // and the source of usage records.
  lumsdk::lumsdk_grpc::SetInstanceLookup(
      [](std::uint32_t pid) -> std::optional<lumsdk::lumsdk_grpc::InstanceOfProcess> {
        auto [snap, found] =
            gamemgr::pcgamemgr::ManagedInstances().BindingForProcess(static_cast<int>(pid));
        if (!found) return std::nullopt;
        return lumsdk::lumsdk_grpc::InstanceOfProcess{
            snap.ID, gamemgr::pcgamemgr::InstanceSDKUserID(snap), snap.Anonymous};
      });

  // A launch learns its game's SDK client from the platform (cached per app
  // and account while fresh).
  gamemgr::pcgamemgr::PlayOps ops = mgr.PlayHooks();
  ops.sdk_client_id = SdkClientIdOfApp;
  mgr.SetPlayOps(std::move(ops));

  // Every slot is replaced: the PC game manager's, the game SDK's and the
  // mini games'.
  accounts::Neighbours n;
  n.has_account_switch_blocking_games = [&mgr] { return mgr.HasAccountSwitchBlockingGames(); };
  n.has_running_games_for_user = [&mgr](std::uint64_t user) {
    return mgr.HasRunningGamesForUser(user);
  };
  n.has_legacy_lumsdk_games = [&mgr] { return mgr.HasLegacyLumSDKGames(); };
  n.wait_legacy_save_exit_for_user = [&mgr](const Context& ctx, std::uint64_t user) {
    return mgr.WaitLegacySaveExitForUser(ctx, user);
  };
  n.has_account_switch_blocking_sessions = lumsdk::lumsdk_stream::HasAccountSwitchBlockingSessions;
  n.has_live_sessions_for_user = lumsdk::lumsdk_stream::HasLiveSessionsForUser;
  n.has_legacy_sessions = lumsdk::lumsdk_stream::HasLegacySessions;
  n.has_running_miniapps = [](const Context&) {
    return minigame::miniapp_gamemgr::Default().HasRunningMiniapps();
  };
  accounts::SetNeighbours(std::move(n));

  lumsdk::lumsdk_stream::InstallAccountHooks();
}

}  // namespace lumora::app
