// The user that owns the other end of a loopback TCP connection.
//
// A server on a loopback address learns only the peer's address and port
// from accept. `LoopbackPeerUID(peer)` finds the socket of this machine whose
// local end is that address and port ("127.0.0.1:52814", "[::1]:52814") and
// gives the user id that owns it. On Linux that is the socket table of
// /proc/net/tcp and /proc/net/tcp6 (the "uid" column of the line whose
// local address is the peer's); on macOS the same answer comes from the
// system's table of sockets per process, which this build does not have.
// `PeerIsThisUser` compares it with this process's effective user id.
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

Result<uid_t> LoopbackPeerUID(std::string_view peer);

// False on any error.
bool PeerIsThisUser(std::string_view peer);

}  // namespace lumora::platform::sockowner
