// A small HTTP/1.1 server on stream listeners, with a handler callback.
//
// `Serve(listener)` accepts connections until the server is shut down or
// closed. Connections read requests one after another (keep-alive) with
// asynchronous I/O on the process's I/O context (core/asio): waiting for the
// next request and reading its header and body cost no thread. Each request
// read is handed to the server's pool of worker threads, which calls the
// handler and writes the answer; at most `Options::max_workers` run at once
// (threads are started as work comes and end when idle), later requests wait
// for a free one. A worker that has answered on a keep-alive connection
// waits a moment (1 ms, up to a clock tick more) for the next request there,
// in one blocking read, and, when it comes whole,
// answers it itself, so a run of cheap calls costs no hand-off between
// threads; meanwhile the connection is out of the I/O context, whose thread
// its traffic then does not wake. Handlers may block: a request that waits
// for a long job (the orderly stop, say) holds only its own connection and
// one worker. The same server may serve several listeners at once, each from
// its own Serve call.
//
// Limits (see Options): a request must arrive whole (header and body) within
// `read_timeout` of its first byte, and a connection waiting for its next
// request (also its first) is closed after `idle_timeout`; a request that runs
// out of time is dropped unanswered and its connection closed. An answer that
// the client does not take (no progress for `write_timeout`) is given up and
// its connection closed.
//
// Admission (see Options::admit): each accepted connection is the UI's own
// (a Unix-domain peer in this process), an outside peer or refused. The own
// process's connections are never refused for a cap. A refused peer (one that
// may call nothing on this socket) is closed at accept. Outside peers share a
// budget per Serve call, one per peer user on TCP (the owner of the other end,
// platform/sockowner), of `max_connections` open connections: one accepted
// beyond it is closed at once (a WARN is logged when such a run begins),
// while the connections already open, the own process's and the other
// budgets go on being served; and an outside connection must send each
// request's header within `outside_header_timeout` (idle time included), so
// a silent one gives its place back soon.
//
// Each connection has a context made once when it is accepted: the server's
// base context passed through `Options::conn_context`, which by default
// attaches the peer's identity of a Unix-domain connection (ipc::ConnInfo:
// process id, connection id) and leaves a TCP connection's context as it is.
// Handlers read it with ipc::ConnInfoFromContext(request.ctx).
//
// Stopping:
// - `Shutdown(ctx)` closes every listener (Serve then returns
//   ErrServerClosed), closes connections that wait for their next request, and
//   waits until connections busy with a request have answered it and closed;
//   when `ctx` ends first it returns ctx.Err() and leaves those connections to
//   finish on their own.
// - `Close()` closes listeners and every connection at once, busy or not,
//   without waiting.
// After either, Serve returns ErrServerClosed at once. Destroying the server
// closes it; connections and handlers that are still running keep what they
// need alive and end by themselves.
//
// Malformed requests get 400 and the connection is closed; bodies above
// `Options::max_body_bytes` get 413, or, with `Options::answer_oversize_body`,
// reach the handler marked `body_too_large` (see there). A handler that throws
// answers 500.
// Every header of a response is sent, also several under one name.
//
// Host (RFC 9112 3.2): an HTTP/1.1 request without a Host header, and any
// request with more than one, get 400 (an HTTP/1.0 request without one is
// served). On a TCP connection, a Host that does not name this machine
// ("localhost", 127.x or [::1], with or without a port) gets 421 unless
// `Options::any_host` is set: a web page whose own name was made to resolve
// to 127.0.0.1 reaches the port, but its requests still carry its own name.
// Such refusals are judged from the header, before any of the body is read,
// and end the connection.
//
// "Expect: 100-continue" on an HTTP/1.1 request is answered "100 Continue"
// before the body is read; a request that is answered before its body
// (refused, or over the size limit) gets its final answer instead.
//
// An answer sent while the request's body is still unread (a refusal, 413,
// an oversize body answered by the handler) is followed by a lingering
// close: the server's side is shut down for writing, and what the client
// still sends is read and dropped, up to twice `max_body_bytes` and for at
// most `kDrainTime`, until the client closes; only then is the socket closed.
// Closing with unread data would make the system reset the connection, and
// a client still writing its body would see the reset (EPIPE) before it reads
// the answer.
//
// Accepting: an accept that fails for want of descriptors or memory (EMFILE,
// ENFILE, ENOBUFS, ENOMEM) is tried again after a short pause, and one whose
// peer gave up (ECONNABORTED) at once (core/ipc/accept_retry.h); the listener
// stays open and Serve goes on. Other failures end Serve with that error.
//
// Streamed replies. A response whose `stream` is set is sent with chunked
// transfer coding: the status and headers leave at once (its `body` is sent
// as the first chunk when not empty), then `stream` runs on the request's
// worker with a `StreamWriter`; every `Write` is one chunk, sent before it
// returns. When `stream` returns, the last chunk carries the trailers set with
// `SetTrailer` (announce them in a "Trailer" header); after `Abort` the
// connection is closed without the last chunk, so the client sees a broken
// reply. The connection closes after a streamed reply. A write fails once the
// client has gone away; a client that hangs up (end of file or an error on
// its socket, watched on the I/O context) ends the request's context, so a
// stream that waits on it for more ends too.
//
// Everything here is thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/netx/listener.h"

namespace lumora::ui_api::http_server {

// What Serve returns after Shutdown or Close.
inline const Error& ErrServerClosed = errors::Sentinel("http: Server closed");

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Context ctx;         // the connection's context
  std::string method;  // "GET"
  std::string target;  // "/healthz?x=1", as sent
  std::string path;    // "/healthz"
  std::string query;   // "x=1"
  Headers headers;
  std::string body;
  std::string remote_addr;  // socket path or "127.0.0.1:52814"
  std::string local_addr;   // this end of a TCP connection ("127.0.0.1:17107"), else ""
  unsigned version = 11;    // HTTP/1.1: 11, HTTP/1.0: 10
  // The body is longer than `Options::max_body_bytes`: `body` is empty, the
  // rest of the body is left unread and the connection is closed after the
  // answer. Set only with `Options::answer_oversize_body`.
  bool body_too_large = false;

  // The first header of that name (names compared ignoring case), or "".
  std::string Header(std::string_view name) const;
};

// The sink of a streamed reply; used only on the request's worker, inside
// `Response::stream`.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends `data` as one chunk (nothing for empty data).
  virtual Error Write(std::string_view data) = 0;
  // Sets a trailer of the last chunk (replacing one of the same name).
  virtual void SetTrailer(std::string name, std::string value) = 0;
  // Ends the reply without its last chunk.
  virtual void Abort() = 0;
};

struct Response {
  int status = 200;
  Headers headers;  // Content-Length is set by the server
  std::string body;
  // When set, the reply is streamed (see above).
  std::function<void(StreamWriter&)> stream = {};
  // Called on the request's worker with the error when the answer (not a
  // streamed one) could not be written; the connection is then closed.
  std::function<void(const Error&)> on_write_error = {};
};

using Handler = std::function<Response(const Request&)>;

// What the admission made of a connection (see the file comment).
struct Admission {
  enum Kind { kOwn, kOutside, kRefused };
  Kind kind = kOutside;
  // Outside connections of one budget key share one budget.
  std::string budget;
};

// The default admission: a Unix-domain peer of this process is own, another
// Unix-domain peer outside (one budget), a TCP peer outside with the budget of
// the user that owns its end.
Admission DefaultAdmission(const netx::Accepted& conn);

// DefaultAdmission for a listener that hands out a secret, takes a call or
// drives a process: a TCP peer whose socket is not this OS user's (or whose
// owner cannot be found) is refused (platform/sockowner::PeerIsThisUser).
Admission ThisUserOnly(const netx::Accepted& conn);

struct Options {
  // The context of a new connection from the server's base context; runs on
  // the I/O thread before the connection's first request is read, so it must
  // be quick and must not block.
  std::function<Context(const Context& base, const netx::Accepted& conn)> conn_context;
  // The base context of every connection.
  Context base;
  std::size_t max_body_bytes = 16u << 20;
  // When set, a request whose body is longer than `max_body_bytes` goes to the
  // handler with `Request::body_too_large` instead of getting 413. A declared
  // Content-Length above the limit is judged from the header alone; a chunked
  // body is read up to the limit.
  bool answer_oversize_body = false;
  // With `answer_oversize_body`: such a request reaches the handler with the
  // body's first `max_body_bytes` bytes in `body` (and `body_too_large` set)
  // instead of none; the rest is left unread. A chunked body is cut the same
  // way, after decoding.
  bool keep_body_prefix = false;
  std::size_t max_header_bytes = 64u << 10;
  // A request's header and body must have come within this time of its first
  // byte (zero: no limit).
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(30);
  // A connection that waits this long for its next request is closed (zero:
  // no limit).
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(120);
  // An answer (or a piece of a streamed reply) whose writing makes no
  // progress for this long, because the client does not read, fails: the
  // connection is closed and its worker is free again (zero: no limit).
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(30);
  // Who a new connection is; runs on the accepting thread before the
  // connection is counted (null: DefaultAdmission).
  std::function<Admission(const netx::Accepted& conn)> admit;
  // Outside connections open at once per Serve call and budget; more are
  // closed as they come (zero: no cap).
  std::size_t max_connections = 256;
  // The time an outside connection has for each request's header, from the
  // end of its previous answer (or its accept) on; replaces the idle and
  // read limits when shorter (zero: none of its own).
  std::chrono::nanoseconds outside_header_timeout = std::chrono::seconds(5);
  // Handlers running at once (the threads of the server's worker pool).
  std::size_t max_workers = 64;
  // Any Host is served on TCP connections too (a server that judges the Host
  // itself and answers in its own way; see the file comment).
  bool any_host = false;
};

// The longest a lingering close reads what a client still sends.
inline constexpr std::chrono::seconds kDrainTime{5};

class Server {
 public:
  explicit Server(Handler handler, Options options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener until Shutdown or Close (then ErrServerClosed) or
  // until accepting fails (that error; the listener is closed). Takes the
  // listener; after Shutdown or Close it only closes it.
  Error Serve(std::unique_ptr<netx::Listener> listener);
  Error Shutdown(const Context& ctx);
  Error Close();

  // Connections currently open (for tests and diagnostics).
  std::size_t NumConnections() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumora::ui_api::http_server
