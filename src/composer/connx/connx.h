// The install engine's dialer: TCP connections to content servers that
// spread over the server's IPv4 addresses, and a hook that lets the download
// metrics wrap every connection to count its bytes.
//
// DialRandomIPv4(ctx, network, "host:port"):
//   1. splits the address ("[v6]:port" for IPv6 literals); a bad address fails;
//   2. resolves the host (IPv4 and IPv6) with the resolver; a failure is
//      returned unchanged;
//   3. keeps the IPv4 results, 4-byte ones and IPv4 in the mapped 16-byte form
//      (::ffff:a.b.c.d);
//   4. dials, with a connection time-out of 10 s, one of them chosen uniformly
//      at random - or, with no IPv4 result, the unchanged address (resolved
//      again and tried address by address);
//   5. hands the new connection to the connection handler (the metrics'
//      counting wrapper, once the metrics have started), else returns it.
// Each call picks independently, so parallel connections to one host spread
// over its addresses. `network` is "tcp", "tcp4" or "tcp6" (the family
// filter applies to the unchanged-address dial); others are refused.
// Ending the context ends a dial in progress with the context's error.
//
// `Conn` is the connection interface of the engine (Go's net.Conn in shape):
// blocking reads and writes with optional deadlines ("i/o timeout" once
// passed), Close, and the local and remote addresses. `TcpConn` owns a socket.
//
// Thread-safe: DialRandomIPv4 and SetConnHandler from any thread (the random
// choice and the handler are guarded); one Conn is used by one reader and one
// writer at a time.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"

namespace lumora::composer::connx {

using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// The error of a read, write or dial whose deadline passed (wrapped with what
// timed out: "read tcp 127.0.0.1:5000->127.0.0.1:80: i/o timeout").
inline const Error& ErrIOTimeout = errors::Sentinel("i/o timeout");

// An IP address of 4 or 16 bytes.
struct IP {
  std::array<std::uint8_t, 16> bytes{};
  std::uint8_t size = 0;

  static IP V4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d);
  static std::optional<IP> Parse(std::string_view text);  // dotted quad or IPv6 text
  // The 4-byte form of an IPv4 address (also of the mapped 16-byte form).
  std::optional<IP> To4() const;
  std::string String() const;
  friend bool operator==(const IP&, const IP&) = default;
};

using Resolver =
    std::function<Result<std::vector<IP>>(const Context& ctx, const std::string& host)>;
// getaddrinfo(3) for IPv4 and IPv6; an IP literal resolves to itself.
Result<std::vector<IP>> SystemResolve(const Context& ctx, const std::string& host);

class Conn {
 public:
  virtual ~Conn() = default;
  // Up to `n` bytes; 0 at the end of the stream.
  virtual Result<std::size_t> Read(void* buf, std::size_t n) = 0;
  // All `n` bytes (the count), or an error.
  virtual Result<std::size_t> Write(const void* data, std::size_t n) = 0;
  virtual Error Close() = 0;
  virtual std::string LocalAddr() const = 0;
  virtual std::string RemoteAddr() const = 0;
  virtual Error SetDeadline(Deadline when) = 0;
  virtual Error SetReadDeadline(Deadline when) = 0;
  virtual Error SetWriteDeadline(Deadline when) = 0;
  // The socket, for code that must poll it; -1 when closed.
  virtual int Fd() const = 0;
};
using ConnPtr = std::unique_ptr<Conn>;

class TcpConn final : public Conn {
 public:
  explicit TcpConn(int fd);  // takes ownership of a connected socket
  ~TcpConn() override;
  Result<std::size_t> Read(void* buf, std::size_t n) override;
  Result<std::size_t> Write(const void* data, std::size_t n) override;
  Error Close() override;
  std::string LocalAddr() const override;
  std::string RemoteAddr() const override;
  Error SetDeadline(Deadline when) override;
  Error SetReadDeadline(Deadline when) override;
  Error SetWriteDeadline(Deadline when) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  Deadline read_deadline_;
  Deadline write_deadline_;
};

// Takes a new connection and returns the one to use (null: none).
using ConnHandler = std::function<ConnPtr(ConnPtr)>;
void SetConnHandler(ConnHandler handler);

struct DialOptions {
  Resolver resolver = SystemResolve;
  std::chrono::nanoseconds timeout = std::chrono::seconds(10);
};

Result<ConnPtr> DialRandomIPv4(const Context& ctx, std::string_view network,
                               std::string_view address, const DialOptions& options = {});

// "host:port" or "[host]:port" into its two parts.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);
// The inverse; a host that contains ':' goes in square brackets.
std::string JoinHostPort(std::string_view host, std::string_view port);

// One of the IPv4 addresses among `ips`, chosen at random (none without one).
std::optional<IP> PickRandomIPv4(const std::vector<IP>& ips);

}  // namespace lumora::composer::connx
