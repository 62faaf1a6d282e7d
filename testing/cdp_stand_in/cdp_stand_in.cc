/*
 * Answers DevTools HTTP and WebSocket requests from one background thread, using canned data kept
 * in the object. The constructor binds the socket and starts the thread; Serve accepts a
 * connection and HandleConnection runs it to its end before the next accept. A plain request gets
 * one JSON reply, while an upgraded connection loops: read a message, record it, run the script,
 * send the replies. Settings and records are shared with the test's threads under mu_, so a new
 * setting applies from the next request or message, even on an open connection.
 */
#include "testing/cdp_stand_in/cdp_stand_in.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

namespace lumora::testing {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

}  // namespace

CDPStandIn::CDPStandIn(int port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    ::close(listen_fd_);
    // With -1 here and no thread started, the destructor has nothing to shut down, join or close,
    // and port() stays 0.
    listen_fd_ = -1;
    return;
  }
  // With port 0 the system picks the number at bind time, so the real one has to be read back from
  // the socket.
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because Serve uses listen_fd_ and the replies use port_, both without a lock.
  thread_ = std::thread([this] { Serve(); });
}

CDPStandIn::~CDPStandIn() {
  // The order matters: the flag is set first so that Serve, woken from accept by the shutdown,
  // sees it and returns. The descriptor is closed only after the join, so the thread can never
  // accept on a number that has been reused.
  stopping_ = true;
  if (listen_fd_ >= 0) ::shutdown(listen_fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string CDPStandIn::PageURL(const std::string& id) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/page/" + id;
}

void CDPStandIn::SetUserAgent(std::string user_agent) {
  std::lock_guard lock(mu_);
  user_agent_ = std::move(user_agent);
}
void CDPStandIn::SetVersionStatus(int status) {
  std::lock_guard lock(mu_);
  version_status_ = status;
}
// A body set here is sent unchanged in place of the generated document; nullopt brings the
// generated one back. The status from SetVersionStatus applies either way.
void CDPStandIn::SetVersionBody(std::optional<std::string> body) {
  std::lock_guard lock(mu_);
  version_body_ = std::move(body);
}
void CDPStandIn::SetTargetsJSON(std::string json) {
  std::lock_guard lock(mu_);
  targets_ = std::move(json);
}
void CDPStandIn::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}
void CDPStandIn::SetCloseAfterReplies(bool on) {
  std::lock_guard lock(mu_);
  close_after_replies_ = on;
}
std::vector<std::string> CDPStandIn::WebSocketRequests() const {
  std::lock_guard lock(mu_);
  return ws_requests_;
}
int CDPStandIn::VersionRequests() const {
  std::lock_guard lock(mu_);
  return version_requests_;
}
// Entry i belongs to entry i of WebSocketRequests, since both are appended under one lock.
std::vector<int> CDPStandIn::WebSocketRequestFrames() const {
  std::lock_guard lock(mu_);
  return ws_request_frames_;
}

int CDPStandIn::ListRequests() const {
  std::lock_guard lock(mu_);
  return list_requests_;
}

void CDPStandIn::Serve() {
  while (!stopping_) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      // A signal or a client that gave up before being accepted doesn't end the server; other
      // accept errors do.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    HandleConnection(fd);
  }
}

namespace {

bool ReadExactly(tcp::socket& socket, void* out, std::size_t n) {
  beast::error_code ec;
  net::read(socket, net::buffer(out, n), ec);
  return !ec;
}

// The next data message from the client as it came on the wire: its text and
// how many frames carried it (control frames between them skipped). Nothing
// for a close frame or a broken connection.
std::optional<std::pair<std::string, int>> ReadMessageFrames(tcp::socket& socket) {
  std::string message;
  int frames = 0;
  for (;;) {
    unsigned char head[2];
    if (!ReadExactly(socket, head, 2)) return std::nullopt;
    const bool fin = (head[0] & 0x80) != 0;
    const int opcode = head[0] & 0x0F;
    const bool masked = (head[1] & 0x80) != 0;
    std::uint64_t len = head[1] & 0x7F;
    // Lengths up to 125 sit in the header itself; 126 announces a 2-byte and 127 an 8-byte length,
    // high byte first. For example, 126 followed by the bytes 1 and 44 gives 256 + 44 = 300.
    if (len == 126) {
      unsigned char b[2];
      if (!ReadExactly(socket, b, 2)) return std::nullopt;
      len = (std::uint64_t{b[0]} << 8) | b[1];
    } else if (len == 127) {
      unsigned char b[8];
      if (!ReadExactly(socket, b, 8)) return std::nullopt;
      len = 0;
      for (unsigned char c : b) len = (len << 8) | c;
    }
    // Checked before the payload is allocated, so a frame announcing more than 64 MiB ends the
    // connection instead of claiming the memory.
    if (len > (64u << 20)) return std::nullopt;
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked && !ReadExactly(socket, mask, 4)) return std::nullopt;
    std::string payload(static_cast<std::size_t>(len), '\0');
    if (len > 0 && !ReadExactly(socket, payload.data(), payload.size())) return std::nullopt;
    // The 4-byte mask repeats over the payload. For an unmasked frame it is all zero and the XOR
    // changes nothing.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= static_cast<char>(mask[i % 4]);
    if (opcode == 0x8) return std::nullopt;  // close
    // Control frames may arrive between the fragments of a message, so the text and count gathered
    // so far are kept.
    if (opcode >= 0x8) continue;             // ping, pong
    message += payload;
    ++frames;
    // "he" without the final bit and then "llo" with it return "hello" and 2.
    if (fin) return std::make_pair(std::move(message), frames);
  }
}

}  // namespace

void CDPStandIn::HandleConnection(int fd) {
  net::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.assign(tcp::v4(), fd, ec);
  // The socket owns fd only once assign succeeds, so it is closed by hand here; on later returns
  // the socket's destructor does it.
  if (ec) {
    ::close(fd);
    return;
  }
  beast::flat_buffer buffer;
  http::request<http::string_body> req;
  http::read(socket, buffer, req, ec);
  if (ec) return;
  if (websocket::is_upgrade(req)) {
    websocket::stream<tcp::socket, false> ws(std::move(socket));
    ws.accept(req, ec);
    if (ec) return;
    ws.text(true);
    // The flag is looked at only between messages; a read already waiting ends through the client
    // or the connection.
    while (!stopping_) {
      // Read frame by frame, so that the test sees how the client framed it.
      std::optional<std::pair<std::string, int>> read = ReadMessageFrames(ws.next_layer());
      if (!read) return;
      const std::string message = std::move(read->first);
      Script script;
      bool close_after = false;
      {
        std::lock_guard lock(mu_);
        // Recorded before any reply goes out, so a client that has its reply can already find the
        // request in WebSocketRequests.
        ws_requests_.push_back(message);
        ws_request_frames_.push_back(read->second);
        script = script_;
        close_after = close_after_replies_;
      }
      // Runs on a copy with mu_ released, so a script may itself call the setters and getters,
      // which take that same non-recursive mutex.
      if (script) {
        for (const std::string& reply : script(message)) {
          ws.write(net::buffer(reply), ec);
          if (ec) return;
        }
      }
      if (close_after) {
        ws.close(websocket::close_code::normal, ec);
        return;
      }
    }
    return;
  }
  http::response<http::string_body> res;
  res.version(11);
  res.set(http::field::content_type, "application/json; charset=UTF-8");
  // One request per connection: a client keeping its connection open would hold up the others on
  // this single thread.
  res.keep_alive(false);
  const std::string target(req.target());
  {
    std::lock_guard lock(mu_);
    if (target == "/json/version") {
      ++version_requests_;
      res.result(version_status_);
      if (version_body_) {
        res.body() = *version_body_;
      } else {
        nlohmann::json doc = {{"Browser", "Chrome/126.0.0.0"},
                              {"Protocol-Version", "1.3"},
                              {"User-Agent", user_agent_},
                              {"webSocketDebuggerUrl", "ws://127.0.0.1:" + std::to_string(port_) +
                                                           "/devtools/browser/standin"}};
        res.body() = doc.dump();
      }
    } else if (target == "/json/list" || target == "/json") {
      ++list_requests_;
      res.result(http::status::ok);
      res.body() = targets_;
    } else {
      res.result(http::status::not_found);
      res.body() = "{}";
    }
  }
  // Sets Content-Length from the finished body, so it has to follow the branches above. The write
  // happens after mu_ is released, and a slow client doesn't block the setters.
  res.prepare_payload();
  http::write(socket, res, ec);
  socket.shutdown(tcp::socket::shutdown_both, ec);
}

}  // namespace lumora::testing
