/*
 * Turns a connected socket and its parsed HTTP request into a WebSocket connection that a hub can
 * write to and read from. Accept wraps the socket in a WsConn, answers the upgrade, starts reading
 * and pinging, hands the connection to the hub and blocks until it is closed. Hub threads meet the
 * connection in two bounded queues and two flags under mu_, while the socket, timer and write
 * buffer are used on the strand once Start has run. Closing sets a flag that wakes the waiter,
 * then posts the socket shutdown.
 */
#include "ui_api/ws/accept.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include "core/asio/io.h"
#include "core/textx/textx.h"

namespace lumora::ui_api::ws {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Socket = asio::generic::stream_protocol::socket;
using Strand = asio::strand<asio::io_context::executor_type>;

constexpr std::size_t kQueue = 16;
constexpr auto kPingPeriod = std::chrono::seconds(1);
constexpr auto kPongTimeout = std::chrono::seconds(5);

std::int64_t AcceptNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Must be owned by a shared_ptr: each pending handler holds one, so the object outlives its last
// asynchronous operation even after the hub and Accept have let go of it.
class WsConn : public Conn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(Strand strand, Socket sock, std::string local, std::string remote)
      : strand_(strand),
        ws_(std::move(sock)),
        timer_(strand),
        local_(std::move(local)),
        remote_(std::move(remote)),
        last_pong_(AcceptNowNs()) {}

  // RFC 6455 4.2.1: an HTTP/1.1 GET whose Sec-WebSocket-Key is 16 bytes in
  // base64; anything else is refused with 400 (a wrong version with 426 and
  // the version this side speaks).
  Error Handshake(const http_server::Request& r) {
    beast::http::request<beast::http::string_body> req;
    req.version(static_cast<int>(r.version));
    req.method_string(r.method);
    req.target(r.target);
    for (const auto& [k, v] : r.headers) req.insert(k, v);
    beast::error_code ec;
    // Version 11 means HTTP/1.1. A request of another version or without a key skips this check
    // and is refused by accept below.
    if (req.version() == 11 && req.count(beast::http::field::sec_websocket_key) != 0) {
      const std::optional<std::string> key =
          core::textx::Base64Decode(req[beast::http::field::sec_websocket_key]);
      // A 24-character key still decodes to 17 bytes when it ends in one padding sign instead of
      // two, so the decoded size is compared.
      if (!key || key->size() != 16) {
        // Refused here: the WebSocket layer checks only the key's length.
        beast::http::response<beast::http::string_body> res(beast::http::status::bad_request,
                                                            req.version());
        res.set(beast::http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "The WebSocket handshake Sec-WebSocket-Key is invalid";
        res.keep_alive(false);
        res.prepare_payload();
        beast::http::write(beast::get_lowest_layer(ws_), res, ec);
        return errors::New("bad Sec-WebSocket-Key");
      }
    }
    ws_.accept(req, ec);
    if (ec) return errors::New(ec.message());
    return nullptr;
  }

  void Start() {
    ws_.binary(true);
    // Control frames are handled only while a read is in progress, so pongs stop counting once
    // reading has ended. The callback holds a plain this because ws_ owns it; a shared_ptr here
    // would keep the connection alive for good.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) last_pong_.store(AcceptNowNs());
    });
    auto self = shared_from_this();
    asio::post(strand_, [self] {
      self->DoRead();
      self->ArmHeartbeat();
    });
  }

  void WaitClosed() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }

  // Only the first caller gets null and posts the shutdown. From then on Write refuses new frames;
  // the aborted read sets read_ended_, which is what releases Recv.
  Error Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrConnAlreadyClosed;
      closed_ = true;
      cv_.notify_all();
    }
    // The socket itself is touched only on the strand.
    asio::post(strand_, [self = shared_from_this()] {
      beast::error_code ec;
      self->timer_.cancel();
      auto& sock = beast::get_lowest_layer(self->ws_);
      sock.shutdown(Socket::shutdown_both, ec);
      sock.close(ec);
    });
    return nullptr;
  }

  std::string LocalAddr() const override { return local_; }
  std::string RemoteAddr() const override { return remote_; }

  std::optional<std::string> Recv() override {
    std::unique_lock lock(mu_);
    // Waits for read_ended_ rather than closed_, and the queue is tested first, so frames received
    // before the end are still delivered.
    cv_.wait(lock, [&] { return !recv_.empty() || read_ended_; });
    if (recv_.empty()) return std::nullopt;
    std::string f = std::move(recv_.front());
    recv_.pop_front();
    return f;
  }

  Error Write(std::string bytes) override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return ErrConnClosed;
      // Counts waiting frames only; the one being sent has moved to out_, so up to 17 can be held
      // at once. Null means queued, not sent.
      if (send_.size() >= kQueue) return ErrWriteBufferFull;
      send_.push_back(std::move(bytes));
    }
    asio::post(strand_, [self = shared_from_this()] { self->DoWrite(); });
    return nullptr;
  }

 private:
  bool Closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  void DoRead() {
    ws_.async_read(rbuf_, asio::bind_executor(strand_, [self = shared_from_this()](
                                                           beast::error_code ec, std::size_t) {
                     // The end of reading does not close the connection: WaitClosed stays blocked
                     // until a write fails or the heartbeat misses its pongs and calls Close.
                     if (ec) {
                       std::lock_guard lock(self->mu_);
                       self->read_ended_ = true;
                       self->cv_.notify_all();
                       return;
                     }
                     std::string frame = beast::buffers_to_string(self->rbuf_.data());
                     // async_read appends to the buffer, so an unconsumed frame would be repeated
                     // in front of the next.
                     self->rbuf_.consume(self->rbuf_.size());
                     {
                       std::lock_guard lock(self->mu_);
                       if (self->recv_.size() < kQueue) self->recv_.push_back(std::move(frame));
                       // Recv and WaitClosed share cv_, so notify_one could wake the wrong one.
                       self->cv_.notify_all();
                     }
                     self->DoRead();
                   }));
  }

  void DoWrite() {
    // The stream allows one async_write at a time. A call made meanwhile returns, and the
    // completion handler picks up whatever was queued.
    if (writing_) return;
    {
      std::lock_guard lock(mu_);
      if (closed_ || send_.empty()) return;
      // asio::buffer does not copy, so the bytes must stay in a member until the write completes.
      out_ = std::move(send_.front());
      send_.pop_front();
    }
    writing_ = true;
    ws_.async_write(asio::buffer(out_),
                    asio::bind_executor(
                        strand_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                          self->writing_ = false;
                          if (ec) {
                            (void)self->Close();
                            return;
                          }
                          self->DoWrite();
                        }));
  }

  void ArmHeartbeat() {
    timer_.expires_after(kPingPeriod);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec || self->Closed()) return;
      if (!self->pinging_) {
        self->pinging_ = true;
        self->ws_.async_ping({}, asio::bind_executor(self->strand_, [self](beast::error_code) {
                               self->pinging_ = false;
                             }));
      }
      // The age counts from construction at first. With no pong at all, ticks at about 1, 2, 3 and
      // 4 s ping and rearm, and the first tick past 5 s closes.
      if (AcceptNowNs() - self->last_pong_.load() >
          std::chrono::duration_cast<std::chrono::nanoseconds>(kPongTimeout).count()) {
        (void)self->Close();
        return;
      }
      self->ArmHeartbeat();
    });
  }

  Strand strand_;
  websocket::stream<Socket, false> ws_;  // strand only
  asio::steady_timer timer_;             // strand only
  beast::flat_buffer rbuf_;              // strand only
  std::string out_;                      // strand only
  bool writing_ = false;                 // strand only
  bool pinging_ = false;                 // strand only
  const std::string local_;
  const std::string remote_;
  std::atomic<std::int64_t> last_pong_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;           // guarded by mu_
  bool read_ended_ = false;       // guarded by mu_
  std::deque<std::string> recv_;  // guarded by mu_
  std::deque<std::string> send_;  // guarded by mu_
};

}  // namespace

Error Accept(int fd, const http_server::Request& request, Hub& hub) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  Strand strand = asio::make_strand(core::asio::IoContext());
  Socket sock(core::asio::IoContext());
  beast::error_code ec;
  // On success sock owns fd and closes it when destroyed, which also covers a failed handshake; on
  // failure fd must be closed by hand.
  sock.assign(asio::generic::stream_protocol(ss.ss_family, 0), fd, ec);
  if (ec) {
    ::close(fd);
    return errors::New(ec.message());
  }
  auto conn = std::make_shared<WsConn>(strand, std::move(sock), "", request.remote_addr);
  if (Error e = conn->Handshake(request)) return e;
  conn->Start();
  hub.AddConn(conn);
  conn->WaitClosed();
  return nullptr;
}

}  // namespace lumora::ui_api::ws
