// The user-interface API server.
//
// `New` returns an HTTP server (not yet serving) whose handler runs every
// request through, in order: the account expectation check and the
// pass-through proxy to the platform (ui_api/proxy), then the process-wide
// framework server (http_service) with the sixteen services of the user interface, mounted from
// their schema descriptors in a fixed order. Its middleware chain begins with
// the caller check `VerifyRequestProcess`: a routed call (also to a path that
// is not mounted) from another process, or over a connection without a peer
// process id (TCP), gets {"code":1,"error_message":"unauthorized client
// process"} without its body being bound; only "/launcher/handle-second-instance"
// is open to other local processes. "/healthz" answers 200 to anyone.
//
// Services whose owners have not registered answer every method with
// "method <Name> not implemented". An owner installs its implementation with
// `SetServiceImpl`, at any time (calls already running finish on the old one).
// The Launcher's "HandleSecondInstance" is served here: a launch link among the
// arguments (after "--") is handled as below, without one the user interface
// is asked to bring its window forward (push 101); the answer is always an
// empty record.
// `HandleCustomURLSchemeOpen` is that link handling on its own, for a link of
// this process's own command line.
//
// `Routes` lists every mounted route; `RegisterUnimplemented` hands the same
// descriptors with placeholder implementations to another registrar (the debug
// console's route listing).
//
// Threads: everything here may be called from any thread; the framework server
// is built on the first call of New (or FrameworkServer) and never torn down.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context/context.h"
#include "core/errors/error.h"
#include "ui_api/http_server/http_server.h"
#include "ui_api/http_service/http_service.h"

namespace google::protobuf {
class Descriptor;
}  // namespace google::protobuf

namespace lumora::core::urlscheme {
struct URL;
}  // namespace lumora::core::urlscheme

namespace apis::lumpc::launcher {
class HandleSecondInstanceRequest;
class HandleSecondInstanceResponse;
}  // namespace apis::lumpc::launcher

namespace lumora::ui_api::lumpc_http {

// The server has no time limit on reading a request or on a connection that
// waits for its next one. A connection of another process must still send each
// request's header within the server's outside-connection limit, outside
// connections are capped, and an answer that the peer does not take is given
// up after the write limit, so that no peer can hold the handler threads that
// serve the user interface.
std::unique_ptr<http_server::Server> New();
// The options New's server is made with.
http_server::Options ServerOptions();

// The request handler that New's server uses.
http_server::Handler NewHandler();

// Handles a launch link: the "/internal-debug" link runs the InternalDebug
// hook; any other is pushed to the user interface as command 100
// (CUSTOM_URL_SCHEME_OPEN) with the link written out again, through the push
// hub, which keeps it for an interface that connects within 60 s. A push that
// cannot be sent is logged at ERROR; nothing is returned.
void HandleCustomURLSchemeOpen(const Context& ctx, const core::urlscheme::URL& link);

// The Launcher's "HandleSecondInstance": the link after "--" among the
// arguments goes to HandleCustomURLSchemeOpen; without a valid one, push 101
// (RESTORE_WINDOW). Always an empty record. The Launcher service that replaces
// the placeholder implementation answers the route with this.
Result<std::unique_ptr<apis::lumpc::launcher::HandleSecondInstanceResponse>> HandleSecondInstance(
    const Context& ctx, const apis::lumpc::launcher::HandleSecondInstanceRequest& req);

// The process-wide framework server with every service mounted.
http_service::Server& FrameworkServer();

// Replaces the implementation of a mounted service (by its full schema name,
// "apis.lumpc.gamemgr.Gamemgr"); null restores the placeholder. Fails for a
// service that is not mounted or an implementation whose method types differ
// from the schema's.
Error SetServiceImpl(std::string_view service, std::shared_ptr<http_service::Service> impl);

// The caller check, first middleware of every routed call.
http_service::Middleware VerifyRequestProcess();

// Registers every mounted descriptor with a placeholder implementation.
void RegisterUnimplemented(http_service::ServiceRegistrar* registrar);

struct RouteInfo {
  std::string service;  // "apis.lumpc.gamemgr.Gamemgr"
  std::string method;   // "Compose"
  std::string verb;     // "POST"
  std::string path;     // "/gamemgr/compose"
  const google::protobuf::Descriptor* request_type = nullptr;
  const google::protobuf::Descriptor* reply_type = nullptr;
  // The caller check lets any local process call it, not only this process.
  bool open_to_local_processes = false;
};
// Every mounted route in mounting order.
std::vector<RouteInfo> Routes();

}  // namespace lumora::ui_api::lumpc_http
