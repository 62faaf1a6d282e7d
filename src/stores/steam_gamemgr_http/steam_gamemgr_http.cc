/*
 * Translates between the protobuf messages of the Steam routes and the game manager. NewService
 * fills a method table with handlers that keep a pointer to the manager. Get, List and
 * ClientStatus share one step that reads the driver's status, reports its text and writes it into
 * the reply before any game is looked up. Actions that carry an app id pass through one helper to
 * the manager, while the current user and the downloads page go straight to the driver. Install
 * builds the table over the default manager and mounts it.
 */
#include "stores/steam_gamemgr_http/steam_gamemgr_http.h"

#include "apis/lumpc/m/client_status.pb.h"
#include "apis/lumpc/m/lumpc.pb.h"
#include "apis/lumpc/steam_gamemgr/steam_gamemgr.pb.h"
#include "stores/mapping_refresh/routes.h"
#include "stores/steam_gamemgr/steam_gamemgr.h"
#include "track/platformtracking/platformtracking.h"

namespace lumora::stores::steam_gamemgr_http {
namespace {

namespace pb = apis::lumpc::steam_gamemgr;
namespace m = apis::lumpc::m;
using steam_gamemgr::Service;
using ui_api::http_service::MethodTable;

// A text that matches none of the constants becomes UNKNOWN rather than an error, so a new status
// needs its own line here to reach the user interface.
m::SteamGame::AppStatus AppStatusOf(std::string_view text) {
  if (text == steam::kStatusNotInstalled) return m::SteamGame::STEAM_APP_STATUS_NOT_INSTALLED;
  if (text == steam::kStatusInstalled) return m::SteamGame::STEAM_APP_STATUS_INSTALLED;
  if (text == steam::kStatusInstalling) return m::SteamGame::STEAM_APP_STATUS_INSTALLING;
  if (text == steam::kStatusPaused) return m::SteamGame::STEAM_APP_STATUS_PAUSED;
  if (text == steam::kStatusPlaying) return m::SteamGame::STEAM_APP_STATUS_PLAYING;
  return m::SteamGame::STEAM_APP_STATUS_UNKNOWN;
}

void Fill(const steam::Game& g, m::SteamGame* out) {
  std::uint64_t id = 0;
  // Builds the number digit by digit: "730" gives 7, 73, then 730. Any other character drops what
  // was read and answers 0, so "73a" is 0, not 73; an empty id is 0 as well.
  for (char c : g.AppID) {
    if (c < '0' || c > '9') {
      id = 0;
      break;
    }
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out->set_steam_app_id(id);
  out->set_status(AppStatusOf(g.Status));
  out->set_install_dir(g.InstallDir);
  // mutable_progress creates the submessage, so it is called only when there is progress;
  // otherwise the field stays unset and the route answers null.
  if (g.Progress) {
    m::SteamGame::Progress* p = out->mutable_progress();
    p->set_downloaded_bytes(g.Progress->DownloadedBytes);
    p->set_download_total_bytes(g.Progress->DownloadTotalBytes);
    p->set_download_percent(g.Progress->DownloadPercent);
    p->set_staged_bytes(g.Progress->StagedBytes);
    p->set_stage_total_bytes(g.Progress->StageTotalBytes);
    p->set_stage_percent(g.Progress->StagePercent);
    // Left unset when the game has no such value, instead of being written as 0.
    if (g.Progress->CDPPercent) p->set_cdp_percent(*g.Progress->CDPPercent);
  }
}

// Req must have steam_app_id(). The operation is captured by value because the handler runs after
// this function has returned.
template <class Req, class Resp>
void Action(MethodTable& t, const char* name,
            std::function<Error(const Context&, std::uint64_t)> op) {
  mapping_refresh::OnAction<Req, Resp>(
      t, name, [op](const Context& ctx, const Req& r) { return op(ctx, r.steam_app_id()); });
}

}  // namespace

std::shared_ptr<ui_api::http_service::Service> NewService(Service& service, ObserveFn observe) {
  // Calling an empty std::function throws, so the default is put in place before the status step
  // below copies observe.
  if (!observe) {
    observe = [](std::string_view s) { track::platformtracking::ObserveSteamClientStatus(s); };
  }
  auto t = std::make_shared<MethodTable>();
  Service* s = &service;
  // The client's status: read, reported, answered.
  auto status = [s, observe](m::ClientStatus* out) -> Result<std::string> {
    // A failed read returns here, before observe, so nothing is reported and the route answers the
    // error.
    ASSIGN_OR_RETURN(steam::ClientStatus st, s->driver().GetClientStatus());
    observe(st.Status);
    out->set_status(mapping_refresh::ClientStatusOf(st.Status));
    // The raw text is returned so that List can compare it with the driver's constant instead of
    // the translated enum.
    return st.Status;
  };

  t->On<pb::GetRequest, pb::GetResponse>(
      "Get",
      [s, status](const Context& ctx,
                  const pb::GetRequest& r) -> Result<std::unique_ptr<pb::GetResponse>> {
        auto resp = std::make_unique<pb::GetResponse>();
        ASSIGN_OR_RETURN(std::string text, status(resp->mutable_client_status()));
        (void)text;
        // A request without an id reads as 0, for which the manager gives an empty optional and
        // the game field stays unset. An error here ends the route although the status has already
        // been reported.
        ASSIGN_OR_RETURN(std::optional<steam::Game> g, s->GetGame(ctx, r.steam_app_id()));
        if (g) Fill(*g, resp->mutable_game());
        return resp;
      });
  t->On<pb::ListRequest, pb::ListResponse>(
      "List",
      [s, status](const Context& ctx,
                  const pb::ListRequest&) -> Result<std::unique_ptr<pb::ListResponse>> {
        auto resp = std::make_unique<pb::ListResponse>();
        ASSIGN_OR_RETURN(std::string text, status(resp->mutable_client_status()));
        // A repeated field cannot tell unset from empty, so the null is marked on the request's
        // context. The field is found by name, and FindFieldByName gives a null pointer for an
        // unknown one: renaming games in the proto means changing this string too.
        if (text == steam::kClientNotInstalled) {
          ui_api::http_service::SetUnsetLists(
              ctx, {pb::ListResponse::descriptor()->FindFieldByName("games")});
          return resp;
        }
        ASSIGN_OR_RETURN(std::vector<steam::Game> games, s->ListGames(ctx));
        for (const steam::Game& g : games) Fill(g, resp->add_games());
        return resp;
      });
  t->On<pb::ClientStatusRequest, pb::ClientStatusResponse>(
      "ClientStatus",
      [status](const Context&, const pb::ClientStatusRequest&)
          -> Result<std::unique_ptr<pb::ClientStatusResponse>> {
        auto resp = std::make_unique<pb::ClientStatusResponse>();
        ASSIGN_OR_RETURN(std::string text, status(resp->mutable_client_status()));
        (void)text;
        return resp;
      });
  t->On<pb::CurrentUserRequest, pb::CurrentUserResponse>(
      "CurrentUser",
      [s](const Context&,
          const pb::CurrentUserRequest&) -> Result<std::unique_ptr<pb::CurrentUserResponse>> {
        // Does not use the shared status step, so this route reports no client status.
        ASSIGN_OR_RETURN(steam::CurrentUser u, s->driver().GetCurrentUser());
        auto resp = std::make_unique<pb::CurrentUserResponse>();
        resp->set_steam_id(u.SteamID);
        resp->set_account_name(u.AccountName);
        resp->set_persona_name(u.PersonaName);
        return resp;
      });
  // The five id actions do no checking here; an id of 0 reaches the manager, whose error becomes
  // the answer.
  Action<pb::InstallRequest, pb::InstallResponse>(
      *t, "Install", [s](const Context& c, std::uint64_t id) { return s->Install(c, id); });
  Action<pb::UninstallRequest, pb::UninstallResponse>(
      *t, "Uninstall", [s](const Context& c, std::uint64_t id) { return s->Uninstall(c, id); });
  Action<pb::PlayRequest, pb::PlayResponse>(
      *t, "Play", [s](const Context& c, std::uint64_t id) { return s->Play(c, id); });
  Action<pb::StopRequest, pb::StopResponse>(
      *t, "Stop", [s](const Context& c, std::uint64_t id) { return s->Stop(c, id); });
  Action<pb::OpenFolderRequest, pb::OpenFolderResponse>(
      *t, "OpenFolder", [s](const Context& c, std::uint64_t id) { return s->OpenFolder(c, id); });
  // Carries no id, so it bypasses the Action helper and the manager.
  mapping_refresh::OnAction<pb::OpenDownloadsRequest, pb::OpenDownloadsResponse>(
      *t, "OpenDownloads", [s](const Context&, const pb::OpenDownloadsRequest&) {
        return s->driver().OpenScheme("steam://open/downloads");
      });
  return t;
}

Error Install() {
  return mapping_refresh::Mount<pb::GetRequest>(NewService(steam_gamemgr::Default()));
}

}  // namespace lumora::stores::steam_gamemgr_http
