// The user-interface server of this process for the Steam and Epic route
// tests: `Start` listens on the server's socket under a test's folder and
// serves; `Stop` closes it and unmounts the service under test. `Call` sends
// one request and expects status 200 with a JSON object; `Observer` records
// each client-status text a service reports, `Observed` answers them in
// order. Any thread (the records lock on their own).
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/lumpc_http/lumpc_http.h"

namespace lumora::stores::mapping_refresh::testing {

class RouteServer {
 public:
  // A fatal failure when it cannot listen.
  void Start(const std::string& dir) {
    core::ipc::SetSocketDir(dir + "/ipc");
    auto listener = core::ipc::Listen(core::ipc::kLumPC_HTTP);
    ASSERT_TRUE(listener.has_value());
    sock_ = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
    server_ = ui_api::lumpc_http::New();
    serving_ = std::thread([this, l = netx::FromIPC(std::move(*listener))]() mutable {
      (void)server_->Serve(std::move(l));
    });
  }

  void Stop(std::string_view service) {
    if (server_) (void)server_->Close();
    if (serving_.joinable()) serving_.join();
    (void)ui_api::lumpc_http::SetServiceImpl(service, nullptr);
  }

  nlohmann::json Call(const std::string& method, const std::string& target,
                      const std::string& body = "") {
    uds_http::Reply r = uds_http::Call(sock_, method, target, body);
    EXPECT_EQ(r.status, 200) << target;
    nlohmann::json j = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.body;
    return j;
  }

  std::function<void(std::string_view)> Observer() {
    return [this](std::string_view s) {
      std::lock_guard l(mu_);
      observed_.emplace_back(s);
    };
  }

  std::vector<std::string> Observed() {
    std::lock_guard l(mu_);
    return observed_;
  }

 private:
  std::string sock_;
  std::unique_ptr<ui_api::http_server::Server> server_;
  std::thread serving_;
  std::mutex mu_;
  std::vector<std::string> observed_;
};

}  // namespace lumora::stores::mapping_refresh::testing
