// Test-only: serves a gRPC server on "<ipc::SocketDir()>/<name>.sock" the way
// the application does: it accepts each connection itself, remembers its
// peer (ipc::RememberPeerFd, so calls read "fd:<N>") and hands the descriptor
// to the server. The accept loop runs on a thread of its own until Stop (or
// the destructor), which closes the listener and joins it; the server itself
// is the caller's to shut down.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace grpc {
class Server;
}

namespace lumora::minigame_serve {

class SocketServer {
 public:
  static Result<std::unique_ptr<SocketServer>> Start(grpc::Server* server, std::string_view name);
  ~SocketServer();
  SocketServer(const SocketServer&) = delete;
  SocketServer& operator=(const SocketServer&) = delete;

  const std::string& path() const;
  void Stop();

  struct Impl;

 private:
  explicit SocketServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace lumora::minigame_serve
