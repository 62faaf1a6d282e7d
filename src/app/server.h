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
// server. A loopback TCP connection is served only when its socket belongs to
// this OS user (platform/sockowner, asked on the accepting thread without a
// pass over /proc); another user's is closed before any handler runs, and
// the first refusal of each peer user is logged at WARN ("grpc: refused a tcp
// peer of another user", remote_addr, peer_uid). The process of an admitted
// TCP peer is found off the accept loop, on one shared worker, in one pass
// over /proc for all the connections waiting then (at most 256 wait per
// server; more are closed), and the connection is handed to gRPC after that.
// Records of connections that gRPC has closed are swept every 10 s while any
// is held (core::ipc::SweepPeerFds).
//
// One gRPC server may be paired with several listeners; `Shutdown`
// of any of them closes its own listener and stops the shared server:
// gracefully on a background task, and hard (every call cancelled) when `ctx`
// ends first. It always returns success; a second adapter finds the server
// already stopping and waits for the same stop.
//
// Adapters own their listener and share their server. Thread-safe: Serve and
// Shutdown are called from different threads.
#pragma once

#include <cstdint>
#include <functional>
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

namespace internal {
// Passes over /proc made on accepting threads by the gRPC adapters (0).
std::uint64_t AcceptPathProcScans();
// TCP connections admitted so far and queued for their process.
std::uint64_t QueuedTCPPeers();
// Runs before each batch of waiting TCP peers is resolved (null: none).
void SetPeerResolutionHookForTesting(std::function<void()> hook);
}  // namespace internal

}  // namespace lumora::app
