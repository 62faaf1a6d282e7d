// Test-only: the SDK server of `lumsdk_grpc::New` served on a Unix socket of
// the test process the way the application serves it (accept, remember the
// peer under its descriptor, hand the descriptor to gRPC), and channels to it.
// Include only from tests and benchmarks.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include <memory>
#include <string>
#include <thread>

#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/netx/listener.h"
#include "core/tasks/handover.h"
#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "platform/sockowner/sockowner.h"

namespace lumora::lumsdk::lumsdk_grpc::testing {

class ServedSdk {
 public:
  // `dir` holds the socket; `name` is its ipc name. Serves `server` (built
  // and started without ports) in place of New()'s when given.
  ServedSdk(const std::string& dir, const std::string& name,
            std::unique_ptr<grpc::Server> server = nullptr) {
    core::ipc::SetSocketDir(dir);
    auto l = core::ipc::Listen(name);
    if (!l) return;
    path_ = core::ipc::SocketPath(name);
    listener_ = netx::FromIPC(std::move(*l));
    server_ = server ? std::move(server) : New();
    accept_ = std::thread([this] { AcceptAll(*listener_); });
    if (auto tcp = netx::ListenTCP("127.0.0.1:0")) {
      tcp_ = std::move(*tcp);
      tcp_addr_ = tcp_->Addr();
      accept_tcp_ = std::thread([this] { AcceptAll(*tcp_); });
    }
  }
  ~ServedSdk() {
    if (listener_) (void)listener_->Close();
    if (tcp_) (void)tcp_->Close();
    if (accept_.joinable()) accept_.join();
    if (accept_tcp_.joinable()) accept_tcp_.join();
    // The calls' ends come before the server's (reactors.h).
    if (server_) server_->Shutdown();
    core::tasks::TakeOver(CallsEnded());
  }
  // The loopback TCP listener's "127.0.0.1:<port>".
  const std::string& TcpAddr() const { return tcp_addr_; }
  std::shared_ptr<grpc::Channel> TcpChannel() const {
    return grpc::CreateChannel(tcp_addr_, grpc::InsecureChannelCredentials());
  }
  bool ok() const { return server_ != nullptr; }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("unix:" + path_, grpc::InsecureChannelCredentials());
  }

 private:
  // As the application's servers do: a Unix peer's record from accept; a TCP
  // peer's port as connection id and its process from the socket tables.
  void AcceptAll(netx::Listener& l) {
    for (;;) {
      Result<netx::Accepted> a = l.Accept();
      if (!a) return;
      core::ipc::ConnInfo info = a->info.value_or(core::ipc::ConnInfo{});
      if (!a->info) {
        if (auto colon = a->remote_addr.rfind(':'); colon != std::string::npos) {
          info.connection_id = a->remote_addr.substr(colon + 1);
        }
        if (Result<pid_t> pid =
                platform::sockowner::LoopbackPeerPID(a->remote_addr, a->local_addr)) {
          info.process_id = static_cast<std::uint32_t>(*pid);
        }
      }
      ::fcntl(a->fd, F_SETFL, ::fcntl(a->fd, F_GETFL) | O_NONBLOCK);
      core::ipc::RememberPeerFd(a->fd, info);
      grpc::AddInsecureChannelFromFd(server_.get(), a->fd);
    }
  }

  std::string path_;
  std::unique_ptr<netx::Listener> tcp_;
  std::string tcp_addr_;
  std::thread accept_tcp_;
  std::unique_ptr<netx::Listener> listener_;
  std::unique_ptr<grpc::Server> server_;
  std::thread accept_;
};

}  // namespace lumora::lumsdk::lumsdk_grpc::testing
