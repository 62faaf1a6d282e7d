// Local IPC: named Unix-domain stream sockets with peer identity.
//
// The user interface, games built with the game SDK and the mini-game runtime
// talk to the back end over Unix-domain stream sockets in one directory, the
// socket directory. `Listen(name)` listens on "<dir>/<name>.sock" and `Dial(name)`
// connects to it (names: core/ipc/ipc_name.h). Every connection knows who is on
// the other end: the peer's process id, read from the socket itself
// (SO_PEERCRED) the first time it is asked for and kept, and on the accepting
// side a connection id that is unique within the process: 32 lower-case hex
// digits, the accept time in nanoseconds since the Unix epoch (8 bytes big
// endian) followed by a process-wide accept counter (8 bytes big endian, the
// first accept gets 1). Ids sort roughly by accept time and say nothing across
// restarts.
//
// The socket directory is one process-wide value, replaced as a whole. Until
// start-up sets it (SetSocketDir, with the run directory's socket directory) it
// is $TMPDIR, or "/tmp" when that is empty. Every Listen and Dial reads the
// value current at its call.
//
// Listen creates the socket directory and its missing parents with mode 0755
// (who may connect is decided by the peer checks of the servers), removes whatever file sits at the
// socket path (a socket left behind by a crashed run), and listens. Closing the
// listener removes its socket file, unless another listener has replaced it in
// the meantime.
//
// Errors are the system's, wrapped with the operation and the path
// ("listen /run/ipc/x.sock: Address already in use"). A socket path longer than
// the system's limit for Unix-domain socket paths (MaxSocketPathLength) fails
// with an error that names the path and the limit, for Listen and Dial alike.
// An unreadable peer process id is not an error: it reads as 0.
//
// Threads: Conn and Listener are move-only owners of one descriptor each.
// Listener::Accept may block in one thread while another calls Close, which
// wakes it with ErrClosed. On a Conn, one thread may read while another writes;
// Close must not race with a Read or Write in progress (bound them with
// deadlines instead). ProcessID, ConnectionID, Info and the addresses are
// thread-safe; concurrent first calls of ProcessID read the option once and all
// see the same value.
//
// The HTTP (Beast) and gRPC servers take the descriptors over: see
// Listener::native_handle, Conn::Release and core/ipc/conn_info.h for the hooks
// that put a connection's identity into request contexts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/errors/error.h"

namespace lumora::core::ipc {

// Read or Write on a closed Conn, Accept on a closed Listener.
inline const Error& ErrClosed = errors::Sentinel("use of closed network connection");
// A Read or Write whose deadline has passed.
inline const Error& ErrDeadlineExceeded = errors::Sentinel("i/o timeout");

// ---------------------------------------------------------------- directory

// The current socket directory.
std::string SocketDir();
// Replaces the socket directory; later Listen and Dial calls use it.
void SetSocketDir(std::string dir);
// "<SocketDir()>/<name>.sock".
std::string SocketPath(std::string_view name);
// The longest socket path the system accepts, in bytes (107 on Linux).
std::size_t MaxSocketPathLength();

// ---------------------------------------------------------------- identity

// The identity of one peer, carried in request contexts; a small value that is
// copied, never shared.
struct ConnInfo {
  std::uint32_t process_id = 0;  // the peer's process id; 0 when it cannot be read
  std::string connection_id;     // empty on the dialling side

  friend bool operator==(const ConnInfo&, const ConnInfo&) = default;
};

// A new connection id; advances the process-wide accept counter.
std::string NewConnectionID();

// The process id of the peer of a connected Unix-domain socket (SO_PEERCRED),
// or 0 when it cannot be read (not a Unix socket, closed descriptor).
std::uint32_t PeerProcessID(int fd);

// This process's id, read once (and again in a child after fork): the
// servers compare every request's peer with it.
std::uint32_t OwnProcessID();

// A socket address. For a connection's remote end it also answers the peer's
// process id (read through the connection, once) and the connection id.
class Addr {
 public:
  Addr() = default;
  Addr(std::string network, std::string name, std::function<std::uint32_t()> pid_func = {},
       std::string connection_id = {});

  // "unix".
  const std::string& Network() const { return network_; }
  // The address as the system reports it (a socket path; empty for an
  // unnamed socket).
  const std::string& String() const { return name_; }
  // The peer's process id; 0 for an address that has none.
  std::uint32_t ProcessID() const { return pid_func_ ? pid_func_() : 0; }
  const std::string& ConnectionID() const { return connection_id_; }
  // "unix(/run/ipc/lumpc_cn_http.sock) pid=4242".
  std::string DebugString() const;

 private:
  std::string network_;
  std::string name_;
  std::function<std::uint32_t()> pid_func_;
  std::string connection_id_;
};

// ---------------------------------------------------------------- connections

// A point in time after which Read or Write fail with ErrDeadlineExceeded;
// the default value means "no deadline".
using Deadline = std::chrono::steady_clock::time_point;

// One Unix-domain stream connection, accepted or dialled. Owns its descriptor
// and closes it when destroyed. A default-made Conn is closed.
class Conn {
 public:
  Conn();
  ~Conn();
  Conn(Conn&&) noexcept;
  Conn& operator=(Conn&&) noexcept;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads at most buf.size() bytes; 0 means the peer closed its end.
  Result<std::size_t> Read(std::span<char> buf);
  // Writes all of `data` (or fails); never raises SIGPIPE.
  Result<std::size_t> Write(std::string_view data);
  // Closes the descriptor. A second Close gives ErrClosed.
  Error Close();

  Addr LocalAddr() const;
  // The remote end: network "unix", the peer's address text, this
  // connection's ProcessID and ConnectionID.
  Addr RemoteAddr() const;

  Error SetDeadline(Deadline t);
  Error SetReadDeadline(Deadline t);
  Error SetWriteDeadline(Deadline t);

  // The peer's process id: the server's on a dialled connection, the client's
  // on an accepted one. Read from the socket on the first call only.
  std::uint32_t ProcessID() const;
  // The connection id; empty on a dialled connection.
  const std::string& ConnectionID() const;
  // The process id of the server behind a dialled connection as the server
  // side reports it; not available on this platform, so always 0.
  std::uint32_t ServerProcessID() const { return 0; }
  // {ProcessID(), ConnectionID()}.
  ConnInfo Info() const;

  // The descriptor, still owned by the connection; -1 when closed.
  int native_handle() const;
  // Gives the descriptor away (to an Asio socket or a gRPC channel). The peer's
  // process id is read first, so ProcessID, Info and the remote address keep
  // answering; Read and Write fail with ErrClosed afterwards. -1 when closed.
  int Release();

  struct State;

 private:
  friend class Listener;
  friend Result<Conn> Dial(std::string_view name);
  explicit Conn(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// A `Conn` seen from the dialling side (ServerProcessID included).
using ClientConn = Conn;

// A listening Unix-domain socket.
class Listener {
 public:
  Listener();
  ~Listener();  // closes, as Close does
  Listener(Listener&&) noexcept;
  Listener& operator=(Listener&&) noexcept;
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection and gives it a new connection id. After
  // Close (or when Close is called while waiting): ErrClosed. A failure of
  // the system's accept is returned as it comes (EMFILE, ENFILE and
  // ECONNABORTED included; the listener stays open), for the serving loop to
  // judge (accept_retry.h); only EINTR is tried again.
  Result<Conn> Accept();
  // Network "unix" and the socket path.
  ipc::Addr Addr() const;
  // Stops listening and removes the socket file (when it is still this
  // listener's). Wakes a waiting Accept. A second Close gives ErrClosed.
  Error Close();

  // The listening descriptor, for a server that accepts by itself (an Asio
  // acceptor that is handed a duplicate, say). Still owned by the listener.
  int native_handle() const;
  // The socket path.
  const std::string& path() const;

  struct State;

 private:
  friend Result<Listener> Listen(std::string_view name);
  explicit Listener(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
};

// Listens on "<SocketDir()>/<name>.sock" (see the header comment).
Result<Listener> Listen(std::string_view name);

// Connects to "<SocketDir()>/<name>.sock", with no time-out of its own. Fails
// when no socket file exists or nobody listens on it.
Result<Conn> Dial(std::string_view name);

}  // namespace lumora::core::ipc
