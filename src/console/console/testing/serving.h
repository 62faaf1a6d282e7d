// Test-only: the console's handler served on a loopback listener, and the
// console requests its route tests hand the handler directly.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "console/debugconsole/debugconsole.h"
#include "core/netx/listener.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::console::testing {

// Serves a server on `listener` (without one, on a loopback port the system
// chooses) until destroyed.
class Serving {
 public:
  explicit Serving(std::unique_ptr<ui_api::http_server::Server> server,
                   std::unique_ptr<core::netx::Listener> listener = nullptr)
      : server_(std::move(server)) {
    if (!listener) listener = std::move(*core::netx::ListenTCP("127.0.0.1:0"));
    addr_ = listener->Addr();
    auto held = std::make_shared<std::unique_ptr<core::netx::Listener>>(std::move(listener));
    tasks::Go("console-test-serve", [this, held] {
      (void)server_->Serve(std::move(*held));
      done_.Close();
    });
  }
  ~Serving() {
    (void)server_->Close();
    done_.Done().Wait();
  }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;
  const std::string& addr() const { return addr_; }

 private:
  std::unique_ptr<ui_api::http_server::Server> server_;
  std::string addr_;
  core::tasks::State done_;
};

// A request of the console's page from 127.0.0.1:5000 to the console on
// 127.0.0.1:17108 with this run's token; `target` may carry a query.
inline ui_api::http_server::Request ConsoleRequest(const std::string& method,
                                                   const std::string& target,
                                                   const std::string& body) {
  ui_api::http_server::Request req;
  req.method = method;
  req.target = target;
  const std::size_t q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.query = target.substr(q + 1);
  req.headers = {{"Host", "127.0.0.1:17108"},
                 {std::string(debugconsole::kTokenHeader), debugconsole::RunToken()}};
  req.body = body;
  req.remote_addr = "127.0.0.1:5000";
  return req;
}

}  // namespace lumora::console::testing
