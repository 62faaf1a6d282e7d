// The coordination routes: which instance the page talks to, the other live
// consoles, the link hand-off, and the automation-agent routes (none here).
#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "console/console/console.h"
#include "console/console/internal/routes.h"
#include "console/console/internal/text.h"
#include "console/debugconsole/web.h"
#include "core/ipc/ipc.h"
#include "core/urlscheme/urlscheme.h"

namespace lumora::console::internal {
namespace {

namespace dc = debugconsole;

// Serves the console page's coordination requests: who this instance is, which other consoles are
// live, handing a link to the running launcher, and the page's coordination script. The two
// register functions attach handlers that share one instance record and answer 404 without it or
// while the debug console is disabled. API calls other than the identity query must also carry
// that instance's runtime id, or they get 428 before any work starts. A link is validated here
// first, then posted over the launcher's local socket, and the launcher's answer is relayed to the
// page.
constexpr std::size_t kMaxSchemeBody = 16384;

hs::Response NotFound() { return TextAnswer(404, "404 page not found"); }

hs::Headers CoordinationJSONHeaders() {
  return {{"Cache-Control", "no-store"}, {"Content-Type", "application/json"}};
}

hs::Response Instances(const hs::Request& req) {
  auto [ctx, cancel] = context::WithTimeout(req.ctx, std::chrono::seconds(5));
  Result<std::vector<dc::Record>> found = dc::Discover(ctx);
  cancel();
  if (!found)
    return JSONError(503, 1, "Console discovery unavailable", {{"Cache-Control", "no-store"}});
  // Starting from an explicit array makes an empty discovery serialise as [] rather than null.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const dc::Record& r : dc::Order(std::move(*found), "", "")) {
    // Parsing the identity text back lets url be added as a field; ordered_json keeps the existing
    // key order. The text must be a valid JSON object, since parse throws on anything else.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(dc::IdentityJSON(r));
    j["url"] = dc::PageURL(r);
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json body;
  body["instances"] = std::move(list);
  return JSONAnswer(200, body.dump(), CoordinationJSONHeaders());
}

hs::Response Scheme(const hs::Request& req) {
  const hs::Headers no_store{{"Cache-Control", "no-store"}};
  // A body of exactly 16384 bytes passes and 16385 is refused; the flag refuses the request
  // whatever size was kept.
  if (req.body_too_large || req.body.size() > kMaxSchemeBody) {
    return JSONError(400, 1, "Invalid scheme request", no_store);
  }
  // The body's first JSON value; null is a request without a link.
  std::optional<nlohmann::json> decoded = FirstJSONValue(req.body);
  if (decoded && decoded->is_null()) decoded = nlohmann::json::object();
  // A body that failed to decode becomes a null value here, so the object test below rejects it,
  // while a literal null has already become {} and goes on.
  nlohmann::json j = decoded ? std::move(*decoded) : nlohmann::json();
  if (!j.is_object() || (j.contains("uri") && !j["uri"].is_string() && !j["uri"].is_null())) {
    return JSONError(400, 1, "Invalid scheme request", no_store);
  }
  // The string test has to come first: value() with a std::string default throws when uri is
  // present but null. A missing or null uri ends up as an empty string.
  const std::string uri = j.value("uri", nlohmann::json("")).is_string()
                              ? j.value("uri", std::string())
                              : std::string();
  // The same vector is checked and forwarded, so the launcher receives exactly the arguments that
  // passed.
  const std::vector<std::string> args{"--", uri};
  if (!core::urlscheme::GetFromArgs(args)) return JSONError(400, 1, "Invalid Lumora URL", no_store);

  nlohmann::json forward;
  forward["args"] = args;
  dc::FetchRequest f;
  f.method = "POST";
  f.url = "http://ipc/launcher/handle-second-instance";
  f.unix_socket = core::ipc::SocketPath(kUISocketName);
  f.headers = {"Content-Type: application/json", "User-Agent: Lumora-PC-Console"};
  f.body = forward.dump();
  f.timeout = std::chrono::seconds(10);
  f.max_body = 1u << 20;
  Result<dc::FetchResponse> resp = dc::Fetch(req.ctx, f);
  // A failure such as a timeout doesn't prove the launcher ignored the link, so sending it again
  // could open it twice.
  if (!resp) {
    return JSONError(502, 1, "Target instance did not acknowledge the URL; request was not retried",
                     no_store);
  }
  hs::Headers headers{{"Cache-Control", "no-store"}};
  bool typed = false;
  for (const auto& [name, value] : resp->headers) {
    std::string lower = name;
    // The cast to unsigned char matters because tolower is undefined for negative char values.
    // Only the copy is lowered; the header is relayed with its original spelling.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The server frames the answer itself.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "connection")
      continue;
    if (lower == "content-type") typed = true;
    headers.emplace_back(name, value);
  }
  if (!typed) headers.emplace_back("Content-Type", "application/json");
  return hs::Response{resp->status, std::move(headers), std::move(resp->body)};
}

}  // namespace

void RegisterCoordination(Router& router, std::shared_ptr<dc::Instance> instance) {
  // Capturing the shared_ptr by value keeps the instance alive as long as the handler exists.
  router.Handle("/api/console/", [instance](const hs::Request& req) -> hs::Response {
    if (!instance || !dc::Enabled()) return NotFound();
    // Answered ahead of the runtime check, so a caller can ask for the identity without sending
    // the header.
    if (req.path == "/api/console/identity" && req.method == "GET") {
      return JSONAnswer(200, dc::IdentityJSON(instance->record()), CoordinationJSONHeaders());
    }
    if (req.Header(dc::kRuntimeHeader) != instance->runtime_id()) {
      return JSONError(428, 1, "Select this Console runtime before making a request",
                       {{"Cache-Control", "no-store"}});
    }
    if (req.path == "/api/console/instances" && req.method == "GET") return Instances(req);
    if (req.path == "/api/console/scheme" && req.method == "POST") return Scheme(req);
    return TextAnswer(404, "404 page not found", {{"Cache-Control", "no-store"}});
  });
  router.Handle("/console-coordination.js", [instance](const hs::Request&) -> hs::Response {
    // No runtime header is required, because a script tag cannot send custom headers.
    if (!instance || !dc::Enabled()) return NotFound();
    std::string_view script = CoordinationJS();
    if (script.empty()) return TextAnswer(500, "Console script unavailable");
    return hs::Response{
        200,
        {{"Content-Type", "text/javascript; charset=utf-8"}, {"Cache-Control", "no-store"}},
        std::string(script)};
  });
}

void RegisterAgentRoutes(Router& router, std::shared_ptr<dc::Instance> instance) {
  router.Handle("/api/console/agent/", [instance](const hs::Request& req) -> hs::Response {
    if (!instance || !dc::Enabled()) return NotFound();
    if (req.Header(dc::kRuntimeHeader) != instance->runtime_id()) {
      return AgentError(428, "INSTANCE_MISMATCH", {{"Cache-Control", "no-store"}});
    }
    // Once the runtime matches, every path and method under this prefix gets the same answer.
    return hs::Response{200, CoordinationJSONHeaders(), "{\"supported\":false}\n"};
  });
}

}  // namespace lumora::console::internal
