#include "console/console/console.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <span>

#include <nlohmann/json.hpp>

#include "console/composer_console/composer_console.h"
#include "console/console/internal/routes.h"
#include "console/debugconsole/web.h"
#include "core/netx/loopback.h"

namespace lumora::console {
namespace internal {

void Router::Handle(std::string pattern, hs::Handler handler) {
  routes_.emplace_back(std::move(pattern), std::move(handler));
}

const hs::Handler* Router::Match(std::string_view path) const {
  const hs::Handler* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& [pattern, handler] : routes_) {
    const bool subtree = !pattern.empty() && pattern.back() == '/';
    const bool match = subtree ? path.starts_with(pattern) : path == pattern;
    if (match && (best == nullptr || pattern.size() > best_len)) {
      best = &handler;
      best_len = pattern.size();
    }
  }
  return best;
}

hs::Response JSONError(int status, int code, std::string_view message, hs::Headers headers) {
  nlohmann::ordered_json j;
  j["code"] = code;
  j["error_message"] = message;
  headers.emplace_back("Content-Type", "application/json");
  return hs::Response{status, std::move(headers), debugconsole::HTMLSafeJSON(j.dump()) + "\n"};
}

hs::Response TextAnswer(int status, std::string_view message, hs::Headers headers) {
  headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  return hs::Response{status, std::move(headers), std::string(message) + "\n"};
}

hs::Response JSONAnswer(int status, std::string json, hs::Headers headers) {
  return hs::Response{status, std::move(headers),
                      debugconsole::HTMLSafeJSON(std::move(json)) + "\n"};
}

hs::Response AgentError(int status, std::string_view code, hs::Headers headers) {
  nlohmann::ordered_json j;
  j["error"] = code;
  j["ok"] = false;
  headers.emplace_back("Content-Type", "application/json");
  return hs::Response{status, std::move(headers), j.dump() + "\n"};
}

}  // namespace internal

namespace {

using internal::hs::Request;
using internal::hs::Response;
namespace dc = debugconsole;

std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

bool IsJSONContentType(std::string value) {
  const std::size_t semi = value.find(';');
  if (semi != std::string::npos) value.resize(semi);
  value.erase(std::remove_if(value.begin(), value.end(),
                             [](unsigned char c) { return std::isspace(c) != 0; }),
              value.end());
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return value == "application/json";
}

// The console page, with the identity block while coordination is on.
Response ServePage(const std::shared_ptr<dc::Instance>& instance) {
  std::string page(internal::IndexHTML());
  internal::hs::Headers headers{{"Content-Type", "text/html; charset=utf-8"},
                                {"Cache-Control", "no-store"}};
  if (instance && dc::Enabled()) {
    constexpr std::string_view kMarker = "<!-- React and deps -->";
    const dc::Record& r = instance->record();
    std::string block =
        "<script id=\"console-instance\" type=\"application/json\" "
        "data-recovery-url=\"" +
        HTMLEscape(dc::RecoveryCheckURL(r)) + "\">" + dc::HTMLSafeJSON(dc::IdentityJSON(r)) +
        "</script><script>" + std::string(internal::CoordinationJS()) + "\n" +
        std::string(internal::AgentTakeoverJS()) + "</script>";
    if (std::size_t at = page.find(kMarker); at != std::string::npos) {
      page.replace(at, kMarker.size(), block);
    }
  }
  return Response{200, std::move(headers), std::move(page)};
}

// A form body of the request dialog for the platform's server API or the
// release platform through the pass-through: these targets take forms.
bool IsPlatformFormRequest(const Request& req) {
  if (!req.path.starts_with("/lumpc_http/")) return false;
  const std::string proxy = req.Header(internal::kConsoleProxyHeader);
  if (proxy != "SERVER" && proxy != "PUB") return false;
  std::string value = req.Header("Content-Type");
  if (const std::size_t semi = value.find(';'); semi != std::string::npos) value.resize(semi);
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  value.erase(std::remove_if(value.begin(), value.end(),
                             [](unsigned char c) { return std::isspace(c) != 0; }),
              value.end());
  return value == "application/x-www-form-urlencoded";
}

// The checks before the runtime guard; none when the request may go on.
std::optional<Response> CheckAccess(const Request& req) {
  if (!core::netx::IsLoopbackHostHeader(req.Header("Host"))) {
    return internal::JSONError(403, 1, "Console requires a loopback host");
  }
  if (const std::string origin = req.Header("Origin");
      !origin.empty() && !core::netx::IsLoopbackOrigin(origin)) {
    return internal::JSONError(403, 1, "Console requires a loopback origin");
  }
  const bool read = req.method == "GET" || req.method == "HEAD";
  // The identity and the page's public library files are read without the
  // token (script and font loads cannot carry a header).
  const bool identity = read && (req.path == "/api/console/identity" ||
                                 req.path.starts_with(internal::kPageAssetPrefix));
  if (!identity) {
    std::string token = req.Header(dc::kTokenHeader);
    const dc::QueryItems query = dc::ParseQuery(req.query);
    if (token.empty()) token = dc::QueryValue(query, "token");
    if (!dc::TokenMatches(token)) {
      if (req.path == "/" && (req.method == "GET" || req.method == "HEAD")) {
        // A page address without this run's token (an old tab, a typed
        // address): the recovery entry leads to a live page with its token.
        // It prefers the runtime the address names while that one is live.
        std::map<std::string, std::string> q;
        for (const char* key : {"isolation_id", "runtime"}) {
          if (std::string v = dc::QueryValue(query, key); !v.empty()) q[key] = v;
        }
        std::string location = "http://" + dc::RecoveryAddress() + "/";
        if (!q.empty()) location += "?" + dc::EncodeQuery(q);
        return Response{303, {{"Cache-Control", "no-store"}, {"Location", location}}, ""};
      }
      return internal::JSONError(403, 1, "Console access token required");
    }
  }
  if (req.method != "GET" && req.method != "HEAD" && req.method != "OPTIONS" &&
      !IsJSONContentType(req.Header("Content-Type")) && !IsPlatformFormRequest(req)) {
    return internal::JSONError(415, 1, "Console requests take JSON bodies (application/json)");
  }
  return std::nullopt;
}

}  // namespace

internal::hs::Handler NewHandler(std::shared_ptr<dc::Instance> instance) {
  if (instance) composer_console::SetMainConsoleURL(dc::PageURL(instance->record()) + "#composer");
  auto router = std::make_shared<internal::Router>();
  router->Handle("/", [instance](const Request&) { return ServePage(instance); });
  internal::RegisterComposer(*router);
  internal::RegisterCoordination(*router, instance);
  internal::RegisterAgentRoutes(*router, instance);
  router->Handle("/api/heartbeat-observations", internal::HandleHeartbeatObservations);
  router->Handle("/lumpc_http/", internal::PassThrough);
  router->Handle(std::string(internal::kPageAssetPrefix), internal::ServePageAsset);
  internal::RegisterAPIRoutes(*router);

  const std::string expected = instance ? instance->runtime_id() : std::string();
  return [router, expected](const Request& req) -> Response {
    if (std::optional<Response> refused = CheckAccess(req)) return std::move(*refused);
    std::string given = req.Header(dc::kRuntimeHeader);
    if (given.empty() && req.path == "/") {
      const dc::QueryItems query = dc::ParseQuery(req.query);
      given = dc::QueryValue(query, "runtime");
      if (!given.empty() && given != expected && (req.method == "GET" || req.method == "HEAD")) {
        return Response{
            303,
            {{"Cache-Control", "no-store"},
             {"Location", dc::RecoveryURL(dc::QueryValue(query, "isolation_id"), given)}},
            ""};
      }
    }
    if (given.empty() || given == expected) {
      if (!req.Header("X-Lumora-Agent-Session").empty()) {
        return internal::AgentError(409, "AGENT_UNSUPPORTED");
      }
      const internal::hs::Handler* h = router->Match(req.path);
      return h ? (*h)(req) : ServePage(nullptr);
    }
    return internal::AgentError(
        409, "INSTANCE_EXITED",
        {{"Cache-Control", "no-store"}, {"X-Lumora-Console-Error", "INSTANCE_EXITED"}});
  };
}

std::unique_ptr<internal::hs::Server> New(std::shared_ptr<dc::Instance> instance) {
  internal::hs::Options opts;
  // The console answers one developer's browser: a few connections, small
  // bodies.
  opts.max_connections = 64;
  opts.max_workers = 16;
  opts.max_body_bytes = 1u << 20;
  opts.answer_oversize_body = true;
  // No time limit on reading a request or on waiting for the next one: a
  // silent connection only keeps its own place (its user's budget of
  // connections). Writing keeps its limit: a blocked write holds one of the
  // few workers, and a client that never reads would hold it for ever.
  opts.read_timeout = std::chrono::nanoseconds::zero();
  opts.idle_timeout = std::chrono::nanoseconds::zero();
  opts.outside_header_timeout = std::chrono::nanoseconds::zero();
  // The Host is judged by the console's own access check (403).
  opts.any_host = true;
  return std::make_unique<internal::hs::Server>(NewHandler(std::move(instance)), opts);
}

}  // namespace lumora::console
