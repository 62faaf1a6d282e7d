#include "gamemgr/handlers/testing/routes_fixture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <utility>

#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "gamemgr/gamemgr/main_grpc_port.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/lumpc_ws/lumpc_ws.h"

namespace lumora::gamemgr::handlers::testing {

UISockets::UISockets() = default;

UISockets::~UISockets() { Close(); }

Error UISockets::Open(const std::string& dir, bool push_channel) {
  std::filesystem::create_directories(dir + "/ipc");
  core::ipc::SetSocketDir(dir + "/ipc");
  auto http = core::ipc::Listen(core::ipc::kLumPC_HTTP);
  if (!http) return http.error();
  std::optional<Result<core::ipc::Listener>> push;
  if (push_channel) {
    push.emplace(core::ipc::Listen(core::ipc::kLumPC_WS));
    if (!*push) return push->error();
  }
  http_path_ = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
  http_ = ui_api::lumpc_http::New();
  serving_.emplace_back([this, l = netx::FromIPC(std::move(*http))]() mutable {
    (void)http_->Serve(std::move(l));
  });
  if (push) {
    push_path_ = core::ipc::SocketPath(core::ipc::kLumPC_WS);
    push_ = ui_api::lumpc_ws::New();
    serving_.emplace_back([this, l = netx::FromIPC(std::move(**push))]() mutable {
      (void)push_->Serve(std::move(l));
    });
  }
  return Error();
}

void UISockets::Close() {
  if (http_) (void)http_->Close();
  if (push_) (void)push_->Close();
  for (auto& t : serving_) {
    if (t.joinable()) t.join();
  }
  serving_.clear();
}

nlohmann::json CallUI(const std::string& sock, const std::string& verb, const std::string& target,
                      const std::string& body) {
  uds_http::Reply r = uds_http::Call(sock, verb, target, body);
  EXPECT_EQ(r.status, 200) << target;
  nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
  EXPECT_TRUE(j.is_object()) << r.body;
  return j;
}

Neighbours ManagerNeighbours(pcgamemgr::Manager& manager, records::game_repo::Store& store) {
  Neighbours n;
  n.manager = &manager;
  n.store = &store;
  return n;
}

void RoutesTest::SetPlayEnviron(std::vector<std::string> environ) {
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
  ui_.Close();
  (void)ui_api::lumpc_http::SetServiceImpl("apis.lumpc.gamemgr.Gamemgr", nullptr);
  SetNeighbours(Neighbours{});
  SetMainGRPCPort(std::nullopt);
}

}  // namespace lumora::gamemgr::handlers::testing
