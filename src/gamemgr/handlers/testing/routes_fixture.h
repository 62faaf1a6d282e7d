// Test-only: the user-interface sockets served from inside a test process,
// the UI requests on them, and a route-test fixture over a real manager (see
// gamemgr/pcgamemgr/testing/manager_fixture.h) with the routes installed.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apis/lumpc/m/lumpc.pb.h"
#include "apis/lumpc/m/ws/ws.pb.h"
#include "core/errors/error.h"
#include "gamemgr/handlers/handlers.h"
#include "gamemgr/pcgamemgr/testing/manager_fixture.h"
#include "testing/ui_routes/ui_routes.h"

namespace lumora::gamemgr::handlers::testing {

// Waits for an outcome (polling every 5 ms, at most `limit`).
template <class F>
bool Eventually(F&& cond, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

// The UI sockets and requests every route test shares (testing/ui_routes).
using ui_routes::CallUI;
using ui_routes::UISockets;

// A "/ws" client of the push channel at the socket `path` (the shared one of
// testing/ui_routes, reads waiting at most 30 s) that decodes status pushes.
class PushClient {
 public:
  explicit PushClient(const std::string& path);
  ~PushClient();
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  // The next status push of `app_id` (with `status` when given; earlier ones
  // are passed over); none when the channel stays silent for 30 s or closes.
  std::optional<apis::lumpc::m::ws::Message_Game_Status_Update> Next(
      std::uint64_t app_id, std::optional<apis::lumpc::m::Game_Status> status = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Neighbours that name the manager and the store.
Neighbours ManagerNeighbours(pcgamemgr::Manager& manager, records::game_repo::Store& store);

class RoutesTest : public pcgamemgr::testing::ManagerTest {
 protected:
  // The manager's own play operations with `environ` as the client's
  // environment, the channel "test-channel" and the settings user "42".
  void SetPlayEnviron(std::vector<std::string> environ);
  // The manager, the store, a mini-app play that succeeds and what `more`
  // adds as the neighbours; the main gRPC port "50123".
  void ConnectNeighbours(const std::function<void(Neighbours&)>& more = {});
  // Serves the routes on the UI socket below dir_ (and the push channel on
  // its own when `push_channel`). Call it under ASSERT_NO_FATAL_FAILURE.
  void ServeRoutes(bool push_channel = false);
  // Closes the UI sockets and takes the routes, the neighbours and the port away.
  void CloseRoutes();

  nlohmann::json Call(const std::string& verb, const std::string& target, const std::string& body) {
    return CallUI(sock_, verb, target, body);
  }
  nlohmann::json Post(const std::string& target, const nlohmann::json& body) {
    return Call("POST", target, body.dump());
  }

  // The status pushes of `app` so far, in order.
  std::vector<pcgamemgr::testing::StatusPush> PushesOf(std::uint64_t app) {
    std::vector<pcgamemgr::testing::StatusPush> out;
    for (pcgamemgr::testing::StatusPush& p : conn_->StatusPushes()) {
      if (p.app_id() == app) out.push_back(std::move(p));
    }
    return out;
  }

  std::string sock_;
  UISockets ui_;
};

}  // namespace lumora::gamemgr::handlers::testing
