// The user that owns the other end of a loopback TCP connection, and the
// owner check that every loopback listener of the back end applies.
//
// A server on a loopback address learns only the peer's address and port
// from accept. `LoopbackPeerSocket(peer, server_end)` finds the connected
// socket of this machine whose local end is the peer's address and port
// ("127.0.0.1:52814", "[::1]:52814") and, when `server_end` is given, whose
// other end is the server's, and gives the user id that owns it with the
// socket's inode. On Linux the kernel answers that through its socket
// diagnostics (sock_diag netlink, one request for the exact address pair, or
// a dump of the table when `server_end` is not given); no file of /proc is
// read. Listening sockets and ends in TIME_WAIT (which the kernel reports as
// root's) are never taken. An IPv4 peer may be a dual-stack IPv6 socket,
// which is found too. On macOS the same answer comes from the system's table
// of sockets per process, which this build does not have.
//
// `PeerIsThisUser` compares that user with this process's effective user id;
// it is the owner check of every loopback TCP listener that hands out a
// secret, takes a call or drives a process: a peer of another user (or one
// whose owner cannot be found) is refused.
//
// `SocketHolders(inodes)` gives the process that holds each of those socket
// inodes, in one pass over /proc (the /proc/PID/fd links
// "socket:[<inode>]"; only processes whose descriptors this user may read are
// seen; this process is looked at first). A socket that several processes
// share (inherited descriptors) gives the first one found. It is the slow
// part: a server asks it once for a batch of waiting connections, off its
// accept path. `LoopbackPeerPID` is the two together for a single peer.
//
// Errors: ErrPeerNotFound when no socket of this machine has that local end
// (the peer has gone, or is not on this machine), an error for an address
// that is not an IP literal with a port, and the netlink or /proc error.
// Any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string_view>
#include <vector>

#include "core/errors/error.h"

namespace lumora::platform::sockowner {

inline const Error& ErrPeerNotFound = errors::Sentinel("no socket with that local address");

struct PeerSocket {
  uid_t uid = 0;
  std::uint64_t inode = 0;
};

Result<PeerSocket> LoopbackPeerSocket(std::string_view peer, std::string_view server_end = {});

Result<uid_t> LoopbackPeerUID(std::string_view peer, std::string_view server_end = {});

Result<pid_t> LoopbackPeerPID(std::string_view peer, std::string_view server_end = {});

// False on any error.
bool PeerIsThisUser(std::string_view peer, std::string_view server_end = {});

// The holder of each inode that some readable process holds; inodes not found
// are left out. One pass over /proc.
Result<std::map<std::uint64_t, pid_t>> SocketHolders(const std::vector<std::uint64_t>& inodes);

namespace testing {
// The passes over /proc made so far by this process (SocketHolders and
// LoopbackPeerPID), and those made on the calling thread.
std::uint64_t ProcScans();
std::uint64_t ProcScansOnThisThread();
}  // namespace testing

}  // namespace lumora::platform::sockowner
