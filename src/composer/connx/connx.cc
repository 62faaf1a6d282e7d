/*
 * Turns a "host:port" text into a connected, blocking TCP socket whose reads and writes can time
 * out. A dial parses the address, resolves the name and narrows the result to one IPv4 address
 * where it can; DialAddress then walks the candidates and ConnectOne makes a single non-blocking
 * attempt. One deadline, fixed before the name is resolved, covers the whole dial, so a later
 * address gets the time that earlier ones left. The connection handler and the random generator
 * are shared by the process, under a mutex of their own; a connection's socket and deadlines
 * belong to its TcpConn and have no lock.
 */
#include "composer/connx/connx.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <random>

namespace lumora::composer::connx {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The first 12 bytes of an IPv4 address in mapped 16-byte form; the four IPv4 bytes follow at
// indexes 12 to 15.
constexpr std::array<std::uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255};

Error AddrError(std::string_view address, std::string_view what) {
  return errors::Newf("address {}: {}", address, what);
}

std::string SockaddrText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    return JoinHostPort(buf, std::to_string(ntohs(a->sin6_port)));
  }
  return "";
}

// Returns the length that belongs to the family, since connect needs that and not the larger size
// of sockaddr_storage. A size other than 4 is handled as 16 bytes.
socklen_t ToSockaddr(const IP& ip, std::uint16_t port, sockaddr_storage& ss) {
  // Clears the fields not set below, such as the IPv6 flow label and scope id.
  std::memset(&ss, 0, sizeof ss);
  if (ip.size == 4) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    std::memcpy(&a->sin_addr, ip.bytes.data(), 4);
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  std::memcpy(&a->sin6_addr, ip.bytes.data(), 16);
  return sizeof(sockaddr_in6);
}

// Milliseconds to wait in one poll: at most `slice`, at most until `deadline`.
int PollMillis(Deadline deadline, std::chrono::milliseconds slice) {
  if (!deadline) return static_cast<int>(slice.count());
  // Rounded up, because with 0.4 ms left a truncated 0 would make the calling loop spin until the
  // deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
  // A passed deadline gives a negative count, which poll would take as "wait for ever"; it becomes
  // 0. With a slice of 20 ms, 75 ms left gives 20 and 7 ms left gives 7.
  return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, slice.count()));
}

// Waits until `fd` is ready for `events`; ErrIOTimeout once the deadline passed.
Error WaitReady(int fd, short events, Deadline deadline) {
  // Goes round again after a signal or a slice that ran out. The time left is worked out anew from
  // the fixed deadline, so interruptions do not lengthen the wait.
  for (;;) {
    if (deadline && SteadyClock::now() >= *deadline) return ErrIOTimeout;
    pollfd p{fd, events, 0};
    // The one-hour slice keeps the millisecond count within an int for a distant deadline; without
    // a deadline, -1 blocks until the socket is ready.
    const int rc = ::poll(&p, 1, deadline ? PollMillis(deadline, std::chrono::hours(1)) : -1);
    // An error or hang-up on the socket also counts as ready; the recv or send that follows
    // reports it.
    if (rc > 0) return nullptr;
    if (rc < 0 && errno != EINTR) return errors::FromErrno(errno);
  }
}

// One connection attempt to ip:port, ending at `deadline` or with `ctx`.
Result<int> ConnectOne(const Context& ctx, const IP& ip, std::uint16_t port,
                       SteadyClock::time_point deadline) {
  sockaddr_storage ss{};
  const socklen_t len = ToSockaddr(ip, port, ss);
  const std::string addr = JoinHostPort(ip.String(), std::to_string(port));
  // Non-blocking, so that connect returns at once and the loop below can watch the context and the
  // deadline.
  const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(errors::Wrapf(errors::FromErrno(errno), "dial tcp {}: socket", addr));
  // Error exits after this point go through here, so the descriptor is not leaked. The error is
  // built before the call, so close cannot disturb the errno it was made from.
  auto fail = [&](Error err) {
    ::close(fd);
    return Fail(std::move(err));
  };
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // EINPROGRESS means that the handshake goes on in the background. A connect that returns 0 is
    // already complete and skips the wait.
    if (errno != EINPROGRESS) {
      return fail(errors::Wrapf(errors::FromErrno(errno), "dial tcp {}: connect", addr));
    }
    for (;;) {
      // Checked before the deadline, so when both have ended the caller gets the context's own
      // error.
      if (ctx.Done()) return fail(ctx.Err());
      if (SteadyClock::now() >= deadline) {
        return fail(errors::Wrapf(ErrIOTimeout, "dial tcp {}", addr));
      }
      pollfd p{fd, POLLOUT, 0};
      // Short slices, so that an ended context is seen promptly.
      const int rc = ::poll(&p, 1, PollMillis(deadline, std::chrono::milliseconds(20)));
      if (rc > 0) break;
      if (rc < 0 && errno != EINTR) {
        return fail(errors::Wrapf(errors::FromErrno(errno), "dial tcp {}: poll", addr));
      }
    }
    // A writable socket shows that the attempt has ended, not that it succeeded; SO_ERROR holds
    // the outcome, such as ECONNREFUSED.
    int so_error = 0;
    socklen_t so_len = sizeof so_error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &so_len) != 0) so_error = errno;
    if (so_error != 0) {
      return fail(errors::Wrapf(errors::FromErrno(so_error), "dial tcp {}: connect", addr));
    }
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Turns off Nagle's algorithm, so a small write does not wait for earlier data to be
  // acknowledged.
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The socket is back in blocking mode, which TcpConn needs: its Read and Write would return
  // EAGAIN as a failure. The caller now owns it.
  return fd;
}

bool FamilyAllowed(std::string_view network, const IP& ip) {
  if (network == "tcp4") return ip.To4().has_value();
  if (network == "tcp6") return ip.size == 16 && !ip.To4().has_value();
  return true;
}

// Dials host:port, trying the host's addresses in order (an IP literal is its
// own address); the first success wins, else the first failure is returned.
Result<ConnPtr> DialAddress(const Context& ctx, std::string_view network, const std::string& host,
                            std::uint16_t port, const DialOptions& options,
                            SteadyClock::time_point deadline) {
  std::vector<IP> ips;
  if (std::optional<IP> literal = IP::Parse(host)) {
    ips.push_back(*literal);
  } else {
    ASSIGN_OR_RETURN(ips, options.resolver(ctx, host));
  }
  Error first;
  for (const IP& raw : ips) {
    if (!FamilyAllowed(network, raw)) continue;
    // A mapped address is dialed in its 4-byte form, over an IPv4 socket.
    const IP ip = raw.To4().value_or(raw);
    Result<int> fd = ConnectOne(ctx, ip, port, deadline);
    if (fd.has_value()) return ConnPtr(std::make_unique<TcpConn>(*fd));
    if (!first) first = fd.error();
    if (ctx.Done()) break;
  }
  if (!first) {
    first = errors::Newf("dial {} {}: no suitable address found", network,
                         JoinHostPort(host, std::to_string(port)));
  }
  return Fail(first);
}

std::mutex g_handler_mu;
// Allocated once and not destroyed, so a thread still dialing while static objects are torn down
// can use it. Callers hold g_handler_mu.
ConnHandler& Handler() {
  static auto* h = new ConnHandler();
  return *h;
}

// The generator changes its state with each draw, so drawing needs this lock.
std::mutex g_rand_mu;
// Seeded from the clock on first use, so separate runs make different picks.
std::mt19937_64& RandSource() {
  static auto* r = new std::mt19937_64(
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return *r;
}

}  // namespace

// ---------------------------------------------------------------- addresses

IP IP::V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  // Bytes 4 to 15 stay zero; the defaulted comparison looks at all 16, so equal IPv4 addresses
  // compare equal however they were made.
  IP ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  ip.size = 4;
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  const std::string s(text);
  IP ip;
  if (::inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 4;
    return ip;
  }
  if (::inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.size = 16;
    return ip;
  }
  return std::nullopt;
}

std::optional<IP> IP::To4() const {
  if (size == 4) return *this;
  if (size == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin())) {
    return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  return std::nullopt;
}

// For a set address the text can be read back by Parse; DialRandomIPv4 relies on this when it
// passes its pick on as a host.
std::string IP::String() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (size == 4) return ::inet_ntop(AF_INET, bytes.data(), buf, sizeof buf) ? buf : "";
  if (size == 16) return ::inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf) ? buf : "";
  return "<nil>";
}

Result<std::vector<IP>> SystemResolve(const Context& ctx, const std::string& host) {
  if (ctx.Done()) return Fail(ctx.Err());
  if (std::optional<IP> literal = IP::Parse(host)) return std::vector<IP>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing an address again for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(errors::Newf("lookup {}: {}", host, ::gai_strerror(rc)));
  std::vector<IP> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      ip.size = 4;
    } else if (ai->ai_family == AF_INET6) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      ip.size = 16;
    } else {
      continue;
    }
    // A repeated address would be dialed twice by DialAddress and weigh double in the random pick.
    // The search keeps the resolver's order.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(errors::Newf("lookup {}: no such host", host));
  return out;
}

// Splits the text and leaves the port unchecked: "host:" gives an empty port, which DialRandomIPv4
// refuses later.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address) {
  std::string_view host, port;
  if (!address.empty() && address.front() == '[') {
    const std::size_t end = address.find(']');
    if (end == std::string_view::npos) return Fail(AddrError(address, "missing ']' in address"));
    // In "[::1]:80" the bracket ends at index 4, so index 5 must be the colon; the host is the 3
    // characters from index 1 and the port starts at index 6.
    if (end + 1 >= address.size() || address[end + 1] != ':') {
      return Fail(AddrError(address, "missing port in address"));
    }
    host = address.substr(1, end - 1);
    port = address.substr(end + 2);
  } else {
    const std::size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return Fail(AddrError(address, "missing port in address"));
    host = address.substr(0, colon);
    // The split is at the last colon, so "::1:80" leaves "::1" as host. An IPv6 address without
    // brackets is ambiguous and is refused.
    if (host.find(':') != std::string_view::npos) {
      return Fail(AddrError(address, "too many colons in address"));
    }
    port = address.substr(colon + 1);
  }
  return std::make_pair(std::string(host), std::string(port));
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<IP> PickRandomIPv4(const std::vector<IP>& ips) {
  std::vector<IP> v4;
  for (const IP& ip : ips) {
    if (std::optional<IP> four = ip.To4()) v4.push_back(*four);
  }
  // Must come before the distribution, whose upper bound, size() - 1, would wrap round for an
  // empty list.
  if (v4.empty()) return std::nullopt;
  std::lock_guard lock(g_rand_mu);
  std::uniform_int_distribution<std::size_t> pick(0, v4.size() - 1);
  return v4[pick(RandSource())];
}

// ---------------------------------------------------------------- dialing

void SetConnHandler(ConnHandler handler) {
  // An empty handler turns wrapping off. A dial that has already copied the former handler still
  // uses it.
  std::lock_guard lock(g_handler_mu);
  Handler() = std::move(handler);
}

Result<ConnPtr> DialRandomIPv4(const Context& ctx, std::string_view network,
                               std::string_view address, const DialOptions& options) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(errors::Newf("dial {} {}: unsupported network", network, address));
  }
  ASSIGN_OR_RETURN(auto host_port, SplitHostPort(address));
  const auto& [host, port_text] = host_port;
  std::uint16_t port = 0;
  {
    unsigned long v = 0;
    const auto [p, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), v);
    // The whole text must be a number: "", "80x", "-1" and "http" fail. The range check keeps the
    // cast below from turning 65536 into port 0.
    if (ec != std::errc() || p != port_text.data() + port_text.size() || v > 65535) {
      return Fail(errors::Newf("dial {} {}: unknown port", network, address));
    }
    port = static_cast<std::uint16_t>(v);
  }
  // Set before the lookup, so resolving uses up part of the time: 3 s of lookup leaves 7 s of the
  // default 10 s to connect.
  const SteadyClock::time_point deadline = SteadyClock::now() + options.timeout;
  Result<ConnPtr> conn;
  if (IP::Parse(host)) {
    conn = DialAddress(ctx, network, host, port, options, deadline);
  } else {
    ASSIGN_OR_RETURN(std::vector<IP> ips, options.resolver(ctx, host));
    // With "tcp6" the pick is set aside, since the family filter would refuse it.
    if (std::optional<IP> chosen = PickRandomIPv4(ips); chosen && network != "tcp6") {
      // Passed as text that parses as a literal, so the name is not looked up again and this one
      // address decides the dial.
      conn = DialAddress(ctx, network, chosen->String(), port, options, deadline);
    } else {
      conn = DialAddress(ctx, network, host, port, options, deadline);
    }
  }
  if (!conn.has_value()) return conn;
  ConnHandler handler;
  {
    // Copied under the lock but called outside it, so a slow handler does not hold up other dials
    // and a handler may itself call SetConnHandler.
    std::lock_guard lock(g_handler_mu);
    handler = Handler();
  }
  if (handler) return handler(std::move(*conn));
  return conn;
}

// ---------------------------------------------------------------- TcpConn

TcpConn::TcpConn(int fd) : fd_(fd) {}

TcpConn::~TcpConn() { (void)Close(); }

Error TcpConn::Close() {
  if (fd_ < 0) return nullptr;
  const int fd = fd_;
  // Cleared before closing, so a second Close, or the destructor after one, does nothing and
  // cannot close a descriptor number that has been reused.
  fd_ = -1;
  return ::close(fd) == 0 ? nullptr : errors::FromErrno(errno);
}

std::string TcpConn::LocalAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

// Asks the kernel on each call, so the text is empty once the socket is closed or no longer has a
// peer.
std::string TcpConn::RemoteAddr() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd_ < 0 || ::getpeername(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockaddrText(ss);
}

// A deadline is a point in time and stays in force for later calls until replaced; nullopt removes
// it. A wait already running keeps the value it started with.
Error TcpConn::SetDeadline(Deadline when) {
  read_deadline_ = write_deadline_ = when;
  return nullptr;
}
Error TcpConn::SetReadDeadline(Deadline when) {
  read_deadline_ = when;
  return nullptr;
}
Error TcpConn::SetWriteDeadline(Deadline when) {
  write_deadline_ = when;
  return nullptr;
}

Result<std::size_t> TcpConn::Read(void* buf, std::size_t n) {
  if (fd_ < 0) return Fail(errors::New("use of closed network connection"));
  // Returns before recv, though 0 otherwise means the end of the stream.
  if (n == 0) return std::size_t{0};
  for (;;) {
    // The socket blocks, so the time limit has to be applied before recv. A deadline that has
    // passed fails the read even when data is waiting.
    if (read_deadline_) {
      if (Error err = WaitReady(fd_, POLLIN, read_deadline_)) {
        return Fail(errors::Wrapf(err, "read tcp {}->{}", LocalAddr(), RemoteAddr()));
      }
    }
    const ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return Fail(
        errors::Wrapf(errors::FromErrno(errno), "read tcp {}->{}", LocalAddr(), RemoteAddr()));
  }
}

// Loops because send may take part of the data. The deadline covers the whole write, not each
// send. After an error some bytes may have gone out, and their count is not returned.
Result<std::size_t> TcpConn::Write(const void* data, std::size_t n) {
  if (fd_ < 0) return Fail(errors::New("use of closed network connection"));
  const auto* p = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < n) {
    if (write_deadline_) {
      if (Error err = WaitReady(fd_, POLLOUT, write_deadline_)) {
        return Fail(errors::Wrapf(err, "write tcp {}->{}", LocalAddr(), RemoteAddr()));
      }
    }
    // With MSG_NOSIGNAL a connection closed by the peer gives EPIPE here instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t put = ::send(fd_, p + done, n - done, MSG_NOSIGNAL);
    if (put >= 0) {
      done += static_cast<std::size_t>(put);
      continue;
    }
    if (errno == EINTR) continue;
    return Fail(
        errors::Wrapf(errors::FromErrno(errno), "write tcp {}->{}", LocalAddr(), RemoteAddr()));
  }
  return done;
}

}  // namespace lumora::composer::connx
