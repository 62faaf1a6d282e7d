/*
 * Wires a real manager to the user-interface routes and undoes that wiring again. The neighbours,
 * the main gRPC port and the service registration are set through free functions and not held by
 * the fixture object, so a test that connects and serves must end with CloseRoutes.
 */
#include "gamemgr/handlers/testing/routes_fixture.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

#include "gamemgr/gamemgr/main_grpc_port.h"
#include "schema/codec.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::gamemgr::handlers::testing {

struct PushClient::Impl {
  explicit Impl(const std::string& path) : client(path, std::chrono::seconds(30)) {}
  ui_routes::PushClient client;
};

PushClient::PushClient(const std::string& path) : impl_(std::make_unique<Impl>(path)) {}

PushClient::~PushClient() = default;

std::optional<apis::lumpc::m::ws::Message_Game_Status_Update> PushClient::Next(
    std::uint64_t app_id, std::optional<apis::lumpc::m::Game_Status> status) {
  // The 30 s limit holds for one read, so a call can last longer while pushes of other games or
  // statuses keep arriving. A push that does not decode is skipped like one that does not match.
  for (;;) {
    std::optional<std::string> data = impl_->client.NextData("game_status_update");
    if (!data) return std::nullopt;
    apis::lumpc::m::ws::Message_Game_Status_Update p;
    if (schema::DecodeJson(*data, &p)) continue;
    if (p.app_id() == app_id && (!status || p.status() == *status)) return p;
  }
}

Neighbours ManagerNeighbours(pcgamemgr::Manager& manager, records::game_repo::Store& store) {
  Neighbours n;
  n.manager = &manager;
  n.store = &store;
  return n;
}

void RoutesTest::SetPlayEnviron(std::vector<std::string> environ) {
  // Starts from the hooks the manager already has, so the ones not set here keep working.
  pcgamemgr::PlayOps ops = manager_->PlayHooks();
  ops.client_environ = [environ = std::move(environ)] { return environ; };
  ops.channel_text = [] { return std::string("test-channel"); };
  ops.settings_user_id = [] { return std::string("42"); };
  manager_->SetPlayOps(ops);
}

void RoutesTest::ConnectNeighbours(const std::function<void(Neighbours&)>& more) {
  Neighbours n = ManagerNeighbours(*manager_, *store_);
  n.miniapp_play = [](const Context&, std::uint64_t, const std::string&, const std::string&) {
    return Error();
  };
  // Runs after the defaults are filled in, so a test can also replace them, for example with a
  // mini-app play that fails.
  if (more) more(n);
  SetNeighbours(n);
  SetMainGRPCPort("50123");
}

void RoutesTest::ServeRoutes(bool push_channel) {
  ASSERT_FALSE(ui_.Open(dir_, push_channel));
  sock_ = ui_.HTTPPath();
  ASSERT_FALSE(Install());
}

void RoutesTest::CloseRoutes() {
  // The sockets close first, so requests stop coming in before the service and its neighbours are
  // taken away.
  ui_.Close();
  (void)ui_api::lumpc_http::SetServiceImpl(kServiceName, nullptr);
  SetNeighbours(Neighbours{});
  SetMainGRPCPort(std::nullopt);
}

}  // namespace lumora::gamemgr::handlers::testing
