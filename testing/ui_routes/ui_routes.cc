/*
 * Runs the UI's HTTP server and, on request, the push server on sockets inside the test process,
 * and supplies clients for both. UISockets opens the listeners, then gives each server a thread
 * that stays in Serve until Close. CallUI makes one HTTP request through uds_http, while
 * PushClient holds a websocket open and reads it synchronously. Open must succeed before either
 * client has a path to connect to.
 */
#include "testing/ui_routes/ui_routes.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <filesystem>
#include <set>
#include <utility>

#include "core/ipc/ipc.h"
#include "core/ipc/ipc_name.h"
#include "core/netx/listener.h"
#include "testing/uds_http/uds_http.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/lumpc_http/lumpc_http.h"
#include "ui_api/lumpc_ws/lumpc_ws.h"

namespace lumora::ui_routes {

// Defined here because the header only forward-declares Server, and unique_ptr needs the complete
// type to destroy it.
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
    // Both listeners are opened before any thread starts, so an error return leaves no server
    // running.
    if (!*push) return push->error();
  }
  http_path_ = core::ipc::SocketPath(core::ipc::kLumPC_HTTP);
  http_ = ui_api::lumpc_http::New();
  serving_.emplace_back(
      [this, l = netx::FromIPC(std::move(*http))]() mutable { (void)http_->Serve(std::move(l)); });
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
  // Closing comes before joining, since each thread ends only when its Serve returns.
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

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
}  // namespace

struct PushClient::Impl {
  // Declared before ws, which is built on it and must be destroyed first.
  asio::io_context io;
  beast::websocket::stream<asio::local::stream_protocol::socket, false> ws{io};
  std::set<std::string> seen;
};

PushClient::PushClient(const std::string& path, std::chrono::seconds read_limit)
    : impl_(std::make_unique<Impl>()) {
  impl_->ws.next_layer().connect(asio::local::stream_protocol::endpoint(path));
  timeval tv{static_cast<time_t>(read_limit.count()), 0};
  ::setsockopt(impl_->ws.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  impl_->ws.handshake("localhost", "/ws");
}

PushClient::~PushClient() {
  // Passing an error code keeps a failed close from throwing out of the destructor.
  beast::error_code ec;
  impl_->ws.close(beast::websocket::close_code::normal, ec);
}

std::optional<std::string> PushClient::NextData(const std::string& command) {
  for (;;) {
    beast::flat_buffer buf;
    beast::error_code ec;
    impl_->ws.read(buf, ec);
    if (ec) return std::nullopt;
    nlohmann::json frame =
        nlohmann::json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    if (frame.is_discarded()) continue;
    const std::string id = frame.value("message_id", "");
    impl_->ws.text(true);
    impl_->ws.write(asio::buffer(nlohmann::json{{"message_id", id}}.dump()), ec);
    // The id is recorded before the command is compared, and the push is already acknowledged.
    // While waiting for one command, a push of another is therefore used up: a later call asking
    // for that other command will not return it.
    if (!impl_->seen.insert(id).second || frame.value("command", "") != command) continue;
    return frame.value("data", "");
  }
}

}  // namespace lumora::ui_routes
