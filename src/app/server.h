// The uniform interface of the back end's listeners and their servers, and
// the adapters that put an HTTP or a gRPC server behind it.
//
// Start-up serves each `Server` on its own task (`Serve` blocks until the
// server is stopped) and the shutdown waiter calls `Shutdown`:
// - `Serve`: success when serving ended because of a stop, otherwise the
//   error that ended it.
// - `Shutdown(ctx)`: stops accepting and ends the server gracefully, bounded
//   by `ctx`.
//
// HTTP adapter: `Shutdown` is the HTTP server's graceful shutdown (listener
// closed, idle connections closed, wait for busy ones or for `ctx`, whose
// error it then returns).
//
// gRPC adapter: the adapter accepts connections itself, records each
// connection's peer identity under its descriptor (core::ipc::RememberPeerFd; the
// call's peer text then reads "fd:<N>") and hands the descriptor to the gRPC
// server. One gRPC server may be paired with several listeners; `Shutdown`
// of any of them closes its own listener and stops the shared server:
// gracefully on a background task, and hard (every call cancelled) when `ctx`
// ends first. It always returns success; a second adapter finds the server
// already stopping and waits for the same stop.
//
// Adapters own their listener and share their server. Thread-safe: Serve and
// Shutdown are called from different threads.
#pragma once

#include <memory>
#include <string>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "core/netx/listener.h"

namespace grpc {
class Server;
}

namespace lumora::ui_api::http_server {
class Server;
}

namespace lumora::app {

class Server {
 public:
  virtual ~Server() = default;
  virtual Error Serve() = 0;
  virtual Error Shutdown(const Context& ctx) = 0;
  // The listener's address ("unix" path or "127.0.0.1:port"), for logs.
  virtual std::string Addr() const = 0;
};

std::unique_ptr<Server> NewHTTPServer(std::unique_ptr<netx::Listener> listener,
                                      std::shared_ptr<ui_api::http_server::Server> server);

// A gRPC server shared by the adapters of its listeners.
class GRPCServerHandle;
std::shared_ptr<GRPCServerHandle> ShareGRPCServer(std::unique_ptr<grpc::Server> server);

std::unique_ptr<Server> NewGRPCServer(std::unique_ptr<netx::Listener> listener,
                                      std::shared_ptr<GRPCServerHandle> server);

}  // namespace lumora::app
