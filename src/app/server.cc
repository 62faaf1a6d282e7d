#include "app/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "platform/sockowner/sockowner.h"
#include "core/tasks/tasks.h"
#include "ui_api/http_server/http_server.h"

namespace lumora::app {
namespace {

class HTTPServer final : public Server {
 public:
  HTTPServer(std::unique_ptr<netx::Listener> l, std::shared_ptr<ui_api::http_server::Server> s)
      : addr_(l->Addr()), listener_(std::move(l)), server_(std::move(s)) {}

  Error Serve() override {
    std::unique_ptr<netx::Listener> l;
    {
      std::lock_guard lock(mu_);
      l = std::move(listener_);
    }
    if (!l) return nullptr;
    Error err = server_->Serve(std::move(l));
    if (err == ui_api::http_server::ErrServerClosed) return nullptr;
    return err;
  }

  Error Shutdown(const Context& ctx) override {
    {
      // A server that never began serving still owns its listener here.
      std::lock_guard lock(mu_);
      if (listener_) (void)listener_->Close();
      listener_.reset();
    }
    return server_->Shutdown(ctx);
  }

  std::string Addr() const override { return addr_; }

 private:
  std::string addr_;
  std::mutex mu_;
  std::unique_ptr<netx::Listener> listener_;  // guarded by mu_; moved out by Serve
  std::shared_ptr<ui_api::http_server::Server> server_;
};

}  // namespace

class GRPCServerHandle {
 public:
  explicit GRPCServerHandle(std::unique_ptr<grpc::Server> s) : server_(std::move(s)) {}

  // Hands an accepted connection to the server; closes it when the server is
  // stopping.
  void Add(netx::Accepted a) {
    core::ipc::ConnInfo info;
    if (a.info) {
      info = *a.info;
    } else if (auto colon = a.remote_addr.rfind(':'); colon != std::string::npos) {
      info.connection_id = a.remote_addr.substr(colon + 1);
      // A loopback TCP caller is named by its process too, so that a session
      // opened by one game is not usable by another that learns its id.
      Result<pid_t> pid = platform::sockowner::LoopbackPeerPID(a.remote_addr, a.local_addr);
      if (pid) {
        info.process_id = static_cast<std::uint32_t>(*pid);
      } else {
        logging::WithError(pid.error())
            .Warnw("cannot resolve the process of a tcp peer", "remote_addr", a.remote_addr);
      }
    }
    std::lock_guard lock(mu_);
    if (stopping_ || !server_) {
      ::close(a.fd);
      return;
    }
    // gRPC's fd channels need a non-blocking descriptor.
    int flags = ::fcntl(a.fd, F_GETFL);
    ::fcntl(a.fd, F_SETFL, flags | O_NONBLOCK);
    // The newest connection of a descriptor number wins; a closed
    // connection's entry is replaced when its number is reused.
    core::ipc::RememberPeerFd(a.fd, std::move(info));
    grpc::AddInsecureChannelFromFd(server_.get(), a.fd);
  }

  static void Stop(const std::shared_ptr<GRPCServerHandle>& self, const Context& ctx) {
    {
      std::lock_guard lock(self->mu_);
      if (!self->stopping_) {
        self->stopping_ = true;
        if (self->server_) {
          tasks::Go("grpc-graceful-stop", [self] {
            self->server_->Shutdown();
            std::lock_guard l(self->mu_);
            self->stopped_ = true;
            self->cv_.notify_all();
          });
        } else {
          self->stopped_ = true;
        }
      }
    }
    std::unique_lock lock(self->mu_);
    if (self->cv_.wait(lock, ctx.StopToken(), [&] { return self->stopped_; })) return;
    // The context ended first: cancel every running call; the graceful stop
    // in progress then completes on its own.
    grpc_server_cancel_all_calls(self->server_->c_server());
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopping_ = false;  // guarded by mu_
  bool stopped_ = false;   // guarded by mu_
  std::unique_ptr<grpc::Server> server_;
};

std::shared_ptr<GRPCServerHandle> ShareGRPCServer(std::unique_ptr<grpc::Server> server) {
  return std::make_shared<GRPCServerHandle>(std::move(server));
}

namespace {

class GRPCServer final : public Server {
 public:
  GRPCServer(std::unique_ptr<netx::Listener> l, std::shared_ptr<GRPCServerHandle> s)
      : addr_(l->Addr()), listener_(std::move(l)), server_(std::move(s)) {}

  Error Serve() override {
    for (;;) {
      Result<netx::Accepted> a = listener_->Accept();
      if (!a) return closed_by_shutdown_.load() ? nullptr : a.error();
      server_->Add(std::move(*a));
    }
  }

  Error Shutdown(const Context& ctx) override {
    closed_by_shutdown_.store(true);
    (void)listener_->Close();
    GRPCServerHandle::Stop(server_, ctx);
    return nullptr;
  }

  std::string Addr() const override { return addr_; }

 private:
  std::string addr_;
  std::unique_ptr<netx::Listener> listener_;
  std::shared_ptr<GRPCServerHandle> server_;
  std::atomic<bool> closed_by_shutdown_{false};
};

}  // namespace

std::unique_ptr<Server> NewHTTPServer(std::unique_ptr<netx::Listener> listener,
                                      std::shared_ptr<ui_api::http_server::Server> server) {
  return std::make_unique<HTTPServer>(std::move(listener), std::move(server));
}

std::unique_ptr<Server> NewGRPCServer(std::unique_ptr<netx::Listener> listener,
                                      std::shared_ptr<GRPCServerHandle> server) {
  return std::make_unique<GRPCServer>(std::move(listener), std::move(server));
}

}  // namespace lumora::app
