#include "ui_api/http_server/http_server.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <fmt/format.h>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>

#include "core/api_errors/recover.h"
#include "core/asio/io.h"
#include "core/ipc/accept_retry.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "core/netx/loopback.h"
#include "core/tasks/tasks.h"
#include "platform/sockowner/sockowner.h"

namespace lumora::ui_api::http_server {

namespace http = boost::beast::http;
using Socket = boost::asio::generic::stream_protocol::socket;

std::string Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

namespace {

// A blocking writer on a connection's descriptor for Beast's synchronous
// writes (an answer, and each piece of a streamed reply). The descriptor may
// be in non-blocking mode (the I/O context sets it so); a full socket buffer
// is waited out with poll, at most `limit` (zero: no limit) for each step of
// progress: a client that stops reading fails the write with a time-out
// instead of holding the worker for good.
class FdStream {
 public:
  FdStream(int fd, std::chrono::nanoseconds limit) : fd_(fd), limit_(limit) {}

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    ::iovec iov[16];
    std::size_t n = 0;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && n < std::size(iov); ++it) {
      const boost::asio::const_buffer b(*it);
      if (b.size() == 0) continue;
      iov[n].iov_base = const_cast<void*>(b.data());
      iov[n].iov_len = b.size();
      ++n;
    }
    ec = {};
    if (n == 0) return 0;
    ::msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = n;
    for (;;) {
      // Never blocking in the call, whatever the descriptor's mode: the
      // wait is the poll below, with its limit.
      const ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent >= 0) return static_cast<std::size_t>(sent);
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ::pollfd p{fd_, POLLOUT, 0};
        const int ready = ::poll(&p, 1, PollMillis());
        if (ready > 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready == 0) {
          ec = boost::asio::error::timed_out;
          return 0;
        }
      }
      ec.assign(errno, boost::system::system_category());
      return 0;
    }
  }

  template <class ConstBufferSequence>
  std::size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    const std::size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  int PollMillis() const {
    if (limit_ <= std::chrono::nanoseconds::zero()) return -1;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(limit_).count();
    return static_cast<int>(std::min<long long>(ms, std::numeric_limits<int>::max()));
  }

  int fd_;
  std::chrono::nanoseconds limit_;
};

class ChunkWriter final : public StreamWriter {
 public:
  explicit ChunkWriter(FdStream& out) : out_(out) {}

  Error Write(std::string_view data) override {
    if (failed_ || aborted_) return errors::New("http: stream closed");
    if (data.empty()) return nullptr;
    boost::system::error_code ec;
    boost::asio::write(out_, http::make_chunk(boost::asio::buffer(data.data(), data.size())), ec);
    if (ec) {
      failed_ = true;
      return errors::New("http: stream write: " + ec.message());
    }
    return nullptr;
  }
  void SetTrailer(std::string name, std::string value) override { trailers_.set(name, value); }
  void Abort() override { aborted_ = true; }

  // The last chunk with the trailers; false when the reply is broken.
  bool Finish() {
    if (failed_ || aborted_) return false;
    boost::system::error_code ec;
    boost::asio::write(out_, http::make_chunk_last(trailers_), ec);
    return !ec;
  }

 private:
  FdStream& out_;
  http::fields trailers_;
  bool failed_ = false;
  bool aborted_ = false;
};

// Sends a streamed reply; the connection is closed after it.
void WriteStreamed(FdStream& out, Response& resp, boost::system::error_code& ec) {
  http::response<http::empty_body> head;
  head.version(11);
  head.result(static_cast<unsigned>(resp.status));
  for (auto& [k, v] : resp.headers) {
    if (!boost::beast::iequals(k, "Content-Length") &&
        !boost::beast::iequals(k, "Transfer-Encoding")) {
      head.insert(k, v);
    }
  }
  head.keep_alive(false);
  head.chunked(true);
  http::response_serializer<http::empty_body> sr(head);
  http::write_header(out, sr, ec);
  if (ec) return;
  ChunkWriter writer(out);
  if (!resp.body.empty() && writer.Write(resp.body)) return;
  resp.stream(writer);
  writer.Finish();
}

struct ConnState {
  int fd = -1;
  bool idle = true;            // waiting for (the start of) its next request
  bool streaming = false;      // sending a streamed reply, which ends only when cancelled
  context::CancelFunc cancel;  // ends the connection's request context
};

// Connections of one Serve call; guarded by the server's mutex.
struct ListenerConns {
  std::size_t open = 0;
  // Open outside connections per budget key (an entry while one is open),
  // and the keys at their cap (logged once when it began).
  std::map<std::string, std::size_t> outside;
  std::set<std::string> refusing;
};

// The bounded set of threads that handlers run on: threads are started when
// work waits and fewer than `max` run, and end after `kWorkerIdle` without
// work, all but the last one; once the pool is stopped (the server shut down
// or closed), a thread ends as soon as no work waits. Work submitted after
// the stop still runs.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  static constexpr auto kWorkerIdle = std::chrono::seconds(1);

  explicit Pool(std::size_t max) : max_(max == 0 ? 1 : max) {}

  // Queues `job`; false (the job dropped) when no thread runs and none could
  // be started, so nothing would ever run it.
  bool Submit(std::function<void()> job) {
    std::unique_lock lock(mu_);
    bool notify = false;
    jobs_.push_back(std::move(job));
    if (jobs_.size() > idle_ && threads_ < max_) {
      ++threads_;
      if (!tasks::Go("http-worker", [self = shared_from_this()] { self->Run(); })) {
        --threads_;
        if (threads_ == 0) {
          jobs_.pop_back();
          return false;
        }
        notify = true;  // an idle thread, if any, takes it
      }
    } else {
      notify = true;
    }
    lock.unlock();
    // Woken outside the lock, so that the woken thread does not wait for it.
    if (notify) cv_.notify_one();
    return true;
  }

  void Stop() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

  // Whether queued work waits for a thread: no worker should hold on to a
  // connection of its own then.
  bool WorkWaits() {
    std::lock_guard lock(mu_);
    return jobs_.size() > idle_;
  }

 private:
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!jobs_.empty()) {
        std::function<void()> job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        try {
          job();
        } catch (...) {
          logging::Global()
              .WithError(core::api_errors::Recover(std::current_exception()))
              .Errorw("http worker job failed");
        }
        job = nullptr;
        lock.lock();
        continue;
      }
      if (stopped_) break;
      ++idle_;
      const bool woken =
          cv_.wait_for(lock, kWorkerIdle, [&] { return !jobs_.empty() || stopped_; });
      --idle_;
      // The last thread stays until the pool is stopped, so that a server
      // serving now and then does not start a thread for each request.
      if (!woken && (threads_ > 1 || stopped_)) break;
    }
    --threads_;
  }

  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  std::size_t threads_ = 0;                 // guarded by mu_
  std::size_t idle_ = 0;                    // guarded by mu_
  bool stopped_ = false;                    // guarded by mu_
};

// One connection. Its phases take turns, never overlapping: waiting for and
// reading a request runs asynchronously on the I/O thread; answering it runs
// on a worker of the pool. Only the phase that runs uses the socket, the
// parser and the request.
//
// A client on a keep-alive connection mostly sends its next request as soon
// as it has read an answer. The worker that answered therefore waits up to
// kLinger for it and, when it has come whole and within the limits, answers
// it at once: a run of cheap calls costs no hand-off between the I/O thread
// and the pool, which are two thread wake-ups each. Anything else (nothing
// came, part of a request, a request the reading path must judge, work
// queued for a worker, the server stopping) goes back to the I/O thread as
// before. The number of threads and connections stays bounded as before; a
// worker holds a connection only while its requests keep coming.
//
// The socket is registered with the I/O context only while the I/O thread
// serves it: before a request goes to a worker, the descriptor is taken out of
// the context (`Detach`), and it is put back when the connection returns to
// the I/O thread or sends a streamed reply (`Attach`). A registered socket
// wakes the I/O thread at every arrival of bytes and every drain of its send
// buffer, even with nothing waiting on it; detached, a run of cheap calls
// answered on a worker costs no wake-up of the I/O thread at all.
struct Conn : std::enable_shared_from_this<Conn> {
  // How long a worker that has answered waits for the next request on its
  // connection: long enough for a client on a loaded machine to read the
  // answer and send again, short enough that a worker is soon free for
  // other connections.
  static constexpr auto kLinger = std::chrono::milliseconds(1);
  // The piece a lingering close reads at a time.
  static constexpr std::size_t kSinkBytes = 64u << 10;

  Conn(std::shared_ptr<Server::Impl> s, std::uint64_t i, netx::Accepted a,
       std::shared_ptr<ListenerConns> l)
      : srv(std::move(s)),
        id(i),
        fd(a.fd),
        accepted(std::move(a)),
        lconns(std::move(l)),
        sock(core::asio::IoContext()),
        timer(core::asio::IoContext()) {}

  std::shared_ptr<Server::Impl> srv;
  const std::uint64_t id;
  const int fd;
  netx::Accepted accepted;
  int family = AF_UNSPEC;  // the socket's address family, read at Begin
  std::shared_ptr<ListenerConns> lconns;
  // An outside connection's budget key; none for the own process's.
  std::optional<std::string> budget;
  std::chrono::nanoseconds idle_limit{0};
  std::chrono::nanoseconds read_limit{0};
  Socket sock;
  boost::asio::steady_timer timer;  // I/O thread only
  std::uint64_t timer_gen = 0;      // I/O thread only
  bool timed_out = false;           // I/O thread only
  bool assigned = false;            // the descriptor is registered with `sock`
  // The descriptor is in blocking mode for a worker's reads (BlockingReads);
  // back in non-blocking mode before it is registered again.
  bool blocking = false;
  bool linger_set = false;  // SO_RCVTIMEO is kLinger
  boost::beast::flat_buffer buf;
  std::optional<http::request_parser<http::string_body>> parser;
  bool too_large = false;
  // Options::keep_body_prefix: the body read so far, when it is not the
  // parser's (a chunked body, or a declared length above the limit).
  std::optional<std::string> prefix;
  std::function<std::size_t(std::uint64_t, std::string_view, boost::system::error_code&)> on_chunk;
  Request req;
  Response early{0, {}, {}};
  // The answer goes out while input of the request is still unread: the
  // connection ends with a lingering close (Linger).
  bool drain = false;
  std::size_t drain_left = 0;    // I/O thread: what the lingering close still reads
  std::unique_ptr<char[]> sink;  // I/O thread: where it reads to
  context::CancelFunc cancel = [] {};

  void Begin();      // I/O thread
  void WaitIdle();   // I/O thread
  void StartRead();  // I/O thread
  void OnHeader(boost::system::error_code ec);
  void ReadBody();  // I/O thread: the body through the parser
  void OnRead(boost::system::error_code ec);
  void ReadPrefix();  // I/O thread: raw body bytes up to the limit
  // I/O thread: sends "100 Continue" first when `send` is set, then `step`.
  void ContinueThen(bool send, void (Conn::*step)());
  // The answer that the request's header alone earns (a missing, doubled or
  // foreign Host), if any.
  std::optional<Response> HostRefusal() const;
  bool ExpectsContinue() const;
  void Refuse(Response r);  // I/O thread: answered without reading the body
  void Finish(boost::system::error_code ec);
  void Dispatch();             // I/O thread: on to a worker for the answer
  void Linger();               // pool: the lingering close, after the answer
  void Drain();                // I/O thread
  void DrainSome();            // I/O thread
  void Respond();              // pool
  bool Answer();               // pool: false when the connection has ended
  bool NextRequestOnWorker();  // pool
  void ResetParser();
  void TakeRequest();
  void End();  // whichever phase runs

  // Arms the time limit of the phase that starts now; when it passes, the
  // socket is shut down, which ends the pending read.
  void ArmTimer(std::chrono::nanoseconds limit) {
    const std::uint64_t gen = ++timer_gen;
    timed_out = false;
    if (limit <= std::chrono::nanoseconds::zero()) return;
    timer.expires_after(limit);
    timer.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
      if (ec || gen != self->timer_gen) return;
      self->timed_out = true;
      self->ShutdownFd();
    });
  }
  void DisarmTimer() {
    ++timer_gen;
    timer.cancel();
  }
  void ShutdownFd();
  bool Attach();         // false when the socket could not be registered
  bool BlockingReads();  // pool: false when the descriptor cannot be set so
  void Detach();
  void PostIO(void (Conn::*step)()) {
    boost::asio::post(core::asio::IoContext(),
                      [self = shared_from_this(), step] { ((*self).*step)(); });
  }
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Handler handler;
  Options options;
  std::shared_ptr<Pool> pool;

  mutable std::mutex mu;
  std::condition_variable_any cv;
  bool closed = false;                       // guarded by mu
  std::set<netx::Listener*> listeners;       // guarded by mu
  std::map<std::uint64_t, ConnState> conns;  // guarded by mu
  std::uint64_t next_conn = 0;               // guarded by mu
  // Ended by Shutdown and Close: cuts a pause between accept tries short.
  Context stop;
  context::CancelFunc cancel_stop = [] {};

  ~Impl() {
    if (pool) pool->Stop();
  }

  void CloseListenersLocked() {
    for (netx::Listener* l : listeners) (void)l->Close();
  }

  Response Handle(const Request& req);
  bool Closing() {
    std::lock_guard lock(mu);
    return closed;
  }
};

Server::Server(Handler handler, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  if (!impl_->options.admit) impl_->options.admit = DefaultAdmission;
  if (!impl_->options.conn_context) {
    impl_->options.conn_context = [](const Context& base, const netx::Accepted& conn) {
      return core::ipc::WithConnInfo(base, conn.info);
    };
  }
  impl_->pool = std::make_shared<Pool>(impl_->options.max_workers);
  std::tie(impl_->stop, impl_->cancel_stop) = context::WithCancel(Context::Background());
}

Admission DefaultAdmission(const netx::Accepted& conn) {
  if (conn.info) {
    if (conn.info->process_id == core::ipc::OwnProcessID()) {
      return {Admission::kOwn, ""};
    }
    return {Admission::kOutside, "unix"};
  }
  Result<uid_t> uid = platform::sockowner::LoopbackPeerUID(conn.remote_addr, conn.local_addr);
  return {Admission::kOutside, uid ? fmt::format("uid {}", *uid) : std::string("uid unknown")};
}

Admission ThisUserOnly(const netx::Accepted& conn) {
  if (conn.info) return DefaultAdmission(conn);
  Result<uid_t> uid = platform::sockowner::LoopbackPeerUID(conn.remote_addr, conn.local_addr);
  if (!uid || *uid != ::geteuid()) return {Admission::kRefused, ""};
  return {Admission::kOutside, fmt::format("uid {}", *uid)};
}

Server::~Server() { (void)Close(); }

std::size_t Server::NumConnections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size();
}

Error Server::Serve(std::unique_ptr<netx::Listener> listener) {
  Impl& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.closed) {
      (void)listener->Close();
      return ErrServerClosed;
    }
    s.listeners.insert(listener.get());
  }
  auto lconns = std::make_shared<ListenerConns>();
  const std::size_t cap = s.options.max_connections;
  core::ipc::AcceptRetry retry("accept " + listener->Network() + " " + listener->Addr());
  Error result;
  for (;;) {
    Result<netx::Accepted> accepted = listener->Accept();
    std::unique_lock lock(s.mu);
    if (s.closed) {
      if (accepted) ::close(accepted->fd);
      result = ErrServerClosed;
      break;
    }
    if (!accepted) {
      lock.unlock();
      // A shortage of descriptors passes once connections end; the listener
      // stays open and its queue waits meanwhile.
      if (retry.Retry(s.stop, accepted.error())) continue;
      lock.lock();
      result = s.closed ? ErrServerClosed : accepted.error();
      (void)listener->Close();
      break;
    }
    retry.Recovered();
    // Who it is, without the lock (the TCP peer's owner is read from the
    // system's socket table).
    lock.unlock();
    const Admission who = s.options.admit(*accepted);
    if (who.kind == Admission::kRefused) {
      ::close(accepted->fd);
      continue;
    }
    const bool outside = who.kind == Admission::kOutside;
    lock.lock();
    if (s.closed) {
      ::close(accepted->fd);
      result = ErrServerClosed;
      break;
    }
    if (outside && cap > 0 && lconns->outside[who.budget] >= cap) {
      // At the cap of its budget: the newcomer is closed at once (after the
      // log, so that the record exists when the peer sees the end); the
      // connections already open go on being served.
      if (lconns->outside[who.budget] == 0) lconns->outside.erase(who.budget);
      const bool first = lconns->refusing.insert(who.budget).second;
      lock.unlock();
      if (first) {
        logging::Global().Warnw("http: connection limit reached, refusing new connections",
                                "listener", listener->Addr(), "limit", cap, "budget", who.budget);
      }
      ::close(accepted->fd);
      continue;
    }
    const bool recovered = outside && lconns->refusing.erase(who.budget) > 0;
    if (outside) ++lconns->outside[who.budget];
    ++lconns->open;
    std::uint64_t id = ++s.next_conn;
    s.conns[id] = ConnState{accepted->fd, true, false, nullptr};
    lock.unlock();
    if (recovered) {
      logging::Global().Infow("http: below the connection limit again", "listener",
                              listener->Addr(), "limit", cap, "budget", who.budget);
    }
    auto conn = std::make_shared<Conn>(impl_, id, std::move(*accepted), lconns);
    conn->idle_limit = s.options.idle_timeout;
    conn->read_limit = s.options.read_timeout;
    if (outside) {
      conn->budget = who.budget;
      const auto header = s.options.outside_header_timeout;
      auto shorter = [header](std::chrono::nanoseconds limit) {
        if (header <= std::chrono::nanoseconds::zero()) return limit;
        return limit <= std::chrono::nanoseconds::zero() ? header : std::min(limit, header);
      };
      conn->idle_limit = shorter(conn->idle_limit);
      conn->read_limit = shorter(conn->read_limit);
    }
    conn->PostIO(&Conn::Begin);
  }
  std::lock_guard lock(s.mu);
  s.listeners.erase(listener.get());
  return result;
}

Error Server::Shutdown(const Context& ctx) {
  Impl& s = *impl_;
  std::unique_lock lock(s.mu);
  s.closed = true;
  s.cancel_stop();
  s.CloseListenersLocked();
  s.pool->Stop();
  for (auto& [id, c] : s.conns) {
    if (c.idle) ::shutdown(c.fd, SHUT_RDWR);
    if (c.streaming && c.cancel) c.cancel();  // a stream never ends on its own
  }
  std::stop_token st = ctx.StopToken();
  if (!s.cv.wait(lock, st, [&] { return s.conns.empty(); })) return ctx.Err();
  return nullptr;
}

Error Server::Close() {
  Impl& s = *impl_;
  std::lock_guard lock(s.mu);
  s.closed = true;
  s.cancel_stop();
  s.CloseListenersLocked();
  s.pool->Stop();
  for (auto& [id, c] : s.conns) {
    ::shutdown(c.fd, SHUT_RDWR);
    if (c.cancel) c.cancel();
  }
  return nullptr;
}

Response Server::Impl::Handle(const Request& req) {
  try {
    return handler(req);
  } catch (...) {
    return Response{
        500, {{"Content-Type", "text/plain; charset=utf-8"}}, "Internal Server Error\n"};
  }
}

namespace {

void Conn::ShutdownFd() {
  // Under the lock: the descriptor is closed under it too, so it is still
  // this connection's while the connection is listed.
  std::lock_guard lock(srv->mu);
  if (srv->conns.count(id) != 0) ::shutdown(fd, SHUT_RDWR);
}

void Conn::Begin() {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  family = ss.ss_family;
  if (!Attach()) return End();
  req.remote_addr = accepted.remote_addr;
  req.local_addr = accepted.local_addr;
  try {
    auto [cctx, c] = context::WithCancel(srv->options.conn_context(srv->options.base, accepted));
    req.ctx = std::move(cctx);
    cancel = std::move(c);
    std::lock_guard lock(srv->mu);
    srv->conns[id].cancel = cancel;
  } catch (...) {
    return End();
  }
  WaitIdle();
}

bool Conn::BlockingReads() {
  if (blocking) return true;
  int off = 0;
  if (::ioctl(fd, FIONBIO, &off) != 0) return false;
  blocking = true;
  if (!linger_set) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(kLinger).count();
    const ::timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
    linger_set = ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
  }
  if (linger_set) return true;
  // Without the time-out a read could wait for good.
  int on = 1;
  (void)::ioctl(fd, FIONBIO, &on);
  blocking = false;
  return false;
}

bool Conn::Attach() {
  if (assigned) return true;
  if (blocking) {
    // The I/O context's operations expect a non-blocking descriptor.
    int on = 1;
    (void)::ioctl(fd, FIONBIO, &on);
    blocking = false;
  }
  boost::system::error_code ec;
  sock.assign(boost::asio::generic::stream_protocol(family, 0), fd, ec);
  assigned = !ec;
  return assigned;
}

void Conn::Detach() {
  if (!assigned) return;
  boost::system::error_code ec;
  (void)sock.release(ec);
  assigned = false;
}

// The connection is idle until the first bytes of its next request have come.
void Conn::WaitIdle() {
  if (!Attach()) return End();
  if (buf.size() != 0) return StartRead();
  ArmTimer(idle_limit);
  sock.async_wait(Socket::wait_read, [self = shared_from_this()](boost::system::error_code ec) {
    self->DisarmTimer();
    if (ec || self->timed_out) return self->End();
    self->StartRead();
  });
}

void Conn::StartRead() {
  bool closing;
  {
    std::lock_guard lock(srv->mu);
    closing = srv->closed;
    if (!closing) srv->conns[id].idle = false;
  }
  if (closing) return End();
  ResetParser();
  ArmTimer(read_limit);
  // The header first: the request may be answered from it alone, and a
  // client that waits for "100 Continue" gets it before the body is read.
  http::async_read_header(sock, buf, *parser,
                          [self = shared_from_this()](boost::system::error_code ec, std::size_t) {
                            self->OnHeader(ec);
                          });
}

void Conn::ResetParser() {
  const Options& o = srv->options;
  parser.emplace();
  // With oversize bodies answered by the handler, the header is read without
  // a body limit so that its fields are complete; the declared length is
  // judged before any of the body is read.
  parser->body_limit(o.answer_oversize_body ? boost::optional<std::uint64_t>()
                                            : boost::optional<std::uint64_t>(o.max_body_bytes));
  parser->header_limit(static_cast<std::uint32_t>(o.max_header_bytes));
  too_large = false;
  drain = false;
  prefix.reset();
}

std::optional<Response> Conn::HostRefusal() const {
  const auto& msg = parser->get();
  const std::size_t hosts = msg.count(http::field::host);
  if (hosts > 1 || (hosts == 0 && msg.version() >= 11)) {
    return Response{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "Bad Request\n"};
  }
  if (hosts == 1 && !srv->options.any_host && (family == AF_INET || family == AF_INET6) &&
      !core::netx::IsLoopbackHostHeader(msg[http::field::host])) {
    return Response{421, {{"Content-Type", "text/plain; charset=utf-8"}}, "Misdirected Request\n"};
  }
  return std::nullopt;
}

bool Conn::ExpectsContinue() const {
  const auto& msg = parser->get();
  if (msg.version() < 11) return false;
  const auto it = msg.find(http::field::expect);
  return it != msg.end() && boost::beast::iequals(it->value(), "100-continue");
}

void Conn::OnHeader(boost::system::error_code ec) {
  if (ec) return Finish(ec);
  if (std::optional<Response> refusal = HostRefusal()) return Refuse(std::move(*refusal));
  if (parser->is_done()) return Finish({});
  // Bytes of the body that came with the header make "100 Continue" moot.
  const bool send_continue = ExpectsContinue() && buf.size() == 0;
  if (!srv->options.answer_oversize_body) return ContinueThen(send_continue, &Conn::ReadBody);
  const std::size_t max = srv->options.max_body_bytes;
  const boost::optional<std::uint64_t> declared = parser->content_length();
  if (declared && *declared > max) {
    too_large = true;
    // Answered without the body: no "100 Continue", the final answer instead.
    if (!srv->options.keep_body_prefix) return Finish({});
    // The first bytes of the body as they come, past the parser (which
    // would make room for the whole declared length).
    prefix.emplace();
    const std::size_t have = std::min(buf.size(), max);
    prefix->assign(static_cast<const char*>(buf.data().data()), have);
    buf.consume(buf.size());
    if (prefix->size() >= max) return Finish({});
    return ContinueThen(send_continue, &Conn::ReadPrefix);
  }
  if (srv->options.keep_body_prefix && parser->chunked()) {
    // The chunks' data up to the limit; the rest is left unread.
    prefix.emplace();
    parser->body_limit(boost::none);
    on_chunk = [this, max](std::uint64_t, std::string_view data, boost::system::error_code& cec) {
      const std::size_t room = max - prefix->size();
      if (data.size() >= room && data.size() > 0) {
        prefix->append(data.substr(0, room));
        cec = http::error::body_limit;
        return room;
      }
      prefix->append(data);
      return data.size();
    };
    parser->on_chunk_body(on_chunk);
    return ContinueThen(send_continue, &Conn::ReadBody);
  }
  parser->body_limit(max);
  ContinueThen(send_continue, &Conn::ReadBody);
}

void Conn::ReadBody() {
  http::async_read(
      sock, buf, *parser,
      [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->OnRead(ec); });
}

void Conn::ContinueThen(bool send, void (Conn::*step)()) {
  if (!send) return ((*this).*step)();
  static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
  boost::asio::async_write(
      sock, boost::asio::buffer(kContinue.data(), kContinue.size()),
      [self = shared_from_this(), step](boost::system::error_code ec, std::size_t) {
        if (ec || self->timed_out) {
          self->DisarmTimer();
          return self->End();
        }
        ((*self).*step)();
      });
}

void Conn::Refuse(Response r) {
  DisarmTimer();
  if (timed_out) return End();
  early = std::move(r);
  drain = !parser->is_done();
  Dispatch();
}

void Conn::ReadPrefix() {
  const std::size_t room = srv->options.max_body_bytes - prefix->size();
  auto chunk = std::make_shared<std::string>(std::min<std::size_t>(room, 64u << 10), '\0');
  sock.async_read_some(
      boost::asio::buffer(*chunk),
      [self = shared_from_this(), chunk](boost::system::error_code ec, std::size_t n) {
        self->prefix->append(chunk->data(), n);
        if (ec) return self->Finish(ec);
        if (self->prefix->size() >= self->srv->options.max_body_bytes) {
          return self->Finish({});
        }
        self->ReadPrefix();
      });
}

void Conn::OnRead(boost::system::error_code ec) {
  if (ec == http::error::body_limit) {
    too_large = true;
    ec = {};
  }
  Finish(ec);
}

// The request has been read (or its reading failed): on to its answer.
void Conn::Finish(boost::system::error_code ec) {
  DisarmTimer();
  // A request that did not arrive within its time limit is dropped unanswered.
  if (timed_out) return End();
  if (ec == http::error::end_of_stream || ec == boost::asio::error::eof ||
      ec == boost::asio::error::connection_reset || ec == boost::asio::error::bad_descriptor ||
      ec == boost::asio::error::not_connected || ec == boost::asio::error::operation_aborted) {
    return End();
  }
  early = Response{0, {}, {}};
  if (ec == http::error::body_limit) {
    early = Response{
        413, {{"Content-Type", "text/plain; charset=utf-8"}}, "Request Entity Too Large\n"};
    drain = true;
  } else if (ec) {
    if (!parser->got_some()) return End();
    early = Response{400, {{"Content-Type", "text/plain; charset=utf-8"}}, "Bad Request\n"};
    drain = true;
  } else {
    TakeRequest();
  }
  Dispatch();
}

void Conn::Dispatch() {
  // No operation of the I/O context waits on the socket now; the worker uses
  // the descriptor itself.
  Detach();
  // Without a thread to answer on, the connection ends unanswered rather
  // than waiting for ever.
  if (!srv->pool->Submit([self = shared_from_this()] { self->Respond(); })) End();
}

void Conn::TakeRequest() {
  auto& msg = parser->get();
  req.method = std::string(msg.method_string());
  req.target = std::string(msg.target());
  auto q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? "" : req.target.substr(q + 1);
  req.headers.clear();
  for (const auto& f : msg) {
    req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  }
  req.version = msg.version();
  req.body_too_large = too_large;
  if (prefix) {
    req.body = std::move(*prefix);
    prefix.reset();
  } else if (too_large) {
    req.body.clear();
  } else {
    req.body = std::move(msg.body());
  }
}

void Conn::Respond() {
  while (Answer()) {
    if (!NextRequestOnWorker()) return PostIO(&Conn::WaitIdle);
  }
}

bool Conn::NextRequestOnWorker() {
  if (srv->pool->WorkWaits()) return false;
  if (buf.size() == 0) {
    // A blocking read bounded by the socket's receive time-out of kLinger: one
    // call per request, where a poll and then a read cost two and a dearer
    // wake-up. The kernel counts that time-out in ticks and may end a wait at
    // the next tick, short of kLinger, so a wait that ended early is made
    // again until kLinger has passed (on a kernel with coarse ticks the worker
    // so waits up to a tick longer). An end or an error is left for the I/O
    // thread to see.
    if (!BlockingReads()) return false;
    const auto space = buf.prepare(16u << 10);
    const auto start = std::chrono::steady_clock::now();
    ssize_t n;
    for (;;) {
      n = ::recv(fd, space.data(), space.size(), 0);
      if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK) ||
          std::chrono::steady_clock::now() - start >= kLinger) {
        break;
      }
    }
    if (n <= 0) return false;
    buf.commit(static_cast<std::size_t>(n));
  }
  // The buffered bytes are consumed only when they hold a whole request; else
  // the reading path parses them again from the start.
  ResetParser();
  parser->eager(true);
  const auto data = buf.data();
  const char* bytes = static_cast<const char*>(data.data());
  std::size_t used = 0;
  boost::system::error_code ec;
  while (!parser->is_done()) {
    const std::size_t n = parser->put(boost::asio::buffer(bytes + used, data.size() - used), ec);
    used += n;
    if (ec || n == 0) break;
  }
  // Refusals are judged by the reading path (which answers them before the
  // body and lingers), as is the body of a request that waits for
  // "100 Continue".
  if (ec || !parser->is_done() || HostRefusal()) {
    parser.reset();
    return false;
  }
  // Oversize bodies that the handler answers are judged by the reading path.
  if (srv->options.answer_oversize_body) {
    const boost::optional<std::uint64_t> declared = parser->content_length();
    if (parser->chunked() || (declared && *declared > srv->options.max_body_bytes)) {
      parser.reset();
      return false;
    }
  }
  {
    std::lock_guard lock(srv->mu);
    if (srv->closed) {
      parser.reset();
      return false;
    }
    srv->conns[id].idle = false;
  }
  buf.consume(used);
  early = Response{0, {}, {}};
  TakeRequest();
  return true;
}

bool Conn::Answer() {
  const bool refused = early.status != 0;
  bool keep_alive = false;
  if (!refused) keep_alive = !too_large && parser->get().keep_alive();
  Response resp = refused ? std::move(early) : srv->Handle(req);
  early = Response{0, {}, {}};
  parser.reset();
  if (srv->Closing()) keep_alive = false;
  boost::system::error_code ec;
  if (resp.stream) {
    {
      std::lock_guard lock(srv->mu);
      srv->conns[id].streaming = true;
      if (srv->closed) cancel();
    }
    if (!Attach()) {
      End();
      return false;
    }
    // Watches the socket for the client going away (end of file or an error)
    // while the reply goes out, and then ends the request's context, so that
    // a stream waiting for its next piece ends instead of holding the
    // connection. A client that sends more bytes is left alone (nothing is
    // read). The wait runs on the I/O thread and costs no thread.
    auto done = std::make_shared<std::atomic<bool>>(false);
    sock.async_wait(
        Socket::wait_read, [self = shared_from_this(), done](boost::system::error_code wec) {
          if (wec || done->load()) return;
          std::lock_guard lock(self->srv->mu);
          if (self->srv->conns.count(self->id) == 0) return;
          char c;
          const ssize_t n = ::recv(self->fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            self->cancel();
          }
        });
    try {
      FdStream stream(fd, srv->options.write_timeout);
      WriteStreamed(stream, resp, ec);
    } catch (...) {
      logging::Global()
          .WithError(core::api_errors::Recover(std::current_exception()))
          .Warnw("streamed reply failed", "path", req.path);
    }
    done->store(true);
    sock.cancel(ec);
    End();
    return false;
  }

  http::response<http::string_body> out;
  out.version(11);
  out.result(static_cast<unsigned>(resp.status));
  for (auto& [k, v] : resp.headers) out.insert(k, v);
  out.body() = std::move(resp.body);
  out.keep_alive(keep_alive);
  out.prepare_payload();
  FdStream stream(fd, srv->options.write_timeout);
  http::write(stream, out, ec);
  if (ec && resp.on_write_error) {
    try {
      resp.on_write_error(errors::New(ec.message()));
    } catch (...) {
      logging::Global()
          .WithError(core::api_errors::Recover(std::current_exception()))
          .Warnw("write error callback failed", "path", req.path);
    }
  }
  if (ec || !keep_alive) {
    if (!ec && (drain || too_large)) {
      Linger();
    } else {
      End();
    }
    return false;
  }
  bool closing;
  {
    std::lock_guard lock(srv->mu);
    srv->conns[id].idle = true;
    closing = srv->closed;
  }
  if (closing) {
    End();
    return false;
  }
  return true;
}

// The answer has gone out while the client may still be sending its request
// (see the file comment). The server's side is shut down for writing (the
// client sees the end of the answer), then what comes is read and dropped
// until the client closes, the bound is read or kDrainTime has passed. The
// connection counts as idle meanwhile, so that Shutdown ends it at once.
void Conn::Linger() {
  ::shutdown(fd, SHUT_WR);
  bool closing;
  {
    std::lock_guard lock(srv->mu);
    srv->conns[id].idle = true;
    closing = srv->closed;
  }
  if (closing) return End();
  const std::size_t max = srv->options.max_body_bytes;
  drain_left = max > std::numeric_limits<std::size_t>::max() / 2
                   ? std::numeric_limits<std::size_t>::max()
                   : std::max<std::size_t>(2 * max, 64u << 10);
  PostIO(&Conn::Drain);
}

void Conn::Drain() {
  if (!Attach()) return End();
  if (!sink) sink = std::make_unique<char[]>(kSinkBytes);
  ArmTimer(kDrainTime);
  DrainSome();
}

void Conn::DrainSome() {
  const std::size_t buffered = std::min(buf.size(), drain_left);
  buf.consume(buf.size());
  drain_left -= buffered;
  if (drain_left == 0) {
    DisarmTimer();
    return End();
  }
  sock.async_read_some(boost::asio::buffer(sink.get(), std::min(kSinkBytes, drain_left)),
                       [self = shared_from_this()](boost::system::error_code ec, std::size_t n) {
                         self->drain_left -= std::min(n, self->drain_left);
                         if (ec || self->timed_out || self->drain_left == 0) {
                           self->DisarmTimer();
                           return self->End();
                         }
                         self->DrainSome();
                       });
}

void Conn::End() {
  boost::system::error_code ec;
  ::shutdown(fd, SHUT_WR);
  cancel();
  // Closed under the lock: Shutdown and Close shut descriptors of listed
  // connections down, and the number must not be reused before it leaves the
  // list.
  std::lock_guard lock(srv->mu);
  if (assigned) {
    sock.close(ec);
  } else {
    ::close(fd);
  }
  srv->conns.erase(id);
  --lconns->open;
  if (budget) {
    auto it = lconns->outside.find(*budget);
    if (it != lconns->outside.end() && --it->second == 0) lconns->outside.erase(it);
  }
  srv->cv.notify_all();
}

}  // namespace

}  // namespace lumora::ui_api::http_server
