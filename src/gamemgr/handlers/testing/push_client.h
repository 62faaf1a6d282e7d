// Test-only: a "/ws" client of the push channel served by UISockets
// (routes_fixture.h). It acknowledges every push it reads and hands back the
// status pushes of one game.
#pragma once

#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "apis/lumpc/m/ws/ws.pb.h"
#include "schema/codec.h"

namespace lumora::gamemgr::handlers::testing {

class PushClient {
 public:
  using StatusPush = apis::lumpc::m::ws::Message_Game_Status_Update;

  explicit PushClient(const std::string& path) : ws_(io_) {
    ws_.next_layer().connect(boost::asio::local::stream_protocol::endpoint(path));
    timeval tv{30, 0};
    ::setsockopt(ws_.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ws_.handshake("localhost", "/ws");
  }
  ~PushClient() {
    boost::beast::error_code ec;
    ws_.close(boost::beast::websocket::close_code::normal, ec);
  }
  PushClient(const PushClient&) = delete;
  PushClient& operator=(const PushClient&) = delete;

  // The next status push of `app_id` (with `status` when given; earlier ones
  // are passed over); none when the channel stays silent for 30 s.
  std::optional<StatusPush> Next(std::uint64_t app_id,
                                 std::optional<apis::lumpc::m::Game_Status> status = {}) {
    for (;;) {
      boost::beast::flat_buffer buf;
      boost::beast::error_code ec;
      ws_.read(buf, ec);
      if (ec) return std::nullopt;
      nlohmann::json frame = nlohmann::json::parse(
          boost::beast::buffers_to_string(buf.data()), nullptr, false);
      if (frame.is_discarded()) continue;
      const std::string id = frame.value("message_id", "");
      ws_.text(true);
      ws_.write(boost::asio::buffer(nlohmann::json{{"message_id", id}}.dump()), ec);
      if (!seen_.insert(id).second || frame.value("command", "") != "game_status_update") continue;
      StatusPush p;
      if (schema::DecodeJson(frame.value("data", ""), &p)) continue;
      if (p.app_id() == app_id && (!status || p.status() == *status)) return p;
    }
  }

 private:
  boost::asio::io_context io_;
  boost::beast::websocket::stream<boost::asio::local::stream_protocol::socket> ws_;
  std::set<std::string> seen_;
};

}  // namespace lumora::gamemgr::handlers::testing
