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
#include "lumsdk/lumsdk_grpc/lumsdk_grpc.h"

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
    accept_ = std::thread([this] {
      for (;;) {
        Result<netx::Accepted> a = listener_->Accept();
        if (!a) return;
        ::fcntl(a->fd, F_SETFL, ::fcntl(a->fd, F_GETFL) | O_NONBLOCK);
        core::ipc::RememberPeerFd(a->fd, a->info.value_or(core::ipc::ConnInfo{}));
        grpc::AddInsecureChannelFromFd(server_.get(), a->fd);
      }
    });
  }
  ~ServedSdk() {
    if (listener_) (void)listener_->Close();
    if (accept_.joinable()) accept_.join();
    if (server_) server_->Shutdown();
  }
  bool ok() const { return server_ != nullptr; }
  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("unix:" + path_, grpc::InsecureChannelCredentials());
  }

 private:
  std::string path_;
  std::unique_ptr<netx::Listener> listener_;
  std::unique_ptr<grpc::Server> server_;
  std::thread accept_;
};

}  // namespace lumora::lumsdk::lumsdk_grpc::testing
