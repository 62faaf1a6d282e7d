/*
 * Turns user-interface requests into calls on the Epic game manager and its driver, and their
 * results into protobuf replies. NewService fills a method table with lambdas that share one
 * pointer to the manager, while small helpers map texts to enums and copy games and references
 * across. Get and List ask the driver for the launcher's status first and go on to the games
 * unless it says not installed. A failed call becomes the reply's error, except that Get answers a
 * launcher found missing as a normal reply.
 */
#include "stores/epic_gamemgr_http/epic_gamemgr_http.h"

#include "apis/lumpc/epic_gamemgr/epic_gamemgr.pb.h"
#include "apis/lumpc/m/client_status.pb.h"
#include "core/scopex/scope_exit.h"
#include "stores/epic_gamemgr/epic_gamemgr.h"
#include "stores/mapping_refresh/routes.h"
#include "track/platformtracking/platformtracking.h"

namespace lumora::stores::epic_gamemgr_http {
namespace {

namespace pb = apis::lumpc::epic_gamemgr;
namespace m = apis::lumpc::m;
using epic_gamemgr::Service;
using ui_api::http_service::MethodTable;

pb::AppStatus AppStatusOf(std::string_view text) {
  if (text == epic::kAppNotInstalled) return pb::APP_STATUS_NOT_INSTALLED;
  if (text == epic::kAppInstalled) return pb::APP_STATUS_INSTALLED;
  if (text == epic::kAppInstalling) return pb::APP_STATUS_INSTALLING;
  if (text == epic::kAppPaused) return pb::APP_STATUS_PAUSED;
  if (text == epic::kAppPlaying) return pb::APP_STATUS_PLAYING;
  // A text that matches none of the constants, such as "weird", becomes UNKNOWN, so one odd app
  // does not fail the whole reply.
  return pb::APP_STATUS_UNKNOWN;
}

pb::InstallRoute RouteOf(std::string_view text) {
  if (text == epic::kRouteCDP) return pb::INSTALL_ROUTE_CDP;
  if (text == epic::kRouteWakeOnly) return pb::INSTALL_ROUTE_WAKE_ONLY;
  if (text == epic::kRouteSchema) return pb::INSTALL_ROUTE_SCHEMA;
  return pb::INSTALL_ROUTE_UNKNOWN;
}

void Fill(const epic::Game& g, pb::Game* out) {
  out->set_namespace_(g.Namespace);
  for (const epic::App& a : g.Apps) {
    pb::App* app = out->add_apps();
    app->mutable_ref()->set_namespace_(a.Ref.Namespace);
    app->mutable_ref()->set_catalog_item_id(a.Ref.CatalogItemID);
    app->mutable_ref()->set_artifact_id(a.Ref.ArtifactID);
    app->set_status(AppStatusOf(a.Status));
    // mutable_progress() creates the sub-message, so it is called just for an app that has
    // progress; otherwise the field stays unset and reads as null. cdp_percent has its own
    // presence: a percent of 42.5 without a CDP value gives 42.5 and null.
    if (a.Progress) {
      app->mutable_progress()->set_percent(a.Progress->Percent);
      if (a.Progress->CDPPercent) app->mutable_progress()->set_cdp_percent(*a.Progress->CDPPercent);
    }
  }
}

// Checks nothing: a request without a ref reads as protobuf's default message and yields three
// empty strings, which the manager then refuses.
epic::AppRef RefOf(const pb::AppRef& r) {
  return {r.namespace_(), r.catalog_item_id(), r.artifact_id()};
}

}  // namespace

std::shared_ptr<ui_api::http_service::Service> NewService(Service& service, ObserveFn observe) {
  if (!observe) {
    observe = [](std::string_view s) { track::platformtracking::ObserveEpicClientStatus(s); };
  }
  auto t = std::make_shared<MethodTable>();
  // The lambdas copy this pointer, since they run long after NewService has returned and its
  // locals are gone.
  Service* s = &service;

  t->On<pb::GetRequest, pb::GetResponse>(
      "Get",
      [s, observe](const Context& ctx,
                   const pb::GetRequest& r) -> Result<std::unique_ptr<pb::GetResponse>> {
        ASSIGN_OR_RETURN(epic::ClientStatus st, s->driver().GetClientStatus());
        std::string text = st.Status;
        // Runs when the handler returns, on success and on error alike. It holds `text` by
        // reference, so the overwrite below is what gets reported, and it must be declared after
        // `text` to run before that string is destroyed. If GetClientStatus fails, the handler has
        // already returned and nothing is reported.
        core::scopex::ScopeExit report{[&observe, &text] { observe(text); }};
        auto resp = std::make_unique<pb::GetResponse>();
        resp->mutable_client_status()->set_status(mapping_refresh::ClientStatusOf(text));
        if (text == epic::kClientNotInstalled) return resp;
        Result<epic::Game> g = s->GetGame(ctx, r.namespace_());
        if (!g) {
          // Any other error fails the call, and the guard still reports the status the driver
          // gave.
          if (!errors::Is(g.error(), epic::ErrClientNotInstalled)) return Fail(g.error());
          text = std::string(epic::kClientNotInstalled);
          resp->mutable_client_status()->set_status(m::ClientStatus::NOT_INSTALLED);
          return resp;
        }
        Fill(*g, resp->mutable_game());
        return resp;
      });
  t->On<pb::ListRequest, pb::ListResponse>(
      "List",
      [s, observe](const Context& ctx,
                   const pb::ListRequest&) -> Result<std::unique_ptr<pb::ListResponse>> {
        ASSIGN_OR_RETURN(epic::ClientStatus st, s->driver().GetClientStatus());
        // Reported at once, as nothing below revises the status; a later ListGames failure does
        // not undo the report.
        observe(st.Status);
        auto resp = std::make_unique<pb::ListResponse>();
        resp->mutable_client_status()->set_status(mapping_refresh::ClientStatusOf(st.Status));
        if (st.Status == epic::kClientNotInstalled) {
          // A repeated protobuf field cannot tell unset from empty, so the context is told that
          // "games" is unset; the reply then carries null instead of [].
          ui_api::http_service::SetUnsetLists(
              ctx, {pb::ListResponse::descriptor()->FindFieldByName("games")});
          return resp;
        }
        ASSIGN_OR_RETURN(std::vector<epic::Game> games, s->ListGames(ctx));
        for (const epic::Game& g : games) Fill(g, resp->add_games());
        return resp;
      });
  t->On<pb::CurrentUserRequest, pb::CurrentUserResponse>(
      "CurrentUser",
      [s](const Context&,
          const pb::CurrentUserRequest&) -> Result<std::unique_ptr<pb::CurrentUserResponse>> {
        ASSIGN_OR_RETURN(std::string id, s->driver().GetCurrentUser());
        auto resp = std::make_unique<pb::CurrentUserResponse>();
        resp->set_account_id(id);
        return resp;
      });
  mapping_refresh::OnAction<pb::PlayRequest, pb::PlayResponse>(
      *t, "Play",
      [s](const Context&, const pb::PlayRequest& r) { return s->Play(RefOf(r.ref())); });
  t->On<pb::InstallRequest, pb::InstallResponse>(
      "Install",
      [s](const Context&,
          const pb::InstallRequest& r) -> Result<std::unique_ptr<pb::InstallResponse>> {
        epic_gamemgr::InstallOptions o;
        o.restart_epic = r.restart_epic();
        epic_gamemgr::InstallResult res = s->Install(RefOf(r.ref()), o);
        // The result carries its error beside the route, so the error is checked before the route
        // is read.
        if (res.err) return Fail(res.err);
        auto resp = std::make_unique<pb::InstallResponse>();
        resp->set_route(RouteOf(res.route));
        return resp;
      });
  // Stop hands the request's context to the manager, which the other three actions do not.
  mapping_refresh::OnAction<pb::StopRequest, pb::StopResponse>(
      *t, "Stop",
      [s](const Context& ctx, const pb::StopRequest& r) { return s->Stop(ctx, RefOf(r.ref())); });
  mapping_refresh::OnAction<pb::OpenFolderRequest, pb::OpenFolderResponse>(
      *t, "OpenFolder", [s](const Context&, const pb::OpenFolderRequest& r) {
        return s->OpenFolder(r.namespace_());
      });
  mapping_refresh::OnAction<pb::OpenDownloadsRequest, pb::OpenDownloadsResponse>(
      *t, "OpenDownloads",
      [s](const Context&, const pb::OpenDownloadsRequest&) { return s->driver().OpenDownloads(); });
  return t;
}

Error Install() {
  return mapping_refresh::Mount<pb::GetRequest>(NewService(epic_gamemgr::Default()));
}

}  // namespace lumora::stores::epic_gamemgr_http
