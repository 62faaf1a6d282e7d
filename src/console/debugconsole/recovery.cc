// The recovery entry on RecoveryAddress() (127.0.0.1:17107 by default):
// leads a browser to a live console of this user, whichever process holds
// the port. The console token in the
// address it gives goes only to this user's own connections and, for the
// JSON answer, to no page but a live console's (MayHaveToken).
#include <arpa/inet.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "console/debugconsole/debugconsole.h"
#include "console/debugconsole/web.h"
#include "core/netx/listener.h"
#include "core/netx/loopback.h"
#include "core/tasks/state.h"
#include "core/tasks/tasks.h"
#include "platform/sockowner/sockowner.h"

namespace lumora::console::debugconsole {
namespace {

namespace hs = ui_api::http_server;

hs::Response Text(int status, std::string message, hs::Headers headers = {}) {
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  headers.emplace_back("Cache-Control", "no-store");
  return hs::Response{status, std::move(headers), std::move(message) + "\n"};
}

constexpr auto kDiscoveryLimit = std::chrono::seconds(5);

// The origin of a console's page: its address, lower case, without a path.
std::string OriginOf(std::string_view console_url) {
  std::string lower(console_url);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  while (lower.ends_with('/')) lower.pop_back();
  return lower;
}

// The console token goes only to a browser of this user: the connection's
// other end belongs to this OS user and, where a page's script can read the
// answer, the page is a live console's own (or there is no page: no Origin).
bool MayHaveToken(const hs::Request& req, const std::vector<Record>& live) {
  if (!platform::sockowner::PeerIsThisUser(req.remote_addr, req.local_addr)) return false;
  if (req.path != "/api/console/recovery") return true;
  const std::string origin = req.Header("Origin");
  if (origin.empty()) return true;
  const std::string want = OriginOf(origin);
  for (const Record& r : live) {
    if (OriginOf(r.console_url) == want) return true;
  }
  return false;
}

}  // namespace

hs::Response DefaultHandler(const hs::Request& req) {
  if (!Enabled()) return Text(404, "404 page not found");
  if (req.path != "/" && req.path != "/api/console/recovery") {
    return Text(404, "404 page not found");
  }
  // The entry answers only requests addressed to a loopback name, so that a
  // page of another site cannot reach it through a rebound host name.
  if (!core::netx::IsLoopbackHostHeader(req.Header("Host"))) {
    return Text(403, "Console recovery requires a loopback host");
  }
  hs::Headers headers;
  const std::string origin = req.Header("Origin");
  if (req.path == "/api/console/recovery") headers.emplace_back("Vary", "Origin");
  if (!origin.empty()) {
    if (!core::netx::IsLoopbackOrigin(origin))
      return Text(403, "Console recovery requires a loopback origin");
    if (req.path == "/api/console/recovery") {
      headers.emplace_back("Access-Control-Allow-Origin", origin);
    }
  }
  if (req.method != "GET" && req.method != "HEAD") {
    return Text(405, "GET or HEAD required", {{"Allow", "GET, HEAD"}});
  }
  const QueryItems query = ParseQuery(req.query);
  const std::string isolation_id = QueryValue(query, "isolation_id");
  const std::string exclude = QueryValue(query, "exclude_runtime");
  const std::string runtime = QueryValue(query, "runtime");
  // Every request discovers the registry afresh, within 5 s of its own.
  auto [discover_ctx, cancel_discovery] = context::WithTimeout(req.ctx, kDiscoveryLimit);
  Result<std::vector<Record>> found = Discover(discover_ctx);
  cancel_discovery();
  std::vector<Record> live;
  if (found) live = std::move(*found);
  std::vector<Record> ordered = Order(live, isolation_id, exclude);
  if (ordered.empty()) {
    return Text(503, "暂无可用的调试 Console，请从运行中的客户端开启 internal-debug 后重试。",
                std::move(headers));
  }
  const Record* chosen = &ordered.front();
  if (!runtime.empty()) {
    for (const Record& r : ordered) {
      if (r.runtime_id == runtime &&
          (isolation_id.empty() || r.meta.isolation_id == isolation_id)) {
        chosen = &r;
        break;
      }
    }
  }
  headers.emplace_back("Cache-Control", "no-store");
  // Others get the address without the token; the page then asks for it as
  // for a stale link.
  Record offered = *chosen;
  if (!MayHaveToken(req, live)) offered.token.clear();
  chosen = &offered;
  if (req.path == "/") {
    headers.emplace_back("Location", PageURL(*chosen));
    return hs::Response{307, std::move(headers), ""};
  }
  nlohmann::ordered_json j;
  j["runtime_id"] = chosen->runtime_id;
  j["url"] = PageURL(*chosen);
  headers.emplace_back("Content-Type", "application/json");
  return hs::Response{200, std::move(headers), HTMLSafeJSON(j.dump()) + "\n"};
}

void ServeDefaultEntry(const Context& ctx) {
  hs::Options opts;
  opts.read_timeout = std::chrono::seconds(5);
  opts.idle_timeout = std::chrono::seconds(30);
  opts.max_connections = 32;
  opts.max_workers = 4;
  opts.max_body_bytes = 4096;
  // The Host is judged by the entry's own check (403).
  opts.any_host = true;
  while (!ctx.Done()) {
    Result<std::unique_ptr<core::netx::Listener>> l = core::netx::ListenTCP(RecoveryAddress());
    if (l) {
      auto server = std::make_shared<hs::Server>(DefaultHandler, opts);
      auto served = std::make_shared<core::tasks::State>();
      auto listener = std::make_shared<std::unique_ptr<core::netx::Listener>>(std::move(*l));
      tasks::Go("console-recovery-serve", [server, served, listener] {
        (void)server->Serve(std::move(*listener));
        served->Close();
      });
      const bool stopped_by_itself = served->Done().Wait(ctx);
      (void)server->Close();
      served->Done().Wait();
      if (!stopped_by_itself) return;
    }
    if (ctx.WaitFor(std::chrono::seconds(1))) return;
  }
}

}  // namespace lumora::console::debugconsole
