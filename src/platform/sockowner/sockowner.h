// The user that owns the other end of a loopback TCP connection.
//
// A server on a loopback address learns only the peer's address and port
// from accept. `LoopbackPeerUID(peer, server_end)` finds the connected socket
// of this machine whose local end is the peer's address and port
// ("127.0.0.1:52814", "[::1]:52814") and, when `server_end` is given, whose
// other end is the server's, and gives the user id that owns it. On Linux that
// is the socket table of /proc/net/tcp and /proc/net/tcp6 (the "uid" column
// of that line; listening sockets and ends in TIME_WAIT, which the table
// lists as root's, are never taken); on macOS the same answer comes from the
// system's table of sockets per process, which this build does not have.
// `PeerIsThisUser` compares it with this process's effective user id.
// `LoopbackPeerPID` gives the process that holds that socket: on Linux the
// process with a descriptor on the line's socket inode (/proc/PID/fd links
// "socket:[<inode>]"; only processes whose descriptors this user may read are
// seen). A socket that several processes share (inherited descriptors) gives
// the first one found, this process first.
//
// Errors: ErrPeerNotFound when no socket of this machine has that local end
// (the peer has gone, or is not on this machine), an error for an address
// that is not an IP literal with a port, and the read error of the table.
// Reads a few small files; any thread.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "core/errors/error.h"

namespace lumora::platform::sockowner {

inline const Error& ErrPeerNotFound = errors::Sentinel("no socket with that local address");

Result<uid_t> LoopbackPeerUID(std::string_view peer, std::string_view server_end = {});

Result<pid_t> LoopbackPeerPID(std::string_view peer, std::string_view server_end = {});

// False on any error.
bool PeerIsThisUser(std::string_view peer, std::string_view server_end = {});

}  // namespace lumora::platform::sockowner
