// Stream listeners that servers accept from: Unix-domain sockets of ipc and
// loopback TCP ports, behind one small interface.
//
// A server takes a `Listener` (owned through unique_ptr) and calls `Accept` in
// a loop on its own thread; `Close`, from any thread, stops listening and wakes
// a waiting `Accept`, which then fails with ipc::ErrClosed. Each accepted
// connection comes as a descriptor that the caller owns from then on, with the
// peer's identity when the connection is a Unix-domain one (ConnInfo: process
// id and connection id) and the remote address text.
//
// `ListenTCP("127.0.0.1:0")` lets the system choose the port; `Addr()` gives
// the address actually bound ("127.0.0.1:41237"). Errors are the system's,
// wrapped with the operation and address ("listen tcp 127.0.0.1:17120: Address
// already in use").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors/error.h"
#include "core/ipc/ipc.h"

namespace lumora::core::netx {

// One accepted connection; the descriptor belongs to the receiver.
struct Accepted {
  int fd = -1;
  std::optional<ipc::ConnInfo> info;  // Unix-domain connections only
  std::string remote_addr;            // "127.0.0.1:52814"; the socket path for Unix
  std::string local_addr;             // this end of a TCP connection: "127.0.0.1:17107"
};

class Listener {
 public:
  virtual ~Listener() = default;
  // Blocks for the next connection; ipc::ErrClosed once closed. Other
  // failures of the system's accept (a shortage of descriptors or memory, a
  // peer that gave up) are returned as they come, the listener still open:
  // the serving loop tries again (ipc/accept_retry.h).
  virtual Result<Accepted> Accept() = 0;
  // Stops listening; a second call gives ipc::ErrClosed.
  virtual Error Close() = 0;
  // "unix" or "tcp".
  virtual std::string Network() const = 0;
  // The socket path or "host:port".
  virtual std::string Addr() const = 0;
};

// Wraps an ipc listener (closing it removes the socket file, as ipc does).
std::unique_ptr<Listener> FromIPC(ipc::Listener listener);

// Listens on "host:port" (an IPv4 or IPv6 literal; port 0 lets the system
// choose).
Result<std::unique_ptr<Listener>> ListenTCP(std::string_view address);

// Splits "host:port" or "[v6]:port"; fails without a port.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view address);

}  // namespace lumora::core::netx

namespace lumora {
namespace netx = core::netx;
}
