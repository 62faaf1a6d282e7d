/*
 * A small blocking client for HTTP GET and WebSocket text messages on the loopback interface, plus
 * a search for a free TCP port. An operation sets one expiry on its stream, starts its
 * asynchronous steps and runs the I/O loop on the calling thread until they finish; OpError then
 * turns a failure into the context's error, a timeout or the system's text. Get builds its loop
 * and connection for one request, while a dialled WebSocket keeps both for its lifetime. Its calls
 * share that loop, so they must come one at a time.
 */
#include "platform/devtoolsnet/devtoolsnet.h"
#include "core/netx/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace lumora::platform::devtoolsnet {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;

// A context without a deadline leaves the given limit as it is.
Deadline EarlierOf(const Context& ctx, Deadline deadline) {
  if (auto d = ctx.Deadline(); d && *d < deadline) return *d;
  return deadline;
}

// The error of a failed operation: the context's error when it has ended,
// "i/o timeout" for an expired limit, else the system's text.
Error OpError(const Context& ctx, const beast::error_code& ec) {
  // Asked first because ending the context cancels the stream, and that shows up only as an
  // aborted operation, which would otherwise read as a timeout.
  if (ctx.Done()) return ctx.Err();
  if (ec == beast::error::timeout || ec == net::error::operation_aborted) {
    // The limit that expired was the context's own deadline (its timer may
    // not have ended the context yet).
    if (auto d = ctx.Deadline(); d && std::chrono::steady_clock::now() >= *d) {
      return context::ErrDeadlineExceeded;
    }
    return errors::New("i/o timeout");
  }
  return errors::New(ec.message());
}

// Runs the I/O loop until the started operations are done; an ending
// context cancels them.
template <typename Stream>
void RunWithContext(const Context& ctx, net::io_context& ioc, Stream& stream) {
  // The callback only posts, so the cancel itself runs inside ioc.run() and the stream is not
  // touched from the side while handlers are running.
  auto reg = ctx.OnDone(
      [&ioc, &stream] { net::post(ioc, [&stream] { beast::get_lowest_layer(stream).cancel(); }); });
  // A loop that has run out of work counts as stopped, and without this the next run() would
  // return at once.
  ioc.restart();
  ioc.run();
  // The callback holds references to the loop and the stream, so it is unregistered before the
  // caller can let go of them.
  reg.Reset();
}

class WebSocketImpl final : public WebSocket {
 public:
  WebSocketImpl() : ws_(ioc_) {}
  // Gives a connection that is still open up to 200 ms to say goodbye, so destroying the object
  // can block for about that long.
  ~WebSocketImpl() override { (void)Close(std::chrono::milliseconds(200)); }

  Error Connect(const Context& ctx, const tcp::endpoint& ep, const std::string& host_header,
                const std::string& target, Deadline deadline, std::size_t max_message,
                std::size_t write_buffer) {
    auto& lowest = beast::get_lowest_layer(ws_);
    // Set once for both steps: the time spent connecting is taken from the time left for the
    // handshake.
    lowest.expires_at(EarlierOf(ctx, deadline));
    beast::error_code result;
    // The handshake starts inside the connect handler, which keeps the loop supplied with work.
    // Capturing locals by reference works because the loop runs until the handlers are done.
    lowest.async_connect(ep, [&](beast::error_code ec) {
      if (ec) {
        result = ec;
        return;
      }
      ws_.async_handshake(host_header, target, [&](beast::error_code ec2) { result = ec2; });
    });
    RunWithContext(ctx, ioc_, ws_);
    if (result) return OpError(ctx, result);
    ws_.read_message_max(max_message);
    // The frame size of outgoing messages (the stream's minimum is 8 bytes).
    if (write_buffer > 0) ws_.write_buffer_bytes(std::max<std::size_t>(write_buffer, 8));
    ws_.text(true);
    // Set only after a full handshake, so after a failed Connect the reads and writes are refused
    // and Close skips the closing handshake.
    open_ = true;
    return nullptr;
  }

  Error WriteText(const Context& ctx, std::string_view text, Deadline deadline) override {
    if (!open_) return errors::New("websocket write: connection closed");
    if (ctx.Done()) return errors::Wrap(ctx.Err(), "websocket write");
    beast::get_lowest_layer(ws_).expires_at(EarlierOf(ctx, deadline));
    beast::error_code result;
    ws_.async_write(net::buffer(text.data(), text.size()),
                    [&](beast::error_code ec, std::size_t) { result = ec; });
    RunWithContext(ctx, ioc_, ws_);
    if (result) {
      // A message may have gone out in part, so the stream cannot be used again. Later calls fail
      // at once, and Close goes straight to closing the socket.
      open_ = false;
      return errors::Wrap(OpError(ctx, result), "websocket write");
    }
    return nullptr;
  }

  Result<std::string> ReadText(const Context& ctx, Deadline deadline) override {
    if (!open_) return Fail(errors::New("websocket read: connection closed"));
    if (ctx.Done()) return Fail(errors::Wrap(ctx.Err(), "websocket read"));
    beast::get_lowest_layer(ws_).expires_at(EarlierOf(ctx, deadline));
    beast::flat_buffer buffer;
    beast::error_code result;
    // Completes with one whole message, however many frames it came in; pings and pongs are
    // handled along the way.
    ws_.async_read(buffer, [&](beast::error_code ec, std::size_t) { result = ec; });
    RunWithContext(ctx, ioc_, ws_);
    if (result) {
      // A timeout ends the connection too, so a caller cannot use a short deadline to poll for
      // messages.
      open_ = false;
      if (result == websocket::error::message_too_big) {
        return Fail(errors::New("websocket read: message too big"));
      }
      return Fail(errors::Wrap(OpError(ctx, result), "websocket read"));
    }
    return beast::buffers_to_string(buffer.data());
  }

  Error Close(std::chrono::nanoseconds frame_bound) override {
    auto& socket = beast::get_lowest_layer(ws_).socket();
    if (open_) {
      // Cleared before the handshake, so a second Close does not start another one.
      open_ = false;
      // Limits the wait for the peer's own close frame. The outcome is ignored because the socket
      // is closed below in either case.
      beast::get_lowest_layer(ws_).expires_after(frame_bound);
      ws_.async_close(websocket::close_code::normal, [](beast::error_code) {});
      ioc_.restart();
      ioc_.run();
    }
    // Already closed counts as success, which makes repeated calls harmless, including the one
    // from the destructor.
    if (!socket.is_open()) return nullptr;
    beast::error_code ec;
    socket.close(ec);
    if (ec) return errors::Newf("websocket close: {}", ec.message());
    return nullptr;
  }

 private:
  // Declared before ws_, which uses it, so that it is built first and destroyed last.
  net::io_context ioc_;
  websocket::stream<beast::tcp_stream, false> ws_;
  bool open_ = false;
};

}  // namespace

Result<HTTPResponse> Get(const Context& ctx, int port, std::string_view path,
                         std::chrono::nanoseconds timeout, std::size_t max_body) {
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, path);
  auto fail = [&](Error cause) { return Fail(errors::Wrapf(cause, "GET \"{}\"", url)); };
  if (port < 1 || port > 65535) return fail(errors::New("invalid port"));
  if (path.empty() || path.front() != '/') return fail(errors::New("invalid path"));
  if (ctx.Done()) return fail(ctx.Err());

  net::io_context ioc;
  beast::tcp_stream stream(ioc);
  // One limit for connecting, sending and reading together, not for each step.
  stream.expires_at(EarlierOf(ctx, std::chrono::steady_clock::now() + timeout));
  http::request<http::empty_body> req{http::verb::get, std::string(path), 11};
  req.set(http::field::host, fmt::format("127.0.0.1:{}", port));
  req.set(http::field::user_agent, "lumora");
  // Asks the server to close afterwards, as the connection serves a single request.
  req.set(http::field::connection, "close");
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(max_body);
  beast::error_code result;
  const tcp::endpoint ep(net::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  // Each step starts in the handler of the one before. The first error is stored and ends the
  // chain, which leaves the loop without work.
  stream.async_connect(ep, [&](beast::error_code ec) {
    if (ec) {
      result = ec;
      return;
    }
    http::async_write(stream, req, [&](beast::error_code ec2, std::size_t) {
      if (ec2) {
        result = ec2;
        return;
      }
      http::async_read(stream, buffer, parser,
                       [&](beast::error_code ec3, std::size_t) { result = ec3; });
    });
  });
  RunWithContext(ctx, ioc, stream);
  // Errors while closing do not matter: the response is already in the parser, or the failure in
  // result.
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.socket().close(ignored);
  if (result) {
    if (result == http::error::body_limit) return fail(errors::New("body limit exceeded"));
    return fail(OpError(ctx, result));
  }
  HTTPResponse response;
  // The status is passed on as it came; a 404 is a response here, not an error.
  response.status = static_cast<int>(parser.get().result_int());
  response.body = std::move(parser.get().body());
  return response;
}

Result<std::unique_ptr<WebSocket>> Dial(const Context& ctx, std::string_view url,
                                        std::chrono::nanoseconds handshake_timeout,
                                        std::size_t max_message, std::size_t write_buffer) {
  auto fail = [&](Error cause) { return Fail(errors::Wrapf(cause, "websocket dial \"{}\"", url)); };
  constexpr std::string_view kScheme = "ws://";
  if (url.substr(0, kScheme.size()) != kScheme) return fail(errors::New("bad scheme"));
  std::string_view rest = url.substr(kScheme.size());
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string target =
      slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  std::string_view host = authority;
  std::string_view port_text;
  // A colon with a "]" after it belongs to an IPv6 address. "[::1]:9222" is split at its last
  // colon, while "[::1]" stays whole and has no port.
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    port_text = authority.substr(colon + 1);
  }
  // Checked before any socket is opened, so a URL naming another machine is refused without
  // network traffic.
  if (!core::netx::IsLoopbackHost(host)) {
    return fail(errors::Newf("devtools websocket host \"{}\" is not loopback", host));
  }
  int port = 80;
  if (!port_text.empty()) {
    auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    // The whole text must be a number: "92x" stops at the x and is refused, as are 0 and 65536.
    if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port < 1 ||
        port > 65535) {
      return fail(errors::New("invalid port"));
    }
  }
  if (ctx.Done()) return fail(ctx.Err());
  const auto address =
      host == "[::1]" ? net::ip::make_address("::1") : net::ip::make_address("127.0.0.1");
  auto ws = std::make_unique<WebSocketImpl>();
  if (Error err = ws->Connect(
          ctx, tcp::endpoint(address, static_cast<unsigned short>(port)), std::string(authority),
          target, std::chrono::steady_clock::now() + handshake_timeout, max_message, write_buffer);
      err) {
    return fail(errors::Wrap(err, "handshake"));
  }
  return std::unique_ptr<WebSocket>(std::move(ws));
}

Result<int> PickFreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::Wrap(errors::FromErrno(errno), "listen tcp 127.0.0.1:0"));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    const int e = errno;
    ::close(fd);
    return Fail(errors::Wrap(errors::FromErrno(e), "listen tcp 127.0.0.1:0"));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  const bool named = ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len) == 0;
  if (::close(fd) != 0) return Fail(errors::Wrap(errors::FromErrno(errno), "close listener"));
  if (!named || bound.ss_family != AF_INET) return Fail(errors::New("invalid listener address"));
  // The socket is closed by now, so the number is a suggestion and not a reservation: another
  // process may take the port before the caller binds it.
  return static_cast<int>(ntohs(reinterpret_cast<const sockaddr_in*>(&bound)->sin_port));
}

}  // namespace lumora::platform::devtoolsnet
