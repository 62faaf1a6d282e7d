/*
 * Feeds a gRPC server with connections accepted on a named local socket. Start listens and
 * launches a thread that accepts each connection, records its peer information and hands its
 * descriptor to gRPC. Stop closes the listener and joins that thread; the destructor calls it too.
 */
#include "testing/minigame_runtime_stand_in/serve.h"

#include <fcntl.h>

#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include <thread>

#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"

namespace lumora::minigame_serve {

struct SocketServer::Impl {
  // Not owned; must outlive the accept loop, which uses it for each connection.
  grpc::Server* server = nullptr;
  core::ipc::Listener listener;
  std::string path;
  std::thread loop;
};

Result<std::unique_ptr<SocketServer>> SocketServer::Start(grpc::Server* server,
                                                          std::string_view name) {
  auto impl = std::make_unique<Impl>();
  impl->server = server;
  ASSIGN_OR_RETURN(impl->listener, core::ipc::Listen(name));
  impl->path = impl->listener.path();
  // The heap address stays valid when the unique_ptr moves into the SocketServer below.
  Impl* i = impl.get();
  impl->loop = std::thread([i] {
    for (;;) {
      Result<core::ipc::Conn> c = i->listener.Accept();
      // Any accept error ends the loop for good, not just a closed listener.
      if (!c) return;
      const core::ipc::ConnInfo info = c->Info();
      const int fd = c->Release();
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      // Recorded before gRPC gets the descriptor, so a call can't run ahead of its peer
      // information.
      core::ipc::RememberPeerFd(fd, info);
      grpc::AddInsecureChannelFromFd(i->server, fd);
    }
  });
  return std::unique_ptr<SocketServer>(new SocketServer(std::move(impl)));
}

SocketServer::SocketServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SocketServer::~SocketServer() { Stop(); }

const std::string& SocketServer::path() const { return impl_->path; }

void SocketServer::Stop() {
  (void)impl_->listener.Close();
  // False on a repeated Stop, where a second join would throw.
  if (impl_->loop.joinable()) impl_->loop.join();
}

}  // namespace lumora::minigame_serve
