#include "app/server.h"

#include <fcntl.h>
#include <unistd.h>

#include <grpc/grpc.h>
#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "core/ipc/accept_retry.h"
#include "core/ipc/conn_info.h"
#include "core/logging/logging.h"
#include "core/tasks/executor.h"
#include "core/tasks/handover.h"
#include "core/tasks/tasks.h"
#include "core/timers/timers.h"
#include "lumsdk/lumsdk_grpc/reactors.h"
#include "platform/sockowner/sockowner.h"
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

namespace {

// Connections whose process is still being found, per gRPC server; a TCP
// connection beyond them is closed at once.
constexpr std::size_t kMaxWaitingPeers = 256;
// How often the records of handed connections are checked for closed ones
// while any is held; longer than the worker's linger, so that no thread stays
// for the sweeps alone.
constexpr auto kPeerSweepEvery = std::chrono::seconds(10);

// The work of finding TCP peers' processes and sweeping closed connections'
// records: off every accept loop, one job at a time.
core::tasks::Executor& PeerWork() {
  static auto* e = new core::tasks::Executor(
      "grpc-tcp-peers",
      {.max_workers = 1, .max_queued = 64, .idle_linger = std::chrono::seconds(3)});
  return *e;
}

std::atomic<std::uint64_t> g_accept_path_scans{0};
std::atomic<std::uint64_t> g_queued_tcp_peers{0};

std::mutex g_hook_mu;
std::function<void()> g_resolution_hook;  // guarded by g_hook_mu

std::function<void()> ResolutionHook() {
  std::lock_guard lock(g_hook_mu);
  return g_resolution_hook;
}

// gRPC closes the descriptors it was handed without telling; their records
// are swept while any is held.
std::atomic<bool> g_sweep_armed{false};

void ArmPeerSweep() {
  if (g_sweep_armed.exchange(true)) return;
  core::timers::After(kPeerSweepEvery, [] {
    const bool posted = PeerWork().Post([] {
      (void)core::ipc::SweepPeerFds();
      g_sweep_armed.store(false);
      if (core::ipc::NumPeerFds() > 0) ArmPeerSweep();
    });
    if (!posted) {
      g_sweep_armed.store(false);
      ArmPeerSweep();
    }
  });
}

}  // namespace

class GRPCServerHandle : public std::enable_shared_from_this<GRPCServerHandle> {
 public:
  explicit GRPCServerHandle(std::unique_ptr<grpc::Server> s) : server_(std::move(s)) {}

  // Takes an accepted connection: a Unix-domain one goes to the server at
  // once; a TCP one only when its socket belongs to this user (found through
  // the kernel's socket diagnostics, no pass over /proc here), after its
  // process is found off this thread. Closes it when the server is stopping
  // or the peer is refused.
  void Add(netx::Accepted a) {
    const std::uint64_t scans_before = platform::sockowner::testing::ProcScansOnThisThread();
    if (a.info) {
      Hand(a.fd, *a.info);
    } else {
      AddTCP(std::move(a));
    }
    g_accept_path_scans.fetch_add(platform::sockowner::testing::ProcScansOnThisThread() -
                                  scans_before);
  }

  static void Stop(const std::shared_ptr<GRPCServerHandle>& self, const Context& ctx) {
    {
      std::lock_guard lock(self->mu_);
      for (const Waiting& w : self->waiting_) ::close(w.fd);
      self->waiting_.clear();
      if (!self->stopping_) {
        self->stopping_ = true;
        if (self->server_) {
          tasks::Go("grpc-graceful-stop", [self] {
            self->server_->Shutdown();
            core::tasks::TakeOver(lumsdk::lumsdk_grpc::CallsEnded());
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
  struct Waiting {
    int fd = -1;
    std::uint64_t inode = 0;
    std::string remote_addr;
    core::ipc::ConnInfo info;
  };

  void AddTCP(netx::Accepted a) {
    core::ipc::ConnInfo info;
    if (auto colon = a.remote_addr.rfind(':'); colon != std::string::npos) {
      info.connection_id = a.remote_addr.substr(colon + 1);
    }
    // Every local user can reach a loopback port: only this user's sockets
    // are served, refused before any handler runs.
    Result<platform::sockowner::PeerSocket> sock =
        platform::sockowner::LoopbackPeerSocket(a.remote_addr, a.local_addr);
    if (!sock || sock->uid != ::geteuid()) {
      ::close(a.fd);
      LogRefusal(sock, a.remote_addr);
      return;
    }
    bool start = false;
    bool full = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_ || !server_) {
        ::close(a.fd);
        return;
      }
      full = waiting_.size() >= kMaxWaitingPeers;
      if (!full) {
        waiting_.push_back(Waiting{a.fd, sock->inode, a.remote_addr, std::move(info)});
        g_queued_tcp_peers.fetch_add(1);
        start = !resolving_;
        resolving_ = true;
      }
    }
    if (full) {
      ::close(a.fd);
      logging::Warnw("grpc: too many tcp connections waiting, refusing", "remote_addr",
                     a.remote_addr, "limit", kMaxWaitingPeers);
      return;
    }
    if (start && !PeerWork().Post([self = shared_from_this()] { self->ResolveWaiting(); })) {
      std::lock_guard lock(mu_);
      resolving_ = false;
      for (const Waiting& w : waiting_) ::close(w.fd);
      waiting_.clear();
      logging::Warn("grpc: cannot resolve tcp peers now, closing their connections");
    }
  }

  // One refusal line per peer user for the life of the server (a flood of
  // connections from one user logs once).
  void LogRefusal(const Result<platform::sockowner::PeerSocket>& sock,
                  const std::string& remote_addr) {
    const std::int64_t key = sock ? static_cast<std::int64_t>(sock->uid) : -1;
    {
      std::lock_guard lock(mu_);
      if (refused_.contains(key)) return;
      if (refused_.size() >= 64) return;  // enough said
      refused_.insert(key);
    }
    if (sock) {
      logging::Warnw("grpc: refused a tcp peer of another user", "remote_addr", remote_addr,
                     "peer_uid", static_cast<std::int64_t>(sock->uid));
    } else {
      logging::WithError(sock.error())
          .Warnw("grpc: refused a tcp peer whose owner is unknown", "remote_addr", remote_addr);
    }
  }

  // Finds the processes of the waiting connections, one pass over /proc for
  // all that wait, and hands them to the server; again while more came.
  void ResolveWaiting() {
    for (;;) {
      if (auto hook = ResolutionHook()) hook();
      std::vector<Waiting> batch;
      {
        std::lock_guard lock(mu_);
        batch.swap(waiting_);
        if (batch.empty()) {
          resolving_ = false;
          return;
        }
      }
      std::vector<std::uint64_t> inodes;
      inodes.reserve(batch.size());
      for (const Waiting& w : batch) inodes.push_back(w.inode);
      Result<std::map<std::uint64_t, pid_t>> holders = platform::sockowner::SocketHolders(inodes);
      for (Waiting& w : batch) {
        // A loopback TCP caller is named by its process too, so that a
        // session opened by one game is not usable by another that learns
        // its id.
        pid_t pid = 0;
        if (holders) {
          if (auto it = holders->find(w.inode); it != holders->end()) pid = it->second;
        }
        if (pid > 0) {
          w.info.process_id = static_cast<std::uint32_t>(pid);
        } else {
          logging::WithError(holders ? platform::sockowner::ErrPeerNotFound : holders.error())
              .Warnw("cannot resolve the process of a tcp peer", "remote_addr", w.remote_addr);
        }
        Hand(w.fd, std::move(w.info));
      }
    }
  }

  void Hand(int fd, core::ipc::ConnInfo info) {
    std::lock_guard lock(mu_);
    if (stopping_ || !server_) {
      ::close(fd);
      return;
    }
    // gRPC's fd channels need a non-blocking descriptor.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // The newest connection of a descriptor number wins; a closed
    // connection's record is swept.
    core::ipc::RememberPeerFd(fd, std::move(info));
    grpc::AddInsecureChannelFromFd(server_.get(), fd);
    ArmPeerSweep();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool stopping_ = false;           // guarded by mu_
  bool stopped_ = false;            // guarded by mu_
  std::vector<Waiting> waiting_;    // guarded by mu_
  bool resolving_ = false;          // guarded by mu_: a ResolveWaiting job is posted or runs
  std::set<std::int64_t> refused_;  // guarded by mu_: peer users whose refusal was logged
  std::unique_ptr<grpc::Server> server_;
};

std::uint64_t internal::AcceptPathProcScans() { return g_accept_path_scans.load(); }

std::uint64_t internal::QueuedTCPPeers() { return g_queued_tcp_peers.load(); }

void internal::SetPeerResolutionHookForTesting(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_resolution_hook = std::move(hook);
}

std::shared_ptr<GRPCServerHandle> ShareGRPCServer(std::unique_ptr<grpc::Server> server) {
  return std::make_shared<GRPCServerHandle>(std::move(server));
}

namespace {

class GRPCServer final : public Server {
 public:
  GRPCServer(std::unique_ptr<netx::Listener> l, std::shared_ptr<GRPCServerHandle> s)
      : addr_(l->Addr()),
        listener_(std::move(l)),
        server_(std::move(s)),
        retry_("accept " + addr_) {
    std::tie(stop_, cancel_stop_) = context::WithCancel(Context::Background());
  }

  // A shortage of descriptors or a peer that gave up does not end serving:
  // accepting is tried again (core/ipc/accept_retry.h).
  Error Serve() override {
    for (;;) {
      Result<netx::Accepted> a = listener_->Accept();
      if (!a) {
        if (closed_by_shutdown_.load()) return nullptr;
        if (retry_.Retry(stop_, a.error())) continue;
        return closed_by_shutdown_.load() ? nullptr : a.error();
      }
      retry_.Recovered();
      server_->Add(std::move(*a));
    }
  }

  Error Shutdown(const Context& ctx) override {
    closed_by_shutdown_.store(true);
    cancel_stop_();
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
  core::ipc::AcceptRetry retry_;
  Context stop_;  // ended by Shutdown: cuts a retry's pause short
  context::CancelFunc cancel_stop_;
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
