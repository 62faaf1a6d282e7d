// Test-only: the user-interface sockets served from inside a test process, the
// UI requests on them and a "/ws" client of the push channel, for route tests
// of any module (accounts, cloud saves, local games, the game managers).
//
//   ui_routes::UISockets ui;
//   ASSERT_FALSE(ui.Open(dir, /*push_channel=*/true));
//   nlohmann::json reply = ui_routes::CallUI(ui.HTTPPath(), "POST", "/...", body);
//   ui_routes::PushClient push(ui.PushPath(), std::chrono::seconds(60));
//   std::optional<std::string> data = push.NextData("account_state_changed");
//
// The sockets are the process's own (core/ipc's socket folder is set to
// "<dir>/ipc"); the servers are the real UI and push servers, which serve the
// services installed with ui_api::lumpc_http::SetServiceImpl.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/errors/error.h"

namespace lumora::ui_api::http_server {
class Server;
}  // namespace lumora::ui_api::http_server

namespace lumora::ui_routes {

// The UI routes on the HTTP socket and, when asked, the push channel on its
// socket, both below "<dir>/ipc" (made the process's socket folder).
class UISockets {
 public:
  UISockets();
  ~UISockets();
  UISockets(const UISockets&) = delete;
  UISockets& operator=(const UISockets&) = delete;

  Error Open(const std::string& dir, bool push_channel = false);
  // Closes the servers and waits for them; nothing when none serves.
  void Close();
  const std::string& HTTPPath() const { return http_path_; }
  const std::string& PushPath() const { return push_path_; }

 private:
  std::string http_path_, push_path_;
  std::unique_ptr<ui_api::http_server::Server> http_, push_;
  std::vector<std::thread> serving_;
};

// A UI request on the HTTP socket `sock`; expects status 200 and a JSON
// object as the answer, which it returns.
nlohmann::json CallUI(const std::string& sock, const std::string& verb, const std::string& target,
                      const std::string& body);

// A "/ws" client of the push channel at the socket `path`; acknowledges every
// push it reads, as the user interface does. One thread at a time.
class PushClient {
 public:
  // A read waits at most `read_limit` for the next frame.
  explicit PushClient(const std::string& path,
                      std::chrono::seconds read_limit = std::chrono::seconds(30));
  ~PushClient();
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  // The "data" text of the next push of `command` (its JSON name) whose
  // message id was not seen before (pushes of other commands, and of earlier
  // tests of this process, are passed over); none when the channel stays
  // silent for the read limit or closes.
  std::optional<std::string> NextData(const std::string& command);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::ui_routes
