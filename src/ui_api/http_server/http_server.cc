#include "ui_api/http_server/http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <set>

#include "core/api_errors/recover.h"
#include "core/asio/io.h"
#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "core/tasks/tasks.h"

namespace lumora::ui_api::http_server {

namespace http = boost::beast::http;
using Socket = boost::asio::generic::stream_protocol::socket;

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

namespace {

class ChunkWriter final : public StreamWriter {
 public:
  explicit ChunkWriter(Socket& sock) : sock_(sock) {}

  Error Write(std::string_view data) override {
    if (failed_ || aborted_) return errors::New("http: stream closed");
    if (data.empty()) return nullptr;
    boost::system::error_code ec;
    boost::asio::write(sock_, http::make_chunk(boost::asio::buffer(data.data(), data.size())), ec);
    if (ec) {
      failed_ = true;
      return errors::New("http: stream write: " + ec.message());
    }
    return nullptr;
  }
  void SetTrailer(std::string name, std::string value) override { trailers_.set(name, value); }
  void Abort() override { aborted_ = true; }

  // The last chunk with the trailers; false when the reply is broken.
  bool Finish() {
    if (failed_ || aborted_) return false;
    boost::system::error_code ec;
    boost::asio::write(sock_, http::make_chunk_last(trailers_), ec);
    return !ec;
  }

 private:
  Socket& sock_;
  http::fields trailers_;
  bool failed_ = false;
  bool aborted_ = false;
};

// Sends a streamed reply; the connection is closed after it.
void WriteStreamed(Socket& sock, Response& resp, boost::system::error_code& ec) {
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(resp.status));
  for (auto& [k, v] : resp.headers) {
    if (!boost::beast::iequals(k, "Content-Length") &&
        !boost::beast::iequals(k, "Transfer-Encoding")) {
      head.insert(k, v);
    }
  }
  head.keep_alive(false);
  head.chunked(true);
  http::response_serializer<http::empty_body> sr(head);
  http::write_header(sock, sr, ec);
  if (ec) return;
  ChunkWriter writer(sock);
  if (!resp.body.empty() && writer.Write(resp.body)) return;
  resp.stream(writer);
  writer.Finish();
}

struct ConnState {
  int fd = -1;
  bool idle = true;        // waiting for (the start of) its next request
  bool streaming = false;  // sending a streamed reply, which ends only when cancelled
  context::CancelFunc cancel;  // ends the connection's request context
};

// Until `done`, watches a streaming connection for the client going away
// (end of file or an error on the socket) and then calls `cancel`, so that a
// stream waiting for its next piece ends instead of holding the connection.
// A client that sends more bytes is left alone (nothing is read).
void WatchHangUp(int fd, const std::atomic<bool>& done, const context::CancelFunc& cancel) {
  while (!done.load()) {
    pollfd p{fd, POLLIN, 0};
    const int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    if ((p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
      cancel();
      return;
    }
    if ((p.revents & POLLIN) != 0) {
      char c;
      const ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        cancel();
      }
      return;
    }
  }
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  Options options;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;                              // guarded by mu
  std::set<netx::Listener*> listeners;              // guarded by mu
  std::map<std::uint64_t, ConnState> conns;         // guarded by mu
  std::uint64_t next_conn = 0;                      // guarded by mu

  void CloseListenersLocked() {
    for (netx::Listener* l : listeners) (void)l->Close();
  }

  void RunConn(std::uint64_t id, netx::Accepted accepted);
  bool ReadOne(Socket& sock, boost::beast::flat_buffer& buf, std::uint64_t id, Request& req,
               Response& early, bool& keep_alive);
  Response Handle(const Request& req);
  void SetIdle(std::uint64_t id, bool idle);
  bool Closing() {
    std::lock_guard lock(mu);
    return closed;
  }
};

Server::Server(Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (!impl_->options.conn_context) {
    impl_->options.conn_context = [](const Context& base, const netx::Accepted& conn) {
      return core::ipc::WithConnInfo(base, conn.info);
    };
  }
}

Server::~Server() { (void)Close(); }

std::size_t Server::NumConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

Error Server::Serve(std::unique_ptr<netx::Listener> listener) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) {
      (void)listener->Close();
      return ErrServerClosed;
    }
    s.listeners.insert(listener.get());
  }
  Error result;
  for (;;) {
    Result<netx::Accepted> accepted = listener->Accept();
    std::unique_lock lock(s.mu);
    if (s.closed) {
      if (accepted) ::close(accepted->fd);
      result = ErrServerClosed;
      break;
    }
    if (!accepted) {
      result = accepted.error();
      (void)listener->Close();
      break;
    }
    std::uint64_t id = ++s.next_conn;
    s.conns[id] = ConnState{accepted->fd, true, false, nullptr};
    lock.unlock();
    tasks::Go("http-conn", [self = impl_, id, a = std::move(*accepted)]() mutable {
      self->RunConn(id, std::move(a));
    });
  }
  std::lock_guard lock(s.mu);
  s.listeners.erase(listener.get());
  return result;
}

Error Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.closed = true;
  s.CloseListenersLocked();
  for (auto& [id, c] : s.conns) {
    if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
    if (c.streaming && c.cancel) c.cancel();  // a stream never ends on its own
  }
  std::stop_token st = ctx.StopToken();
  if (!s.cv.wait(lock, st, [&] { return s.conns.empty(); })) return ctx.Err();
  return nullptr;
}

Error Server::Close() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  s.closed = true;
  s.CloseListenersLocked();
  for (auto& [id, c] : s.conns) {
    ::shutdown(c.fd, SHUT_RDWR);
    if (c.cancel) c.cancel();
  }
  return nullptr;
}

void Server::Impl::SetIdle(std::uint64_t id, bool idle) {
  std::lock_guard lock(mu);
  conns[id].idle = idle;
}

Response Server::Impl::Handle(const Request& req) {
  try {
    return handler(req);
  } catch (...) {
    return Response{500, {{"Content-Type", "text/plain; charset=utf-8"}},
                    "Internal Server Error\n"};
  }
}

// Reads one request. False when the connection is to end without an answer;
// true with `early.status` != 0 when it is to be answered with `early` and
// closed.
bool Server::Impl::ReadOne(Socket& sock, boost::beast::flat_buffer& buf, std::uint64_t id,
                           Request& req, Response& early, bool& keep_alive) {
  http::request_parser<http::string_body> parser;
  // With oversize bodies answered by the handler, the header is read without
  // a body limit so that its fields are complete; the declared length is
  // judged before any of the body is read.
  const bool answer_oversize = options.answer_oversize_body;
  parser.body_limit(answer_oversize ? boost::optional<std::uint64_t>()
                                    : boost::optional<std::uint64_t>(options.max_body_bytes));
  parser.header_limit(static_cast<std::uint32_t>(options.max_header_bytes));
  boost::system::error_code ec;
  // The connection is idle until the first bytes of the request have come.
  if (buf.size() == 0) {
    sock.wait(Socket::wait_read, ec);
    if (ec) return false;
  }
  {
    std::lock_guard lock(mu);
    if (closed) return false;
    conns[id].idle = false;
  }
  bool too_large = false;
  if (answer_oversize) {
    http::read_header(sock, buf, parser, ec);
    if (!ec && !parser.is_done()) {
      const boost::optional<std::uint64_t> declared = parser.content_length();
      if (declared && *declared > options.max_body_bytes) {
        too_large = true;
      } else {
        parser.body_limit(options.max_body_bytes);
        http::read(sock, buf, parser, ec);
        if (ec == http::error::body_limit) {
          too_large = true;
          ec = {};
        }
      }
    }
  } else {
    http::read(sock, buf, parser, ec);
  }
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
      ec == boost::asio::error::connection_reset || ec == boost::asio::error::bad_descriptor ||
      ec == boost::asio::error::not_connected || ec == boost::asio::error::operation_aborted) {
    return false;
  }
  if (ec == http::error::body_limit) {
    early = Response{413, {{"Content-Type", "text/plain; charset=utf-8"}},
                     "Request Entity Too Large\n"};
    return true;
  }
  if (ec) {
    if (!parser.got_some()) return false;
    early = Response{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "Bad Request\n"};
    return true;
  }
  auto& msg = parser.get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  req.headers.clear();
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.body_too_large = too_large;
  if (too_large) {
    req.body.clear();
    keep_alive = false;
  } else {
    req.body = std::move(msg.body());
    keep_alive = msg.keep_alive();
  }
  return true;
}

void Server::Impl::RunConn(std::uint64_t id, netx::Accepted accepted) {
  const int fd = accepted.fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  boost::system::error_code ec;
  Socket sock(core::asio::IoContext());
  sock.assign(boost::asio::generic::stream_protocol(ss.ss_family, 0), fd, ec);
  const bool assigned = !ec;

  Request req;
  req.remote_addr = accepted.remote_addr;
  context::CancelFunc cancel = [] {};
  if (!ec) {
    try {
      auto [cctx, c] = context::WithCancel(options.conn_context(options.base, accepted));
      req.ctx = std::move(cctx);
      cancel = std::move(c);
      std::lock_guard lock(mu);
      conns[id].cancel = cancel;
    } catch (...) {
      ec = boost::asio::error::operation_aborted;
    }
  }
  boost::beast::flat_buffer buf;
  while (!ec) {
    Response early{0, {}, {}};
    bool keep_alive = false;
    if (!ReadOne(sock, buf, id, req, early, keep_alive)) break;
    const bool refused = early.status != 0;
    Response resp = refused ? std::move(early) : Handle(req);
    if (refused) keep_alive = false;
    if (Closing()) keep_alive = false;
    if (resp.stream) {
      {
        std::lock_guard lock(mu);
        conns[id].streaming = true;
        if (closed) cancel();
      }
      std::atomic<bool> done{false};
      tasks::GoAndWait(
          {[&] {
             try {
               WriteStreamed(sock, resp, ec);
             } catch (...) {
               logging::Global().WithError(core::api_errors::Recover(std::current_exception()))
                   .Warnw("streamed reply failed", "path", req.path);
             }
             done.store(true);
           },
           [&] { WatchHangUp(fd, done, cancel); }},
          "http-stream");
      break;
    }

    http::response<http::string_body> out;
    out.version(11);
    out.result(static_cast<unsigned>(resp.status));
    for (auto& [k, v] : resp.headers) out.insert(k, v);
    out.body() = std::move(resp.body);
    out.keep_alive(keep_alive);
    out.prepare_payload();
    http::write(sock, out, ec);
    if (ec || !keep_alive) break;
    SetIdle(id, true);
    if (Closing()) break;
  }
  sock.shutdown(Socket::shutdown_send, ec);
  // Closed under the lock: Shutdown and Close shut descriptors of listed
  // connections down, and the number must not be reused before it leaves the
  // list.
  cancel();
  std::lock_guard lock(mu);
  sock.close(ec);
  if (!assigned) ::close(fd);
  conns.erase(id);
  cv.notify_all();
}

}  // namespace lumora::ui_api::http_server
