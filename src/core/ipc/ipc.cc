/*
 * Builds every socket on one shared State per descriptor, which Listen, Dial and Accept fill in
 * before wrapping it in a move-only Listener or Conn. A path comes from the process-wide socket
 * directory, is checked against the length limit, and only then reaches the file system or a
 * socket. Closing swaps an atomic descriptor or flag, so one caller does the work and later ones
 * get ErrClosed. Addresses and a running Accept hold the State too, so it can outlive its owner.
 * The peer's process id is read lazily and must be read before the descriptor is closed or given
 * away.
 */
#include "core/ipc/ipc.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "core/ipc/accept_retry.h"

namespace lumora::core::ipc {
namespace {

// ---------------------------------------------------------------- directory

struct SocketDirState {
  std::mutex mu;
  std::string dir;  // guarded by mu
};

SocketDirState& DirState() {
  // TMPDIR is read once, on first use; later changes to the environment have no effect. An empty
  // value counts as unset.
  static SocketDirState* state = [] {
    auto* s = new SocketDirState;  // never destroyed: used until the process ends
    const char* tmp = std::getenv("TMPDIR");
    s->dir = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
    return s;
  }();
  return *state;
}

// Joins with exactly one slash: "/tmp//" and "x.sock" give "/tmp/x.sock", while a lone "/" is kept
// and gives "/x.sock". An empty directory gives the bare file name, a path relative to the working
// directory.
std::string JoinPath(std::string dir, std::string_view file) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.empty()) return std::string(file);
  if (dir.back() != '/') dir += '/';
  dir += file;
  return dir;
}

// Creates `dir` and its missing parents with mode 0755. Existing directories
// are left as they are.
Error MakeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return nullptr;
    return errors::PathErrorFromErrno("mkdir", dir, ENOTDIR);
  }
  std::size_t pos = 0;
  // Walks the prefixes that end before each slash, then the whole path. For "/run/ipc" the first
  // round finds the slash at 4 and handles "/run"; the second finds none, handles "/run/ipc" and
  // ends the loop.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (part.empty() || part == "/") continue;
    if (::stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST is accepted because another process may create the same directory between the stat
    // and the mkdir. It is also the answer for a plain file, which the checks after the loop turn
    // into ENOTDIR.
    if (::mkdir(part.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return errors::PathErrorFromErrno("mkdir", part, errno);
  }
  if (::stat(dir.c_str(), &st) != 0) return errors::PathErrorFromErrno("mkdir", dir, errno);
  if (!S_ISDIR(st.st_mode)) return errors::PathErrorFromErrno("mkdir", dir, ENOTDIR);
  return nullptr;
}

// ---------------------------------------------------------------- addresses

Error TooLong(const char* op, const std::string& path) {
  // ENAMETOOLONG stays in the chain as the cause, so callers can test the errno as well as read
  // the text.
  return Error(std::make_shared<errors::PathError>(
      op, path,
      errors::WithCause(fmt::format("socket path is {} bytes, longer than the system limit of {}",
                                    path.size(), MaxSocketPathLength()),
                        errors::FromErrno(ENAMETOOLONG))));
}

// Fills `sa` for `path`; the caller has checked the length.
socklen_t MakeAddr(const std::string& path, sockaddr_un& sa) {
  // The zeroed structure supplies the terminating NUL that the returned length counts with its +
  // 1. A path of the longest allowed size leaves exactly that one byte.
  std::memset(&sa, 0, sizeof(sa));
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
}

// The text of a Unix-domain address as the system reports it: the path, "@"
// and the name for an abstract address, empty for an unnamed socket.
std::string AddrText(const sockaddr_un& sa, socklen_t len) {
  const std::size_t offset = offsetof(sockaddr_un, sun_path);
  // A peer that never bound its socket is reported with the family alone, so nothing follows the
  // offset and the text is empty.
  if (len <= offset || sa.sun_family != AF_UNIX) return {};
  std::size_t n = std::min<std::size_t>(len - offset, sizeof(sa.sun_path));
  // An abstract name starts with a NUL and may contain more, so its end comes from the reported
  // length and not from a terminator.
  if (sa.sun_path[0] == '\0') {
    return "@" + std::string(sa.sun_path + 1, n - 1);
  }
  // The reported length may include the terminating NUL, and a path that fills the array may have
  // none; strnlen handles both.
  return std::string(sa.sun_path, strnlen(sa.sun_path, n));
}

std::string LocalAddrText(int fd) {
  sockaddr_un sa;
  socklen_t len = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return AddrText(sa, len);
}

// ---------------------------------------------------------------- deadlines

std::int64_t DeadlineRep(Deadline t) {
  // A default-made Deadline is the clock's epoch and gives 0, the value that Read and Write take
  // as no deadline.
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Waits until `fd` is ready for `events` or the deadline (a DeadlineRep, not 0)
// passes. Null when ready; ErrDeadlineExceeded; or the system's error.
Error WaitReady(int fd, short events, std::int64_t deadline) {
  for (;;) {
    // The time left is worked out afresh each round, so signals and capped waits don't extend the
    // deadline.
    const std::int64_t now = DeadlineRep(std::chrono::steady_clock::now());
    if (now >= deadline) return ErrDeadlineExceeded;
    // Rounded up, so that the last fraction of a millisecond is slept and not spun through with
    // zero time-outs: 1'500'000 ns left gives 2 ms, 1 ns gives 1 ms.
    const std::int64_t left_ms = (deadline - now + 999'999) / 1'000'000;
    pollfd p{fd, events, 0};
    // The cap keeps the value within an int; a wait cut short by it returns 0 and the loop goes
    // round again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left_ms, 1 << 30)));
    if (r > 0) return nullptr;  // ready, or an error condition the next call reports
    if (r < 0 && errno != EINTR) return errors::FromErrno(errno);
  }
}

std::atomic<std::uint64_t> g_conn_seq{0};

}  // namespace

std::string SocketDir() {
  SocketDirState& s = DirState();
  std::lock_guard<std::mutex> lock(s.mu);
  return s.dir;
}

void SetSocketDir(std::string dir) {
  SocketDirState& s = DirState();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dir = std::move(dir);
}

std::string SocketPath(std::string_view name) {
  return JoinPath(SocketDir(), std::string(name) + ".sock");
}

std::size_t MaxSocketPathLength() { return sizeof(sockaddr_un::sun_path) - 1; }

std::string NewConnectionID() {
  // Uniqueness rests on this counter, since the wall clock can repeat or step back. Relaxed order
  // is enough because nothing else is published through it. Both halves are padded to 16 digits,
  // so the 26th id ends in "000000000000001a".
  const std::uint64_t n = g_conn_seq.fetch_add(1, std::memory_order_relaxed) + 1;
  const auto t = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count());
  return fmt::format("{:016x}{:016x}", t, n);
}

std::uint32_t PeerProcessID(int fd) {
  if (fd < 0) return 0;
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The option can succeed and still give pid 0, for instance when the socket is not a Unix-domain
  // one; that reads as unknown too.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return 0;
  return static_cast<std::uint32_t>(cred.pid);
}

namespace {
std::atomic<std::uint32_t> g_own_pid{0};
// Runs in the child after a fork, which would otherwise inherit the parent's cached id.
void ForgetOwnProcessID() { g_own_pid.store(0, std::memory_order_relaxed); }
}  // namespace

std::uint32_t OwnProcessID() {
  static const bool registered = ::pthread_atfork(nullptr, nullptr, &ForgetOwnProcessID) == 0;
  (void)registered;
  // Threads that find 0 together each store the same value, so no lock is needed.
  std::uint32_t pid = g_own_pid.load(std::memory_order_relaxed);
  if (pid == 0) {
    pid = static_cast<std::uint32_t>(::getpid());
    g_own_pid.store(pid, std::memory_order_relaxed);
  }
  return pid;
}

// ---------------------------------------------------------------- Addr

Addr::Addr(std::string network, std::string name, std::function<std::uint32_t()> pid_func,
           std::string connection_id)
    : network_(std::move(network)),
      name_(std::move(name)),
      pid_func_(std::move(pid_func)),
      connection_id_(std::move(connection_id)) {}

std::string Addr::DebugString() const {
  return fmt::format("{}({}) pid={}", network_, name_, ProcessID());
}

// ---------------------------------------------------------------- Conn

struct Conn::State {
  // Close, Release and the destructor all take the descriptor by exchanging in -1, so only one of
  // them gets it.
  std::atomic<int> fd{-1};
  std::mutex fd_mu;  // held while the peer credentials are read and while closing
  std::once_flag pid_once;
  std::uint32_t pid = 0;  // written once under pid_once
  std::string connection_id;
  std::string local_name;
  std::string remote_name;
  std::atomic<std::int64_t> read_deadline{0};   // DeadlineRep; 0: none
  std::atomic<std::int64_t> write_deadline{0};  // DeadlineRep; 0: none

  // Closes the descriptor when no Close or Release took it first, as when Dial fails half-way.
  ~State() {
    const int f = fd.exchange(-1);
    if (f >= 0) ::close(f);
  }

  std::uint32_t ProcessID() {
    std::call_once(pid_once, [this] {
      // The lock keeps Close from freeing the number during the read, when it could be reused for
      // another socket. If the connection is already closed, the 0 read here is kept for good.
      std::lock_guard<std::mutex> lock(fd_mu);
      pid = PeerProcessID(fd.load());
    });
    return pid;
  }
};

Conn::Conn() = default;
Conn::Conn(std::shared_ptr<State> state) : state_(std::move(state)) {}
Conn::Conn(Conn&&) noexcept = default;
Conn& Conn::operator=(Conn&& other) noexcept {
  // The old connection is closed explicitly: an Addr from RemoteAddr may still hold its State, so
  // dropping the pointer might not close the descriptor.
  if (this != &other) {
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Conn::~Conn() { (void)Close(); }

Result<std::size_t> Conn::Read(std::span<char> buf) {
  const int fd = state_ ? state_->fd.load() : -1;
  if (fd < 0) return Fail(ErrClosed);
  if (buf.empty()) return 0;
  // Taken once per call: a deadline set while this Read waits applies from the next one.
  const std::int64_t deadline = state_->read_deadline.load();
  for (;;) {
    if (deadline != 0) RETURN_IF_ERROR(WaitReady(fd, POLLIN, deadline));
    // With a deadline the call must not block, since poll can report readiness that is gone by
    // now; EAGAIN then leads back to the wait for the time left.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), deadline != 0 ? MSG_DONTWAIT : 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline != 0)) continue;
    return Fail(errors::Wrap(errors::FromErrno(errno), "read"));
  }
}

Result<std::size_t> Conn::Write(std::string_view data) {
  const int fd = state_ ? state_->fd.load() : -1;
  if (fd < 0) return Fail(ErrClosed);
  const std::int64_t deadline = state_->write_deadline.load();
  std::size_t done = 0;
  if (data.empty()) return done;
  for (;;) {
    if (deadline != 0) RETURN_IF_ERROR(WaitReady(fd, POLLOUT, deadline));
    const int flags = MSG_NOSIGNAL | (deadline != 0 ? MSG_DONTWAIT : 0);
    // The stream may take only part of the data: if 6 of 10 bytes go, the next round sends the
    // other 4 from offset 6, under the same deadline. On failure the count already sent is not
    // reported.
    const ssize_t n = ::send(fd, data.data() + done, data.size() - done, flags);
    if (n >= 0) {
      done += static_cast<std::size_t>(n);
      if (done == data.size()) return done;
      continue;
    }
    if (errno == EINTR || ((errno == EAGAIN || errno == EWOULDBLOCK) && deadline != 0)) continue;
    return Fail(errors::Wrap(errors::FromErrno(errno), "write"));
  }
}

Error Conn::Close() {
  if (!state_) return ErrClosed;
  std::lock_guard<std::mutex> lock(state_->fd_mu);
  const int f = state_->fd.exchange(-1);
  if (f < 0) return ErrClosed;
  // EINTR is not retried: Linux has already freed the number by then, and a second close could hit
  // another thread's descriptor.
  if (::close(f) != 0 && errno != EINTR) return errors::Wrap(errors::FromErrno(errno), "close");
  return nullptr;
}

Addr Conn::LocalAddr() const {
  return state_ ? Addr("unix", state_->local_name) : Addr("unix", "");
}

Addr Conn::RemoteAddr() const {
  if (!state_) return Addr("unix", "");
  // The Addr shares the State, so it still answers after this Conn is moved from or destroyed.
  std::shared_ptr<State> st = state_;
  return Addr(
      "unix", st->remote_name, [st] { return st->ProcessID(); }, st->connection_id);
}

Error Conn::SetDeadline(Deadline t) {
  RETURN_IF_ERROR(SetReadDeadline(t));
  return SetWriteDeadline(t);
}

Error Conn::SetReadDeadline(Deadline t) {
  if (!state_ || state_->fd.load() < 0) return ErrClosed;
  state_->read_deadline.store(DeadlineRep(t));
  return nullptr;
}

Error Conn::SetWriteDeadline(Deadline t) {
  if (!state_ || state_->fd.load() < 0) return ErrClosed;
  state_->write_deadline.store(DeadlineRep(t));
  return nullptr;
}

std::uint32_t Conn::ProcessID() const { return state_ ? state_->ProcessID() : 0; }

const std::string& Conn::ConnectionID() const {
  // Never destroyed: tasks may still use it while the process exits.
  static const std::string& kEmpty = *new std::string();
  return state_ ? state_->connection_id : kEmpty;
}

ConnInfo Conn::Info() const { return ConnInfo{ProcessID(), ConnectionID()}; }

int Conn::native_handle() const { return state_ ? state_->fd.load() : -1; }

int Conn::Release() {
  if (!state_) return -1;
  // Must come before the exchange, or the id would read as 0, and before the lock, because
  // State::ProcessID takes the same non-recursive mutex.
  state_->ProcessID();
  std::lock_guard<std::mutex> lock(state_->fd_mu);
  return state_->fd.exchange(-1);
}

// ---------------------------------------------------------------- Listener

struct Listener::State {
  int fd = -1;  // fixed for the state's life; closed by the destructor
  std::string path;
  dev_t dev = 0;  // identity of the socket file this listener made
  ino_t ino = 0;
  std::atomic<bool> closed{false};

  explicit State(std::string p) : path(std::move(p)) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }
};

Listener::Listener() = default;
Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}
Listener::Listener(Listener&&) noexcept = default;
Listener& Listener::operator=(Listener&& other) noexcept {
  if (this != &other) {
    (void)Close();
    state_ = std::move(other.state_);
  }
  return *this;
}
Listener::~Listener() { (void)Close(); }

Result<Conn> Listener::Accept() {
  // A copy of the state keeps the descriptor open while this call runs.
  std::shared_ptr<State> st = state_;
  if (!st || st->closed.load()) return Fail(ErrClosed);
  for (;;) {
    sockaddr_un peer;
    socklen_t len = sizeof(peer);
    const int c = ::accept4(st->fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) {
      const int e = errno;
      // After Close shuts the socket down, accept fails with an error of the system's; the flag
      // turns it into ErrClosed.
      if (st->closed.load()) return Fail(ErrClosed);
      // A signal that arrived while waiting is no failure of accept.
      if (e == EINTR) continue;
      // Everything else (a shortage of descriptors or memory, a peer that
      // gave up) as it comes: the serving loop decides (accept_retry.h).
      return Fail(errors::PathErrorFromErrno("accept", st->path, e));
    }
    // A connection accepted just as Close ran is dropped, so no caller gets one from a closed
    // listener.
    if (st->closed.load()) {
      ::close(c);
      return Fail(ErrClosed);
    }
    NoSigPipe(c);
    auto cs = std::make_shared<Conn::State>();
    cs->fd.store(c);
    cs->connection_id = NewConnectionID();
    cs->local_name = st->path;
    cs->remote_name = AddrText(peer, len);
    return Conn(std::move(cs));
  }
}

ipc::Addr Listener::Addr() const { return ipc::Addr("unix", state_ ? state_->path : ""); }

Error Listener::Close() {
  // The flag is set before the shutdown, so an Accept woken by it already sees the listener as
  // closed.
  if (!state_ || state_->closed.exchange(true)) return ErrClosed;
  // Shutting the socket down wakes an Accept in progress (and an acceptor that
  // holds a duplicate of the descriptor); the descriptor itself is closed when
  // the last user lets go of the state.
  ::shutdown(state_->fd, SHUT_RDWR);
  struct stat st;
  // Device and inode tell whether the path still names this listener's file. A later Listen on the
  // same name has put its own there, and that must stay.
  if (::lstat(state_->path.c_str(), &st) == 0 && st.st_dev == state_->dev &&
      st.st_ino == state_->ino) {
    ::unlink(state_->path.c_str());
  }
  return nullptr;
}

int Listener::native_handle() const { return state_ ? state_->fd : -1; }

const std::string& Listener::path() const {
  static const std::string& kEmpty = *new std::string();
  return state_ ? state_->path : kEmpty;
}

// ---------------------------------------------------------------- Listen, Dial

Result<Listener> Listen(std::string_view name) {
  // Read once, so that the directory created and the path bound agree even if SetSocketDir runs
  // meanwhile.
  const std::string dir = SocketDir();
  const std::string path = JoinPath(dir, std::string(name) + ".sock");
  if (path.size() > MaxSocketPathLength()) return Fail(TooLong("listen", path));
  // An empty directory makes the socket path relative, hence the check of ".".
  RETURN_IF_ERROR(MakeDirs(dir.empty() ? "." : dir));

  // A socket file left behind by a crashed run would make bind fail.
  (void)::unlink(path.c_str());

  auto st = std::make_shared<Listener::State>(path);
  st->fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (st->fd < 0) return Fail(errors::PathErrorFromErrno("listen", path, errno));
  sockaddr_un sa;
  const socklen_t len = MakeAddr(path, sa);
  if (::bind(st->fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    return Fail(errors::PathErrorFromErrno("listen", path, errno));
  }
  struct stat file;
  // Taken from the path, because fstat on the descriptor would describe the socket and not its
  // file. If this fails both stay 0, and Close then leaves the file alone.
  if (::lstat(path.c_str(), &file) == 0) {
    st->dev = file.st_dev;
    st->ino = file.st_ino;
  }
  if (::listen(st->fd, SOMAXCONN) != 0) {
    // Saved first, since unlink may overwrite errno.
    const int e = errno;
    ::unlink(path.c_str());
    return Fail(errors::PathErrorFromErrno("listen", path, e));
  }
  return Listener(std::move(st));
}

Result<Conn> Dial(std::string_view name) {
  const std::string path = SocketPath(name);
  if (path.size() > MaxSocketPathLength()) return Fail(TooLong("dial", path));

  auto cs = std::make_shared<Conn::State>();
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(errors::PathErrorFromErrno("dial", path, errno));
  cs->fd.store(fd);  // closed by the state on failure
  NoSigPipe(fd);
  sockaddr_un sa;
  const socklen_t len = MakeAddr(path, sa);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len) != 0) {
    int e = errno;
    if (e != EINTR && e != EINPROGRESS) return Fail(errors::PathErrorFromErrno("dial", path, e));
    // An interrupted connect goes on in the background: wait for its outcome.
    for (;;) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) >= 0) break;
      if (errno != EINTR) return Fail(errors::PathErrorFromErrno("dial", path, errno));
    }
    socklen_t elen = sizeof(e);
    // Writability only says that the attempt has ended; SO_ERROR holds its result, 0 for success.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &e, &elen) != 0) e = errno;
    if (e != 0) return Fail(errors::PathErrorFromErrno("dial", path, e));
  }
  cs->local_name = LocalAddrText(fd);
  // The connection id stays empty, which marks the dialling side.
  cs->remote_name = path;
  return Conn(std::move(cs));
}

}  // namespace lumora::core::ipc
