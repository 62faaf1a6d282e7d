/*
 * Provides one listener interface over two kinds of stream socket: an existing ipc listener
 * wrapped by FromIPC, and a TCP socket that ListenTCP parses, binds and opens. Either way Accept
 * hands out a raw descriptor, which the caller then owns, together with the addresses. The TCP
 * side lets one thread close the listener while others are blocked accepting: a closed flag, a
 * count of running accepts and the descriptor share one mutex, and whoever finishes last closes
 * the descriptor.
 */
#include "core/netx/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <tuple>

#include "core/ipc/accept_retry.h"

namespace lumora::core::netx {
namespace {

class IPCListener final : public Listener {
 public:
  // l_ is declared before path_ and so is initialised first. The path is read from l_ because l
  // has been moved from by then.
  explicit IPCListener(ipc::Listener l) : l_(std::move(l)), path_(l_.path()) {}
  Result<Accepted> Accept() override {
    ASSIGN_OR_RETURN(ipc::Conn conn, l_.Accept());
    Accepted a;
    // Info is read while conn still holds its descriptor; Release then gives that up to the
    // caller.
    a.info = conn.Info();
    // The listener's own path stands in as the remote address.
    a.remote_addr = path_;
    a.fd = conn.Release();
    return a;
  }
  Error Close() override { return l_.Close(); }
  std::string Network() const override { return "unix"; }
  std::string Addr() const override { return path_; }

 private:
  ipc::Listener l_;
  std::string path_;
};

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    inet_ntop(AF_INET, &in.sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
  inet_ntop(AF_INET6, &in6.sin6_addr, host, sizeof host);
  return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6.sin6_port));
}

class TCPListener final : public Listener {
 public:
  TCPListener(int fd, std::string addr) : fd_(fd), addr_(std::move(addr)) {}
  ~TCPListener() override {
    (void)Close();
    // If Close has already closed the descriptor, CloseFdLocked finds -1 and does nothing.
    std::lock_guard lock(mu_);
    CloseFdLocked();
  }

  Result<Accepted> Accept() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return Fail(ipc::ErrClosed);
      // Counted before the lock is released, so a Close arriving now leaves the descriptor open
      // for this call.
      ++accepting_;
    }
    // Runs without the lock; a blocked accept would otherwise keep Close from ever reaching its
    // shutdown.
    Result<Accepted> r = AcceptLoop();
    std::lock_guard lock(mu_);
    // The last Accept to leave closes the descriptor that Close had to leave open.
    if (--accepting_ == 0 && closed_) CloseFdLocked();
    // A connection that came in while Close ran is dropped, so no caller gets one from a closed
    // listener.
    if (r && closed_) {
      ::close(r->fd);
      return Fail(ipc::ErrClosed);
    }
    return r;
  }

  // Wakes an accept blocked in another thread (shutdown of a listening socket
  // does that); the descriptor itself is closed once no Accept uses it, so a
  // waking Accept never meets a reused descriptor number.
  Error Close() override {
    std::lock_guard lock(mu_);
    if (closed_) return ipc::ErrClosed;
    closed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accepting_ == 0) CloseFdLocked();
    return nullptr;
  }

  std::string Network() const override { return "tcp"; }
  std::string Addr() const override { return addr_; }

 private:
  Result<Accepted> AcceptLoop() {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        ipc::NoSigPipe(fd);
        sockaddr_storage local{};
        socklen_t local_len = sizeof local;
        std::string local_addr =
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) == 0
                ? FormatAddr(local)
                : addr_;
        return Accepted{fd, std::nullopt, FormatAddr(ss), std::move(local_addr)};
      }
      // Saved at once, because later calls, the locking included, may change errno.
      int e = errno;
      {
        std::lock_guard lock(mu_);
        // Checked before the error code, so an accept woken by Close reports ErrClosed and not the
        // errno of the shutdown.
        if (closed_) return Fail(ipc::ErrClosed);
      }
      if (e == EINTR) continue;
      // As it comes, the listener open: the serving loop decides.
      return Fail(errors::Wrap(errors::FromErrno(e), "accept tcp " + addr_));
    }
  }

  // The caller holds mu_. Setting -1 makes a repeated call harmless, where closing the old number
  // again could hit an unrelated descriptor.
  void CloseFdLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  bool closed_ = false;  // guarded by mu_
  int accepting_ = 0;    // guarded by mu_
  int fd_;               // closed under mu_; read without it only while accepting_ > 0
  std::string addr_;
};

}  // namespace

std::unique_ptr<Listener> FromIPC(ipc::Listener listener) {
  return std::make_unique<IPCListener>(std::move(listener));
}

// Splits without judging either part: ":80" gives an empty host, and the port may be any text. An
// IPv6 host needs brackets: "[::1]:80" gives "::1" and "80", while "::1:80" is refused for its
// colons.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  auto bad = [&](const char* why) { return Fail(errors::Newf("address {}: {}", address, why)); };
  std::string host;
  std::string_view rest;
  if (!address.empty() && address.front() == '[') {
    auto end = address.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    host = std::string(address.substr(1, end - 1));
    rest = address.substr(end + 1);
    if (rest.empty() || rest.front() != ':') return bad("missing port in address");
    rest.remove_prefix(1);
  } else {
    auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    host = std::string(address.substr(0, colon));
    if (host.find(':') != std::string::npos) return bad("too many colons in address");
    rest = address.substr(colon + 1);
  }
  return std::make_pair(host, std::string(rest));
}

Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address) {
  auto fail = [&](Error cause) {
    return Fail(errors::Wrap(std::move(cause), "listen tcp " + std::string(address)));
  };
  ASSIGN_OR_RETURN(auto hp, SplitHostPort(address));
  unsigned port = 0;
  const std::string& ps = hp.second;
  auto [end, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  // The whole text must be digits, so "80x" fails because parsing stops early. 65536 is refused,
  // and 0 is allowed.
  if (ps.empty() || ec != std::errc() || end != ps.data() + ps.size() || port > 65535) {
    return fail(errors::New("invalid port"));
  }
  sockaddr_storage ss{};
  socklen_t len;
  // No host means all IPv4 interfaces.
  std::string host = hp.first.empty() ? "0.0.0.0" : hp.first;
  auto* in = reinterpret_cast<sockaddr_in*>(&ss);
  auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
  // in and in6 view the same storage, and the family is set only after a successful parse. Names
  // are not looked up, so "localhost" is refused.
  if (inet_pton(AF_INET, host.c_str(), &in->sin_addr) == 1) {
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
  } else if (inet_pton(AF_INET6, host.c_str(), &in6->sin6_addr) == 1) {
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
  } else {
    return fail(errors::New("host is not an IP address"));
  }
  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(errors::FromErrno(errno));
  // SO_REUSEADDR lets a restarted process bind again while old connections on the port are still
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // Kept before close, which may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(errors::FromErrno(e));
  }
  // The address is read back from the socket, since for port 0 the system picks the port and Addr
  // must show the real one.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  return std::unique_ptr<Listener>(std::make_unique<TCPListener>(fd, FormatAddr(bound)));
}

}  // namespace lumora::core::netx
