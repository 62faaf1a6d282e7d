#include "ui_api/lumpc_ws/lumpc_ws.h"

#include <sys/socket.h>
#include <unistd.h>

#include "core/context/context.h"
#include "core/ipc/conn_info.h"
#include "core/ipc/ipc.h"
#include "core/logging/logging.h"
#include "ui_api/ws/accept.h"
#include "ui_api/ws/hub.h"

namespace lumora::ui_api::lumpc_ws {
namespace {

// The accepted descriptor of the connection, for the upgrade.
const context::Key<int> kConnFd("lumpc_ws.conn_fd");

http_server::Response Unauthorized() {
  return http_server::Response{
      401, {{"Content-Type", "text/plain; charset=utf-8"}}, "unauthorized client process"};
}

http_server::Response HandleWs(const http_server::Request& req) {
  std::optional<core::ipc::ConnInfo> info = core::ipc::ConnInfoFromContext(req.ctx);
  if (!info || info->process_id == 0) {
    logging::Error("unauthorized client process, process id is 0");
    return Unauthorized();
  }
  if (info->process_id != core::ipc::OwnProcessID()) {
    logging::Error("unauthorized client process, process id is not self process");
    return Unauthorized();
  }
  const int* fd = req.ctx.Value(kConnFd);
  if (fd == nullptr) return Unauthorized();
  logging::Infof("ws accept request from process {}", info->process_id);
  const int dup_fd = ::dup(*fd);
  if (dup_fd < 0) {
    return http_server::Response{500, {{"Content-Type", "text/plain"}}, "Internal Server Error"};
  }
  if (Error err = ws::Accept(dup_fd, req, ws::DefaultHub())) {
    if (!req.ctx.Done() && err.message().find("The pipe has been ended") == std::string::npos &&
        err.message().find("The pipe has been closed") == std::string::npos) {
      logging::WithError(err).Warnw("ws accept error", "process_id", info->process_id);
    }
  }
  // The socket now carries WebSocket frames (or the upgrade's own error
  // answer): no HTTP answer may follow, so the server's write must fail.
  ::shutdown(*fd, SHUT_RDWR);
  return http_server::Response{500, {}, ""};
}

}  // namespace

std::unique_ptr<http_server::Server> New() {
  http_server::Options options;
  // Only the back end's own process may use the push channel; any other peer
  // is answered 401 by the route (and shares the outside connections' cap and
  // header limit).
  options.conn_context = [](const Context& base, const netx::Accepted& conn) {
    return context::WithValue(core::ipc::WithConnInfo(base, conn.info), kConnFd, conn.fd);
  };
  return std::make_unique<http_server::Server>(
      [](const http_server::Request& req) {
        if (req.path == "/ws") return HandleWs(req);
        return http_server::Response{
            404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
      },
      std::move(options));
}

}  // namespace lumora::ui_api::lumpc_ws
