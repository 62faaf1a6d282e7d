// The gRPC server of the game SDK: the service `lumsdk.LumSDK` and the feature
// service `lumsdk.relation.Relation` (its five methods run the unary chain and
// answer UNIMPLEMENTED "method <Name> not implemented" until the relation
// features serve them).
//
// `New` builds and starts a server with no listening port; connections are
// handed to it as descriptors (grpc::AddInsecureChannelFromFd, src/app), and
// each connection's peer record is found by the call's peer text "fd:<N>"
// (core/ipc GetConnInfoFromPeer). Returns null when gRPC cannot build it. The
// caller owns the server; include <grpcpp/server.h> where it is destroyed.
//
// gRPC's own interceptors cannot give a handler another context, so every
// call runs our own chain around the handler, with a Context made for the
// call (the incoming metadata, the call's deadline):
//   unary:  connection info -> request logging -> failure recovery ->
//           session (lumsdk_session::ServerUnaryInterceptor) -> handler
//   stream: connection info -> request logging -> failure recovery ->
//           session (lumsdk_session::ServerStreamInterceptor) -> handler
// The chain's other members (operation records, account identity) join it
// with the features that need them.
//
// Handlers: `HealthCheck` and `SessionCheck` answer empty (SessionCheck
// passes only with a valid session, checked by the chain). `Init` (holding
// the account store's game-start lock) creates the game's `Session` (a new
// random id, the connection's peer pid, the active account, the host name),
// asks the platform to accept the client (lumsdk::Init with the game
// session) and answers {client_id, app_id as decimal text, openid,
// oauth_api_host = setting 202, session_id, clock_skew = the server clock
// offset, sdk_open_urls}; a refusal is UNKNOWN with its text and saves no
// session. A REL caller whose pid the PC game manager does not know as a game
// of that client id (the installed process check) is logged at ERROR "game is
// not running by Lumora" and served. `Stream` hands the call to
// lumsdk_stream::Accept (its refusal: UNKNOWN with the text) and ends when the
// stream's context or the call ends. Every other method answers
// UNIMPLEMENTED "method <Name> not implemented" once the chain lets it
// through.
//
// A stream's reads and writes are gRPC callbacks (the callback API's bidi
// reactor): no thread waits per stream. Sends are queued (at most
// kMaxQueuedSends per stream) and written one at a time. The reactor finishes
// only once no write is in flight and ends only after gRPC has completed its
// outstanding read, so nothing refers to a finished call.
//
// Threads: calls run on gRPC's callback threads; `Init` blocks its callback
// for the platform call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context/context.h"

namespace grpc {
class Server;
}

namespace lumora::lumsdk::lumsdk_grpc {

std::unique_ptr<grpc::Server> New();

// Messages a stream may hold unwritten; more sends fail.
inline constexpr std::size_t kMaxQueuedSends = 1024;

// Whether the PC game manager knows `pid` as a running game of `client_id`
// (start-up installs pcgamemgr::Manager::HasProcessID). None installed: no pid
// is known.
using ProcessCheck = std::function<bool(const std::string& client_id, std::uint32_t pid)>;
void SetProcessCheck(ProcessCheck check);

namespace testing {
// Makes Init answer `host` as oauth_api_host until destroyed.
class ScopedOAuthHost {
 public:
  explicit ScopedOAuthHost(std::string host);
  ~ScopedOAuthHost();
  ScopedOAuthHost(const ScopedOAuthHost&) = delete;
  ScopedOAuthHost& operator=(const ScopedOAuthHost&) = delete;
};

// Called by every handler with the method name and the handler's context
// while one lives (one at a time).
class ScopedHandlerProbe {
 public:
  using Probe = std::function<void(std::string_view method, const Context& ctx)>;
  explicit ScopedHandlerProbe(Probe probe);
  ~ScopedHandlerProbe();
  ScopedHandlerProbe(const ScopedHandlerProbe&) = delete;
  ScopedHandlerProbe& operator=(const ScopedHandlerProbe&) = delete;
};
}  // namespace testing

}  // namespace lumora::lumsdk::lumsdk_grpc
