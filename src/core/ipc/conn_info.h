// The peer's identity in request contexts, and the hooks through which the
// servers put it there.
//
// Request handlers of the user-interface API, the game SDK service and the
// mini-game service read `ConnInfoFromContext(ctx)` to accept or refuse a
// caller, to pick the account of a platform call or to tag their log records.
// The servers attach the record with the hooks below, in a form that needs
// neither Asio nor gRPC here:
//
// - HTTP servers (Beast) call `ConnContextInjector` once per accepted
//   connection, when it starts, with the server's connection context and the
//   connection (an ipc::Conn, or the descriptor that the server's own acceptor
//   took from a Listener's socket). A Unix-domain connection gets its
//   {ProcessID, ConnectionID} attached; any other connection (loopback TCP)
//   leaves the context unchanged.
// - gRPC servers accept from a Listener themselves, `RememberPeerFd` the
//   connection's record under its descriptor, hand the descriptor to gRPC
//   (whose peer text then reads "fd:<N>") and call the unary or stream
//   injector with the call's context and peer text. The newest record of a
//   descriptor number wins, since numbers are reused; `ForgetPeerFd` clears
//   one when its connection closes, and `SweepPeerFds` those whose
//   descriptor has been closed. A loopback TCP peer ("ipv4:127.0.0.1:52814")
//   gives {ProcessID 0, ConnectionID "52814"}.
//
// Records are copied into and out of contexts, never shared. Everything here is
// thread-safe.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "core/context/context.h"
#include "core/ipc/ipc.h"

namespace lumora::core::ipc {

// A context that carries a copy of `info`; an absent record returns `ctx`
// unchanged.
Context WithConnInfo(const Context& ctx, const std::optional<ConnInfo>& info);
// A copy of the carried record, or none.
std::optional<ConnInfo> ConnInfoFromContext(const Context& ctx);
// The same without a copy: null when none; valid while `ctx` lives.
const ConnInfo* ConnInfoIn(const Context& ctx);

// ---------------------------------------------------------------- HTTP

// `ctx` with the connection's {ProcessID, ConnectionID} attached.
Context ConnContextInjector(const Context& ctx, const Conn& conn);
// For a connection accepted by a server's own acceptor: when `fd` is a
// Unix-domain socket, `ctx` with {its peer's process id, a new connection id}
// attached; otherwise `ctx` unchanged. Call it once per connection.
Context ConnContextInjector(const Context& ctx, int fd);
// The record that the descriptor form attaches: none for a descriptor that is
// not a Unix-domain socket. Each call makes a new connection id.
std::optional<ConnInfo> AcceptedConnInfo(int fd);

// ---------------------------------------------------------------- gRPC

// Remembers the record of a connection whose descriptor goes to gRPC.
void RememberPeerFd(int fd, ConnInfo info);
// Forgets the record of a descriptor.
void ForgetPeerFd(int fd);
// Forgets the records whose descriptor has been closed since (or is another
// socket now: the number was reused without a new record); how many. gRPC
// closes the descriptors it was given without telling, so a server that
// hands them sweeps now and then. Records of the descriptors still open are
// kept.
std::size_t SweepPeerFds();
// The records held now.
std::size_t NumPeerFds();

// The record for a gRPC peer text: "fd:<N>" gives the remembered record of
// descriptor N; a TCP peer ("ipv4:<addr>:<port>", "ipv6:[<addr>]:<port>") whose
// port is a decimal number gives {0, "<port>"}; anything else gives none.
std::optional<ConnInfo> GetConnInfoFromPeer(std::string_view peer);

// The context to run a unary handler with: `ctx` carrying the peer's record
// when GetConnInfoFromPeer finds one, else `ctx` unchanged (also for an empty
// peer text).
Context UnaryServerConnInfoInjector(const Context& ctx, std::string_view peer);
// For a streaming call: the context that the wrapped stream answers, when the
// peer's record is found; none when the handler is to get the call's own
// stream unchanged.
std::optional<Context> StreamServerConnInfoInjector(const Context& ctx, std::string_view peer);

}  // namespace lumora::core::ipc
