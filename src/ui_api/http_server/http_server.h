// A small HTTP/1.1 server on stream listeners, with a handler callback.
//
// `Serve(listener)` accepts connections until the server is shut down or
// closed; each connection runs on a background task of its own (tasks::Go)
// and reads requests one after another (keep-alive), calling the handler for
// each on that task. Handlers may block: a request that waits for a long job
// (the orderly stop, say) holds only its own connection. The same server may
// serve several listeners at once, each from its own Serve call.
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
// closes it; connection tasks that are still running keep what they need
// alive and end by themselves.
//
// Malformed requests get 400 and the connection is closed; bodies above
// `Options::max_body_bytes` get 413, or, with `Options::answer_oversize_body`,
// reach the handler marked `body_too_large` (see there). A handler that throws
// answers 500.
// Every header of a response is sent, also several under one name.
//
// Streamed replies. A response whose `stream` is set is sent with chunked
// transfer coding: the status and headers leave at once (its `body` is sent
// as the first chunk when not empty), then `stream` runs on the connection's
// task with a `StreamWriter`; every `Write` is one chunk, sent before it
// returns. When `stream` returns, the last chunk carries the trailers set with
// `SetTrailer` (announce them in a "Trailer" header); after `Abort` the
// connection is closed without the last chunk, so the client sees a broken
// reply. The connection closes after a streamed reply. A write fails once the
// client has gone away.
//
// Everything here is thread-safe.
#pragma once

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
  Context ctx;              // the connection's context
  std::string method;       // "GET"
  std::string target;       // "/healthz?x=1", as sent
  std::string path;         // "/healthz"
  std::string query;        // "x=1"
  Headers headers;
  std::string body;
  std::string remote_addr;  // socket path or "127.0.0.1:52814"
  // The body is longer than `Options::max_body_bytes`: `body` is empty, the
  // rest of the body is left unread and the connection is closed after the
  // answer. Set only with `Options::answer_oversize_body`.
  bool body_too_large = false;

  // The first header of that name (names compared ignoring case), or "".
  std::string Header(std::string_view name) const;
};

// The sink of a streamed reply; used only on the connection's task, inside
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
};

using Handler = std::function<Response(const Request&)>;

struct Options {
  // The context of a new connection from the server's base context; runs on
  // the connection's task before its first request.
  std::function<Context(const Context& base, const netx::Accepted& conn)> conn_context;
  // The base context of every connection.
  Context base;
  std::size_t max_body_bytes = 16u << 20;
  // When set, a request whose body is longer than `max_body_bytes` goes to the
  // handler with `Request::body_too_large` instead of getting 413. A declared
  // Content-Length above the limit is judged from the header alone; a chunked
  // body is read up to the limit.
  bool answer_oversize_body = false;
  std::size_t max_header_bytes = 64u << 10;
};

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
